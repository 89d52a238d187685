// The record of an append's target moved aside (FxFileOps::AsideRecordSuffix): the identity the
// file had (device and inode) and its length before the append, the identity of the upload
// directory it came from, and its name there (as resolved beneath it). The record is written
// before the file moves, so a file found aside after a server ended can be put back.
// On disk: six fields of fixed width in hexadecimal, the name's length last, a line feed, the
// name and a line feed; a record cut short or longer is no record.
#pragma once
#include <string>
#include <string_view>
#include "KaPaxIo/BeneathDir_t.h"
#include "KaPaxIo/FileDescriptor_t.h"

namespace KaNuvFx {

struct FxAsideRecord {
    unsigned long long device = 0, inode = 0, length = 0, uploadDevice = 0, uploadInode = 0;
    std::string name;
};

// Width of each number of a record, in hexadecimal digits.
constexpr int FxAsideRecordFieldDigits = 16;
// The fixed fields with their separators: the part rewritten (in one write, its length unchanged)
// when the file moved turns out to be another than the one looked at.
constexpr int FxAsideRecordHeaderBytes = 6 * (FxAsideRecordFieldDigits + 1);

std::string FormatAsideRecord(const FxAsideRecord& r);

// The record in `text`; false when it is none (cut short, a number that is not one, a name that
// is not a safe name or leads up). A record read is written back byte for byte by
// FormatAsideRecord.
bool ParseAsideRecord(std::string_view text, FxAsideRecord& r);

// Makes the record `recordName` directly in the temporary directory, exclusively and held locked
// by the descriptor returned (under the directory's shared lock, as a new temporary file: a start
// never finds it unlocked while its request runs). An empty descriptor with errno set when it
// cannot be written whole.
KaPaxIo::FileDescriptor_t WriteAsideRecord(const KaPaxIo::BeneathDir_t& temp, const std::string& recordName,
                                           const FxAsideRecord& r);

}  // namespace KaNuvFx
