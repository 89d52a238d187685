#include "KaNuvSnf/SnfDataFile.h"
#include <fcntl.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <tuple>
#include "KaNuvCore/Messages.h"
#include "KaNuvCore/Quietly.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvSnf/RandomAccessFileImpl.h"
#include "KaNuvSnf/StoreFailedException.h"
#include "KaPaxIo/FileSystem_i.h"
#include "KaPaxIo/IOException_t.h"
#include "KaPaxLog/Log_t.h"

namespace KaNuvSnf {

using KaNuvCore::Messages;
using KaPaxIo::FileSystem_i;
using KaPaxStr::String_t;

namespace {

// The application-log option of the store's messages.
constexpr int SnfLogOption = 128;

// The length of a file by its path; -1 when it does not exist, -2 when it cannot be examined.
long long LengthOf(const String_t& path) {
    struct stat st {};
    if (FileSystem_i::Current().Stat(path.c_str(), st) == 0) return st.st_size;
    return errno == ENOENT ? -1 : -2;
}

// The first byte of a file, or -1 when it has none or cannot be read.
int MarkerOf(const String_t& path) {
    FileSystem_i& fs = FileSystem_i::Current();
    KaPaxIo::FsDescriptor_t fd(fs, fs.Open(path.c_str(), O_RDONLY, 0));
    if (!fd.IsOpen()) return -1;
    unsigned char b = 0;
    return fs.Read(fd.Get(), &b, 1) == 1 ? b : -1;
}

// A full disk or file is a failure the store survives by cutting its append back; after any other
// failed write or sync the bytes on the disk are unknown (a second sync may report success for
// pages the first one lost).
bool IsSpaceFailure(const KaPaxMsg::Exception_t& e) {
    const KaPaxMsg::MessageList_t& list = e.GetMessageList();
    if (list.IsEmpty()) return false;
    const KaPaxMsg::Message_t& m = list.Get(0);
    const auto& p = m.GetParameters();
    int error = 0;
    if (m.GetNumber() == Messages::SnfFlushFailed.number && p.size() >= 3) error = p[2].ToInt();
    if (m.GetNumber() == Messages::SnfWriteFailed.number && !p.empty()) error = p[0].ToInt();
    return error == ENOSPC || error == EDQUOT || error == EFBIG;
}

std::string ErrnoText(int error) { return std::to_string(error) + " (" + std::strerror(error) + ")"; }

// Hands the buffered bytes to the operating system only, leaving the sync to the next Flush.
void WriteOutOnly(const RandomAccessFile& f) { static_cast<RandomAccessFileImpl*>(f.operator->())->WriteOut(); }

// A copy of a damaged data file as the store names it: "<file>.corrupt-" (or "<file>~.corrupt-" for
// a backup copy moved aside), the time "YYYYMMDDTHHMMSSZ" and, for a later copy in the same second,
// "-<n>". Copies sort by time, then number: the order they were made in.
struct CopyName {
    std::string name;
    std::string stamp;
    unsigned long number = 0;
    bool operator<(const CopyName& other) const {
        return std::tie(stamp, number, name) < std::tie(other.stamp, other.number, other.name);
    }
};

constexpr size_t StampChars = 16;
// Digits of the number after the time: more than any run of copies in one second needs.
constexpr size_t MaxCopyNumberDigits = 9;

bool ParseCopyName(const std::string& name, const std::string& fileName, CopyName& out) {
    for (const std::string& prefix : {fileName + ".corrupt-", fileName + "~.corrupt-"}) {
        if (!name.starts_with(prefix)) continue;
        const std::string rest = name.substr(prefix.size());
        if (rest.size() < StampChars) return false;
        for (size_t i = 0; i < StampChars; ++i) {
            const char c = rest[i];
            if (!(i == 8 ? c == 'T' : i == StampChars - 1 ? c == 'Z' : c >= '0' && c <= '9')) return false;
        }
        const std::string tail = rest.substr(StampChars);
        out.name = name;
        out.stamp = rest.substr(0, StampChars);
        out.number = 0;
        if (tail.empty()) return true;
        if (tail.size() < 2 || tail.size() > MaxCopyNumberDigits + 1 || tail[0] != '-') return false;
        for (size_t i = 1; i < tail.size(); ++i)
            if (tail[i] < '0' || tail[i] > '9') return false;
        out.number = std::stoul(tail.substr(1));
        return true;
    }
    return false;
}

// The copies of `fileName` in `directory`, oldest first; false when the directory cannot be listed.
bool ListCopies(const String_t& directory, const char* fileName, std::vector<CopyName>& copies) {
    std::vector<std::string> names;
    if (FileSystem_i::Current().ListDirectory(directory.c_str(), names) < 0) return false;
    for (const std::string& name : names) {
        CopyName copy;
        if (ParseCopyName(name, fileName, copy)) copies.push_back(std::move(copy));
    }
    std::sort(copies.begin(), copies.end());
    return true;
}

}  // namespace

SnfDataFile::SnfDataFile(const char* fileName, const char* owner) : fileName_(fileName), owner_(owner) {}

SnfDataFile::~SnfDataFile() { CloseQuietly(); }

void SnfDataFile::Initialize(const String_t& bufferPath) {
    directory_ = bufferPath;
    while (directory_.GetLength() > 1 && directory_.EndsWith("/"))
        directory_ = directory_.Left(directory_.GetLength() - 1);
    dataPath_ = directory_ + "/" + fileName_;
    backupPath_ = dataPath_ + "~";
    // Not a "snf" or "snfd" name: the body-file scan never takes it for one of its own.
    tempPath_ = dataPath_ + ".new";
    // A new generation left by a rewrite that was cut off is never read: it goes now, not only at
    // the next rewrite, which may never come.
    if (FileSystem_i::Current().Unlink(tempPath_.c_str()) != 0 && errno != ENOENT)
        NUV_TRACE(GetSnfBufTracer, 1,
                  owner_ << ": " << tempPath_ << " could not be removed: " << ErrnoText(errno).c_str());
    end_ = -1;
    stale_ = true;
    wasMissing_ = LengthOf(dataPath_) == -1;
    file_ = RandomAccessFile(dataPath_, "rw");
}

const RandomAccessFile& SnfDataFile::File(const char* operation) {
    if (file_.IsNull())
        NUV_THROW(KaPaxIo::IOException_t, SnfBuf, Messages::Error(Messages::SnfFileClosed) << operation);
    return file_;
}

void SnfDataFile::Reopen() {
    end_ = -1;
    stale_ = true;
    file_ = RandomAccessFile(dataPath_, "rw");
}

void SnfDataFile::FailStop(const char* why) noexcept {
    NUV_TRACE(GetSnfBufTracer, 1,
              owner_ << ": " << why << "; the file " << dataPath_ << " is closed until the store is opened again");
    // The handle goes without a further flush of what it may still hold: nothing on the disk is
    // trusted after a failed sync, and a retry could report success for lost bytes.
    file_ = RandomAccessFile();
    end_ = -1;
}

void SnfDataFile::CloseQuietly() noexcept {
    end_ = -1;
    if (file_.IsNull()) return;
    KaNuvCore::Quietly([&] { file_.Close(); });
    file_ = RandomAccessFile();
}

std::string SnfDataFile::Stamp() {
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
    return stamp;
}

bool SnfDataFile::HasCorruptCopy() const {
    std::vector<CopyName> copies;
    return !ListCopies(directory_, fileName_, copies) || !copies.empty();
}

std::vector<String_t> SnfDataFile::DamagedCopies() const {
    std::vector<CopyName> copies;
    ListCopies(directory_, fileName_, copies);
    std::vector<String_t> paths;
    for (const CopyName& copy : copies) paths.push_back(directory_ + "/" + copy.name.c_str());
    return paths;
}

std::string SnfDataFile::MakeRoomForCopies(int coming) noexcept {
    try {
        std::vector<CopyName> copies;
        ListCopies(directory_, fileName_, copies);
        const std::string stamp = Stamp();
        // After every copy of this second, so that the new one is never taken for an older one.
        bool sameSecond = false;
        unsigned long number = 1;
        for (const CopyName& copy : copies) {
            if (copy.stamp != stamp) continue;
            sameSecond = true;
            number = std::max(number, copy.number);
        }
        const size_t keep = static_cast<size_t>(std::max(MaxDamagedCopies - coming, 0));
        FileSystem_i& fs = FileSystem_i::Current();
        for (size_t i = 0; i + keep < copies.size(); ++i) {
            const String_t path = directory_ + "/" + copies[i].name.c_str();
            if (fs.Unlink(path.c_str()) == 0) {
                LogSnfMessage(Messages::Warn(Messages::SnfDamagedCopyRemoved) << path << MaxDamagedCopies << dataPath_);
            } else {
                NUV_TRACE(GetSnfBufTracer, 1,
                          owner_ << ": " << path << " could not be removed: " << ErrnoText(errno).c_str());
            }
        }
        return ".corrupt-" + stamp + (sameSecond ? "-" + std::to_string(number + 1) : std::string());
    } catch (...) {
        return ".corrupt-" + Stamp();
    }
}

void SnfDataFile::Clear() {
    std::vector<uint64_t> offsets;
    if (!Rewrite({}, offsets))
        NUV_THROW(StoreFailedException, SnfBuf, Messages::Error(Messages::SnfTempFileFailed) << failedPath_);
    FileSystem_i& fs = FileSystem_i::Current();
    std::vector<String_t> leftovers = DamagedCopies();
    // The generation before the empty one holds every request that was cleared.
    leftovers.insert(leftovers.begin(), backupPath_);
    for (const String_t& path : leftovers) {
        if (fs.Unlink(path.c_str()) == 0 || errno == ENOENT) continue;
        const int error = errno;
        LogSnfMessage(Messages::Error(Messages::SnfLeftoverNotRemoved) << path << error);
    }
    fs.SyncDirectory(directory_.c_str());
    CalcFileSize();
}

void SnfDataFile::ReportDamage(const std::vector<SnfDamage>& damaged, const char* what, unsigned int kept) noexcept {
    std::string where;
    uint64_t bytes = 0;
    for (const SnfDamage& d : damaged) {
        if (where.size() < 200)
            where += (where.empty() ? "" : ", ") + std::to_string(d.begin) + "-" + std::to_string(d.end);
        bytes += d.end - d.begin;
    }
    KeepCopy("the bytes at offsets " + where + " (" + std::to_string(bytes) + " bytes) hold no record that " +
             "could be read and are left out; the " + std::to_string(kept) + " " + what + " read around them are kept");
}

void SnfDataFile::KeepCopy(const std::string& what) noexcept {
    std::string copy;
    try {
        FileSystem_i& fs = FileSystem_i::Current();
        const String_t copyPath = dataPath_ + MakeRoomForCopies(1).c_str();
        KaPaxIo::FsDescriptor_t in(fs, fs.Open(dataPath_.c_str(), O_RDONLY, 0));
        KaPaxIo::FsDescriptor_t out(fs, fs.Open(copyPath.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
        bool copied = in.IsOpen() && out.IsOpen();
        std::vector<char> buffer(64 * 1024);
        while (copied) {
            const ssize_t n = fs.Read(in.Get(), buffer.data(), buffer.size());
            if (n == 0) break;
            copied = n > 0 && fs.Write(out.Get(), buffer.data(), static_cast<size_t>(n)) == n;
        }
        copied = copied && fs.Fsync(out.Get()) == 0;
        if (copied) {
            fs.SyncDirectory(directory_.c_str());
            copy = "; the file as found is kept as " + copyPath.Std() +
                   ", and body files no request names are kept while it is there";
        } else {
            if (out.IsOpen()) fs.Unlink(copyPath.c_str());
            copy = "; no copy of the file could be made (" + ErrnoText(errno) + ")";
        }
    } catch (...) {
        copy = "; no copy of the file could be made";
    }
    LogSnfMessage(Messages::Error(Messages::SnfDataFileUnusable) << dataPath_ << (what + copy));
}

void SnfDataFile::MoveAside() {
    const std::string suffix = MakeRoomForCopies(2);
    FileSystem_i& fs = FileSystem_i::Current();
    const String_t dataAside = dataPath_ + suffix.c_str();
    const String_t backupAside = backupPath_ + suffix.c_str();
    // Only what was there is moved, and only what was moved is named.
    bool dataMoved = fs.Rename(dataPath_.c_str(), dataAside.c_str()) == 0;
    if (!dataMoved && errno != ENOENT)
        NUV_THROW(KaPaxIo::IOException_t, SnfBuf,
                  Messages::Error(Messages::SnfDataFileUnusable) << dataPath_ << "rename failed: " + ErrnoText(errno));
    bool backupMoved = fs.Rename(backupPath_.c_str(), backupAside.c_str()) == 0;
    if (!backupMoved && errno != ENOENT)
        NUV_THROW(KaPaxIo::IOException_t, SnfBuf,
                  Messages::Error(Messages::SnfDataFileUnusable)
                      << backupPath_ << "rename failed: " + ErrnoText(errno));
    fs.SyncDirectory(directory_.c_str());
    std::string what;
    if (dataMoved && backupMoved) {
        what = "neither it nor its backup copy holds a finished generation; both were moved aside as " +
               dataAside.Std() + " and " + backupAside.Std() + ", and the store starts empty";
    } else if (dataMoved) {
        what = "it holds no finished generation and has no backup copy; it was moved aside as " + dataAside.Std() +
               ", and the store starts empty";
    } else if (backupMoved) {
        what = "neither it nor its backup copy holds a finished generation; the backup copy was moved aside as " +
               backupAside.Std() + ", and the store starts empty";
    } else {
        what = "it holds no finished generation and has no backup copy; the store starts empty";
    }
    if (dataMoved || backupMoved)
        what += dataMoved && backupMoved ? "; body files are kept while the copies are there"
                                         : "; body files are kept while the copy is there";
    LogSnfMessage(Messages::Error(Messages::SnfDataFileUnusable) << dataPath_ << what);
}

void SnfDataFile::Recover() {
    movedAside_ = false;
    FileSystem_i& fs = FileSystem_i::Current();
    const long long dataLength = LengthOf(dataPath_);
    const int dataMarker = dataLength > 0 ? MarkerOf(dataPath_) : MarkerConsistent;
    const long long backupLength = LengthOf(backupPath_);
    const int backupMarker = backupLength > 0 ? MarkerOf(backupPath_) : -1;
    const bool backupUsable = backupMarker > 0;
    const bool dataEmpty = dataLength == 0 || dataLength == -1;
    if (!(dataEmpty && backupUsable) && dataMarker != MarkerRewriting) return;

    // From here the data file is given up: close it before its name changes hands.
    CloseQuietly();
    if (backupUsable) {
        // One rename: at every moment one of the two names holds a readable generation.
        NUV_TRACE(GetSnfBufTracer, 1,
                  owner_ << ": reading the backup copy " << backupPath_ << " in place of " << dataPath_);
        if (fs.Rename(backupPath_.c_str(), dataPath_.c_str()) != 0) {
            const int error = errno;
            Reopen();
            NUV_THROW(KaPaxIo::IOException_t, SnfBuf,
                      Messages::Error(Messages::SnfDataFileUnusable)
                          << dataPath_ << "the backup copy could not take its place: " + ErrnoText(error));
        }
        fs.SyncDirectory(directory_.c_str());
    } else {
        MoveAside();
        movedAside_ = true;
    }
    Reopen();
}

uint64_t SnfDataFile::Append(const std::string& record, const char* operation) {
    const RandomAccessFile& f = File(operation);
    // With the end known, so is the backup copy's length (both are forgotten together).
    const bool known = end_ >= 0;
    if (known) {
        f.Seek(static_cast<long>(end_));
    } else {
        f.SeekToEnd();
    }
    const uint64_t start = f.CurrentOffset();
    // Known again only once this append is through.
    end_ = -1;
    const uint64_t offset = start == 0 ? 1 : start;
    if (offset + record.size() > MaxDataFileBytes)
        NUV_THROW(KaPaxIo::IOException_t, SnfBuf, Messages::Error(Messages::SnfWriteFailed) << EFBIG);
    try {
        if (start == 0) {
            const char marker = MarkerConsistent;
            f.Write(&marker, 1);
        }
        f.Write(record.data(), static_cast<int>(record.size()));
        WriteOutOnly(f);
    } catch (const KaPaxIo::IOException_t& e) {
        // The handle has dropped what it held; what reached the file of this record goes again.
        if (!IsSpaceFailure(e)) {
            FailStop("a write or sync failed");
            throw;
        }
        bool cut = false;
        KaNuvCore::Quietly([&] {
            f.Truncate(static_cast<long>(start));
            cut = true;
        });
        if (!cut) FailStop("a failed append could not be cut back");
        throw;
    }
    end_ = static_cast<long long>(offset + record.size());
    if (known) {
        fileSize_ = static_cast<uint32_t>(static_cast<uint64_t>(end_) + backupBytes_);
    } else {
        CalcFileSize();
    }
    return offset;
}

void SnfDataFile::WriteAt(uint64_t offset, const std::string& bytes, const char* operation) {
    const RandomAccessFile& f = File(operation);
    f.Seek(static_cast<long>(offset));
    f.Write(bytes.data(), static_cast<int>(bytes.size()));
}

bool SnfDataFile::Flush(bool letThrough, const char* operation) {
    if (file_.IsNull() && !letThrough) return false;
    const RandomAccessFile& f = File(operation);
    try {
        f.Flush();
        return true;
    } catch (const KaPaxIo::IOException_t& e) {
        if (!IsSpaceFailure(e)) FailStop("a write or sync failed");
        if (letThrough) throw;
        NUV_TRACE(GetSnfBufTracer, 1, owner_ << ": the flush of " << dataPath_ << " failed: " << e.what());
        return false;
    }
}

void SnfDataFile::WriteOut(const char* operation) {
    const RandomAccessFile& f = File(operation);
    try {
        WriteOutOnly(f);
    } catch (const KaPaxIo::IOException_t& e) {
        if (!IsSpaceFailure(e)) FailStop("a write failed");
        throw;
    }
}

void SnfDataFile::CutAt(uint64_t length) {
    const RandomAccessFile& f = File("SnfDataFile::CutAt");
    end_ = -1;
    stale_ = true;
    f.Truncate(static_cast<long>(length));
    NUV_TRACE(GetSnfBufTracer, 1,
              owner_ << ": " << dataPath_ << " cut at " << length << ", after its last whole record");
}

bool SnfDataFile::Rewrite(const std::vector<std::string>& records, std::vector<uint64_t>& offsets) {
    FileSystem_i& fs = FileSystem_i::Current();
    std::vector<uint64_t> next;
    next.reserve(records.size());
    RandomAccessFile fresh;
    try {
        failedPath_ = dataPath_;
        const RandomAccessFile& current = File("SnfDataFile::Rewrite");
        failedPath_ = tempPath_;
        // A new generation left by an earlier attempt is never read: start it afresh.
        if (fs.Unlink(tempPath_.c_str()) != 0 && errno != ENOENT)
            NUV_THROW(KaPaxIo::IOException_t, SnfBuf, Messages::Error(Messages::SnfWriteFailed) << errno);
        fresh = RandomAccessFile(tempPath_, "rw");
        const char rewriting = MarkerRewriting;
        fresh.Write(&rewriting, 1);
        uint64_t pos = 1;
        for (const std::string& r : records) {
            if (pos + r.size() > MaxDataFileBytes)
                NUV_THROW(KaPaxIo::IOException_t, SnfBuf, Messages::Error(Messages::SnfWriteFailed) << EFBIG);
            next.push_back(pos);
            fresh.Write(r.data(), static_cast<int>(r.size()));
            pos += r.size();
        }
        fresh.Flush();
        fresh.Seek(0);
        const char consistent = MarkerConsistent;
        fresh.Write(&consistent, 1);
        fresh.Flush();
        // What the current generation holds in place goes to its file before it becomes "~";
        // every byte of it is in the new generation too, so a failure here changes nothing.
        KaNuvCore::Quietly([&] { current.Flush(); });
        failedPath_ = backupPath_;
        if (fs.Unlink(backupPath_.c_str()) != 0 && errno != ENOENT)
            NUV_THROW(KaPaxIo::IOException_t, SnfBuf, Messages::Error(Messages::SnfWriteFailed) << errno);
        if (fs.Link(dataPath_.c_str(), backupPath_.c_str()) != 0)
            NUV_THROW(KaPaxIo::IOException_t, SnfBuf, Messages::Error(Messages::SnfWriteFailed) << errno);
        failedPath_ = dataPath_;
        if (fs.Rename(tempPath_.c_str(), dataPath_.c_str()) != 0)
            NUV_THROW(KaPaxIo::IOException_t, SnfBuf, Messages::Error(Messages::SnfWriteFailed) << errno);
    } catch (const KaPaxMsg::Exception_t& e) {
        NUV_TRACE(GetSnfBufTracer, 1, owner_ << ": the rewrite of " << dataPath_ << " failed: " << e.what());
        if (!fresh.IsNull()) KaNuvCore::Quietly([&] { fresh.Close(); });
        fs.Unlink(tempPath_.c_str());
        LogSnfMessage(Messages::Error(Messages::SnfTempFileFailed) << failedPath_);
        return false;
    }
    // The new generation is in place: its handle is the store's file from now on.
    RandomAccessFile old = file_;
    file_ = fresh;
    end_ = -1;
    KaNuvCore::Quietly([&] { old.Close(); });
    offsets.swap(next);
    stale_ = false;
    if (fs.SyncDirectory(directory_.c_str()) != 0) {
        // Which generation a power cut would leave is unknown: trust neither.
        FailStop("the directory could not be synced after a rewrite");
        LogSnfMessage(Messages::Error(Messages::SnfTempFileFailed) << backupPath_);
    }
    CalcFileSize();
    return true;
}

bool SnfDataFile::SkipRewriteIfUnchanged() {
    if (NeedsRewrite()) return false;
    if (end_ < 0) {
        const long long data = LengthOf(dataPath_);
        if (data < 0) return false;
        // Known from here: the next append counts the backup copy as set here, not as on the disk.
        end_ = data;
    }
    backupBytes_ = static_cast<uint64_t>(end_);
    fileSize_ = static_cast<uint32_t>(2 * backupBytes_);
    return true;
}

void SnfDataFile::CalcFileSize() {
    const long long data = LengthOf(dataPath_);
    const long long backup = LengthOf(backupPath_);
    backupBytes_ = backup > 0 ? static_cast<uint64_t>(backup) : 0;
    fileSize_ = static_cast<uint32_t>((data > 0 ? data : 0) + backupBytes_);
}

void LogSnfMessage(const KaPaxMsg::Message_t& message) noexcept {
    KaNuvCore::Quietly([&] { NUV_TRACE(GetSnfBufTracer, 1, message.Format()); });
    try {
        KaPaxLog::GetApplicationLog().Write(KaPaxMsg::MessageList_t(message), SnfLogOption);
    } catch (...) {
        NUV_TRACE(GetSnfBufTracer, 1, "SnfStore: the application log could not be written");
    }
}

}  // namespace KaNuvSnf
