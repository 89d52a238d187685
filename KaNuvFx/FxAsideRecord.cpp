/*
 * Writes, reads and checks the record of an append's target moved aside. FormatAsideRecord lays
 * out the fixed hexadecimal header and the name, and ParseAsideRecord accepts only text in exactly
 * that layout with a name that is already resolved. WriteAsideRecord makes the record exclusively
 * under the temporary directory's shared lock, locks it, and only then writes it whole.
 */
#include "KaNuvFx/FxAsideRecord.h"
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include "KaNuvFx/FxFileOps.h"
#include "KaNuvFx/FxFileSupport.h"
#include "KaNuvFx/FxServerFields.h"

namespace KaNuvFx {

using KaPaxIo::BeneathDir_t;
using KaPaxIo::FileDescriptor_t;

// A reader that refuses anything longer than MaxAsideRecordBytes still reads every record with the
// longest allowed name and its line feed.
static_assert(FxFileOps::MaxAsideRecordBytes == FxAsideRecordHeaderBytes + BeneathDir_t::MaxNameBytes + 1);

std::string FormatAsideRecord(const FxAsideRecord& r) {
    char head[FxAsideRecordHeaderBytes + 1];
    // Each field takes 16 digits and one separator, which is 6 × 17 = 102 header bytes. An
    // unsigned long long never needs more than 16 hexadecimal digits, so the header always fills
    // the buffer exactly. A name "a/b" gives a record of 102 + 3 + 1 = 106 bytes.
    std::snprintf(head, sizeof head, "%016llx %016llx %016llx %016llx %016llx %016zx\n", r.device, r.inode, r.length,
                  r.uploadDevice, r.uploadInode, r.name.size());
    return std::string(head, FxAsideRecordHeaderBytes) + r.name + '\n';
}

bool ParseAsideRecord(std::string_view text, FxAsideRecord& r) {
    // At least 103 bytes are needed, so every separator index read below lies inside the text.
    if (text.size() < static_cast<size_t>(FxAsideRecordHeaderBytes) + 1 || text.back() != '\n') return false;
    unsigned long long fields[6];
    for (int i = 0; i < 6; ++i) {
        // Fields start at 0, 17, … 85; the sixth field's digits end at byte 100 and its line feed
        // is byte 101.
        const size_t at = static_cast<size_t>(i) * (FxAsideRecordFieldDigits + 1);
        const std::string_view field = text.substr(at, FxAsideRecordFieldDigits);
        const char after = text[at + FxAsideRecordFieldDigits];
        // Only lowercase hexadecimal digits are accepted, as %016llx writes them, so stoull never
        // meets a sign, a space or a value too large.
        if (after != (i == 5 ? '\n' : ' ') || field.find_first_not_of("0123456789abcdef") != std::string_view::npos)
            return false;
        fields[i] = std::stoull(std::string(field), nullptr, 16);
    }
    // The name's length is bounded first, so the sum that follows cannot overflow. A three-byte
    // name needs exactly 106 bytes.
    if (fields[5] > BeneathDir_t::MaxNameBytes || text.size() != FxAsideRecordHeaderBytes + fields[5] + 1) return false;
    FxAsideRecord read{fields[0], fields[1], fields[2],
                       fields[3], fields[4], std::string(text.substr(FxAsideRecordHeaderBytes, fields[5]))};
    std::string relative;
    // The name must equal its own resolved form and must not be the directory itself, so a
    // put-back uses exactly the path that was written.
    if (!IsSafeFileName(read.name) || !BeneathDir_t::Relative(read.name, relative) || relative == "." ||
        relative != read.name)
        return false;
    // On any refusal, `r` is left as it was.
    r = std::move(read);
    return true;
}

FileDescriptor_t WriteAsideRecord(const BeneathDir_t& temp, const std::string& recordName, const FxAsideRecord& r) {
    FileDescriptor_t fd;
    {
        // The directory lock is held only while the file is made and locked. A start that takes
        // the directory's exclusive lock therefore never finds the record existing but unlocked.
        const FileDescriptor_t dirLock = FxFileSupport::LockDirectory(temp, LOCK_SH);
        fd.Reset(::openat(temp.Get(), recordName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) return fd;
        // The file just made is removed, and errno is restored so that the caller reports why the
        // lock failed.
        if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            ::unlinkat(temp.Get(), recordName.c_str(), 0);
            errno = err;
            return FileDescriptor_t();
        }
    }
    const std::string text = FormatAsideRecord(r);
    // The write runs after the directory lock is gone; the record's own lock already marks it as
    // in use. A short write removes the file, so no cut-short record stays behind.
    if (const int err = FxFileSupport::WriteAll(fd.Get(), text.data(), static_cast<int>(text.size())); err != 0) {
        ::unlinkat(temp.Get(), recordName.c_str(), 0);
        errno = err;
        return FileDescriptor_t();
    }
    // The lock lasts as long as this descriptor stays open.
    return fd;
}

}  // namespace KaNuvFx
