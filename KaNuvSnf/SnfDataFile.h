// One data file of a buffer directory ("requests.dat" or "targets.dat") with its backup copy "~":
// the marker byte, appends that are cut back when they fail, in-place writes, the recovery at
// start and the compacting rewrite that both stores share. It has no lock: each store calls it
// under its own mutex.
#pragma once
#include <cstdint>
#include <string>
#include <vector>
#include "KaNuvSnf/RandomAccessFile.h"
#include "KaNuvSnf/SnfRecords.h"
#include "KaPaxMsg/Message_t.h"
#include "KaPaxStr/String_t.h"

namespace KaNuvSnf {

// Writes a store message to the "nuv.snf.buffer" trace and the application log; never throws.
void LogSnfMessage(const KaPaxMsg::Message_t& message) noexcept;

class SnfDataFile {
public:
    // Byte 0: 5 once the file is consistent, 0 while a rewrite writes it.
    static constexpr char MarkerConsistent = 5;
    static constexpr char MarkerRewriting = 0;
    // File positions are signed 32-bit values in the layout: a data file stays below 2 GiB.
    static constexpr uint64_t MaxDataFileBytes = 0x7FFFFFFF;
    // Copies of this data file with damaged bytes kept beside it ("<file>.corrupt-<time>[-<n>]", and
    // "<file>~.corrupt-<time>[-<n>]" for a backup copy moved aside): before another is made the
    // oldest go, each with a WARNING, so that at most this many are there afterwards. A clear
    // removes them all.
    static constexpr int MaxDamagedCopies = 3;

    // `fileName` is "requests.dat" or "targets.dat"; `owner` names the store in messages.
    SnfDataFile(const char* fileName, const char* owner);
    ~SnfDataFile();
    SnfDataFile(const SnfDataFile&) = delete;
    SnfDataFile& operator=(const SnfDataFile&) = delete;

    // Builds the two paths in the buffer directory and opens the data file ("rw": created when missing).
    void Initialize(const KaPaxStr::String_t& bufferPath);

    // Puts the pair of files in the state to read, before the first read: a data file left by an
    // unfinished rewrite (marker 0) gives way to its backup copy by one rename; a missing or empty
    // data file beside a consistent backup copy is restored from it; a pair that cannot be read is
    // moved aside under "corrupt" names with the time, and the store starts empty. The file is open
    // on the data file afterwards.
    void Recover();
    // Whether the last Recover moved the pair aside (ERROR given, the copies made).
    bool MovedAside() const noexcept { return movedAside_; }
    // Whether the data file did not exist when Initialize opened (and so made) it.
    bool WasMissing() const noexcept { return wasMissing_; }

    // The open file; message 156 naming `operation` when the store has closed it after a failure.
    const RandomAccessFile& File(const char* operation);
    bool IsOpen() const noexcept { return !file_.IsNull(); }

    // Appends one record at the end (the marker byte first into an empty file), hands it to the
    // operating system without a sync and returns the position of its first byte: a record
    // becomes durable with the next Flush (the one of its valid mark), which a record needs no
    // sooner. A failed write cuts the file back to its length before the call and passes the
    // exception on; past MaxDataFileBytes nothing is written and IOException_t (message 157,
    // EFBIG) is thrown. GetFileSize counts the record at once.
    uint64_t Append(const std::string& record, const char* operation);
    // Writes `bytes` at `offset` without a flush.
    void WriteAt(uint64_t offset, const std::string& bytes, const char* operation);
    // Flushes (and syncs with SYNC_FILES_ON_FLUSH). With `letThrough` a failure passes on; without
    // it the failure is traced and false returned. A failed sync closes the store's file either
    // way: the bytes on the disk are unknown from then on.
    bool Flush(bool letThrough, const char* operation);
    // Hands what the file holds to the operating system without a sync (bytes a process that is
    // killed must not lose, but that a power cut may). A failure passes on as with Flush.
    void WriteOut(const char* operation);
    // Cuts the file to `length` (a record cut short by the end of the file, found at start).
    void CutAt(uint64_t length);
    // Damaged bytes found at start: the data file as it is goes to a copy "<data file>.corrupt-<time>"
    // (the oldest copies making room for it, MaxDamagedCopies)
    // and an ERROR names the file, where the damage lies, the copy and the `kept` `what` that were
    // read; it reaches the application log and standard error. Never throws.
    void ReportDamage(const std::vector<SnfDamage>& damaged, const char* what, unsigned int kept) noexcept;
    // The data file as it is to a copy "<data file>.corrupt-<time>", and an ERROR with `what` and
    // the copy's name. Never throws.
    void KeepCopy(const std::string& what) noexcept;
    // Whether a copy of this data file with bytes that could not be read lies beside it: records
    // may be missing, and what they named (body files, targets) is kept until it is gone.
    bool HasCorruptCopy() const;
    // The full paths of those copies, oldest first (a directory that cannot be listed gives none).
    std::vector<KaPaxStr::String_t> DamagedCopies() const;

    // A clear: the data file rewritten without records; then the generation before it ("~") and
    // every copy of a damaged file are removed, so that no byte of the old store is left. When the
    // rewrite fails nothing is changed and StoreFailedException (message 171 naming the file that
    // failed) is thrown. A removal that fails afterwards is logged (ERROR, message 1051) and the
    // clear stands.
    void Clear();

    // The compacting rewrite: `records` in order into a new generation beside the data file, which
    // then takes the data file's place while the current one becomes "~". On success `offsets`
    // holds the new position of each record and the file is open on the new generation; on any
    // failure message 171 naming the file that failed (FailedPath) is logged, nothing changed and
    // false is returned.
    bool Rewrite(const std::vector<std::string>& records, std::vector<uint64_t>& offsets);
    // The file the last failed Rewrite could not make, remove or rename.
    const KaPaxStr::String_t& FailedPath() const noexcept { return failedPath_; }

    // Whether a compacting rewrite would change the data file: a record in it was voided or left
    // the store's table (MarkStale), or the file has not been rewritten since it was opened. Appends
    // in order and in-place writes of what the table holds leave a rewritten file as a rewrite
    // would write it.
    bool NeedsRewrite() const noexcept { return stale_ || file_.IsNull(); }
    void MarkStale() noexcept { stale_ = true; }
    // When a rewrite would change nothing (NeedsRewrite false), stands for it and answers true: no
    // byte is written, and the size counts the backup copy as that rewrite would have left it, as
    // long as the data file. Answers false, doing nothing, when the rewrite is needed.
    bool SkipRewriteIfUnchanged();

    // Length of the data file plus that of the backup copy (a missing file counts 0).
    void CalcFileSize();
    uint32_t GetFileSize() const noexcept { return fileSize_; }

    const KaPaxStr::String_t& GetDataPath() const noexcept { return dataPath_; }
    const KaPaxStr::String_t& GetBackupPath() const noexcept { return backupPath_; }

    // Closes the file (destructor of the store); errors are swallowed.
    void CloseQuietly() noexcept;

private:
    void Reopen();
    void FailStop(const char* why) noexcept;
    void MoveAside();
    static std::string Stamp();
    // Removes the oldest copies of damaged files until `coming` more fit under MaxDamagedCopies,
    // and answers the suffix (".corrupt-<time>[-<n>]") of the next copy: it sorts after every copy there.
    std::string MakeRoomForCopies(int coming) noexcept;

    const char* fileName_;
    const char* owner_;
    KaPaxStr::String_t directory_;
    KaPaxStr::String_t dataPath_;
    KaPaxStr::String_t backupPath_;
    KaPaxStr::String_t tempPath_;
    KaPaxStr::String_t failedPath_;
    RandomAccessFile file_;
    uint32_t fileSize_ = 0;
    // The backup copy's length as CalcFileSize found it (0 when missing).
    uint64_t backupBytes_ = 0;
    // The data file's length after the last append, -1 when not known (asked of the file then):
    // appends cost no stat while the store alone writes the file.
    long long end_ = -1;
    // Something a rewrite would leave out may be in the data file.
    bool stale_ = true;
    bool movedAside_ = false;
    bool wasMissing_ = false;
};

}  // namespace KaNuvSnf
