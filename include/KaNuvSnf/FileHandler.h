// The body files of the store-and-forward buffer: one file per request ("snf" + request ID in
// upper-case hexadecimal), spread over sub-directories "snfd" + a counter in upper-case hexadecimal
// that hold at most MaxBodiesPerDirectory files each. The body bytes pass through the scrambling
// streams of KaSecIo, keyed with the UTF-8 text of the file's path relative to the buffer directory.
// Scrambling is not encryption: directories are made 0700 and files 0600.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxIo/FileSystem_i.h"
#include "KaPaxIo/InputStream_t.h"
#include "KaPaxIo/OutputStream_t.h"
#include "KaPaxStr/String_t.h"

namespace KaNuvSnf {

class FileHandler {
public:
    static constexpr int MaxBodiesPerDirectory = 255;
    // Directory names tried for a new body directory before message 152.
    static constexpr int MaxDirectoryAttempts = 1000;
    // Body directories a BodySizer keeps open at a time.
    static constexpr int SizerOpenDirectories = 4;
    // With SYNC_FILES_ON_FLUSH, empty body files are made ahead for the next request IDs and their
    // directory synced once for all of them, so a body's name costs no sync of its own: the first
    // time FirstBodiesAhead, twice as many each time a batch was used up, at most MaxBodiesAhead.
    static constexpr int FirstBodiesAhead = 4;
    static constexpr int MaxBodiesAhead = 255;
    // Bodies given to RemoveBodyLater wait up to RemoveBatchMs, or until MaxRemoveBatch of them
    // wait, and go together: the remover thread wakes once for many.
    static constexpr int RemoveBatchMs = 5;
    static constexpr size_t MaxRemoveBatch = 256;

    // Sizes body files by their paths relative to the buffer directory, as a stat of the full path
    // does, but looks each name up in its directory opened once: requests read in RID order mostly
    // sit in the same directory, and one name costs far less to look up than the whole path. The
    // last SizerOpenDirectories directories stay open until the sizer goes. Use it from one thread.
    class BodySizer {
    public:
        // `bufferPath` ends with "/" (GetBufferPath).
        explicit BodySizer(KaPaxStr::String_t const& bufferPath);
        BodySizer(const BodySizer&) = delete;
        BodySizer& operator=(const BodySizer&) = delete;
        // The size of the body file; -1 when it is missing or cannot be sized.
        long long Size(KaPaxStr::String_t const& relativePath);

    private:
        struct Directory {
            std::string path;  // relative, without the trailing "/"
            // Not open when the directory cannot be opened: its files are then sized by full path.
            KaPaxIo::FsDescriptor_t fd;
        };
        Directory& Open(std::string_view relativeDirectory);

        std::string bufferPath_;
        Directory directories_[SizerOpenDirectories];
        int used_ = 0;
        int next_ = 0;
    };

    FileHandler();
    virtual ~FileHandler();
    FileHandler(const FileHandler&) = delete;
    FileHandler& operator=(const FileHandler&) = delete;

    // Creates the buffer directory (0700, with its missing parents) when it does not exist, and
    // returns its canonical path (absolute, links resolved) ending with "/". StoreFailedException
    // with message 151 when it cannot be created or resolved. Nothing inside it is touched, so a
    // store can lock the directory before Initialize.
    static KaPaxStr::String_t MakeBufferDirectory(KaPaxStr::String_t const& bufferPath);

    // MakeBufferDirectory, then finds the body directories: each is counted, an empty one is
    // removed, and new ones are numbered above the highest found. SYNC_FILES_ON_FLUSH is read here,
    // once, for every body written through this handler. Without `countBodies` the directories
    // count as full and none is removed, for a caller that calls RemoveBodiesNotNamed next, which
    // counts them (each directory is then listed once).
    void Initialize(KaPaxStr::String_t const& bufferPath, bool countBodies = true);
    // The canonical buffer path ending with "/", as Initialize made it.
    KaPaxStr::String_t const& GetBufferPath() const noexcept { return bufferPath_; }

    // The full path for the body of `rid`, made as an empty file (O_EXCL; with SYNC_FILES_ON_FLUSH
    // it may have been made ahead). The empty text when a file of that name exists already: it is
    // never replaced, and the caller takes the next ID. A new body directory is made when every
    // known one is full (StoreFailedException with message 152 after MaxDirectoryAttempts names
    // that cannot be made). Call it with increasing IDs from one thread at a time (the request
    // store's lock).
    KaPaxStr::String_t GetUniqueFilePath(unsigned int rid);
    // The highest ID of a body file name ("snf" + hexadecimal) that Initialize (counting) or
    // RemoveBodiesNotNamed found; 0 for none.
    unsigned int HighestBodyId() const noexcept { return highestBodyId_; }
    // Whether a body directory holds a body file with data (its directories are listed again).
    bool HoldsBodyBytes();
    // One body fewer in a directory: the new count, -1 for a directory not in the table.
    int FileRemoved(KaPaxStr::String_t const& directoryPath);
    // The table on standard output.
    void DebugPrint();

    // Clean-up at start, once the stored requests are read and before any is added: removes every
    // body file that none of `namedRelativePaths` (paths relative to the buffer directory, as the
    // request records hold them) names, then the body directories left empty; counts again.
    // Returns the number of body files removed. Without `remove` the bodies are only counted.
    // With `finishedRelativePaths`, a body none of them names (a request that ended) is removed only
    // when it is empty (made ahead, never written); any other is kept and its relative path added
    // to `kept`.
    int RemoveBodiesNotNamed(std::vector<std::string_view> const& namedRelativePaths, bool remove = true,
                             std::vector<std::string_view> const* finishedRelativePaths = nullptr,
                             std::vector<std::string>* kept = nullptr);
    // Whether `relativePath` names a body file beneath `bufferPath` (canonical, ending with "/"):
    // a path of the store's own shape, "snfd<X>/snf<Y>", whose directory is one of the buffer
    // directory's own, not a link. Bodies are opened and removed only by such paths (and opened
    // without following a link in the file's place), so nothing outside the buffer directory is.
    static bool IsBodyPath(std::string const& bufferPath, std::string_view relativePath);
    // The same for a full path: its last two steps are the body path, and what comes before them
    // has no empty, "." or ".." step.
    static bool IsBodyPath(KaPaxStr::String_t const& fullPath);
    // The directory of the body file `fullPath`, checked as IsBodyPath checks it and opened for
    // lookups only (O_PATH), with the body's name in `name`; not open (errno set, EINVAL for a
    // path not of the body's shape) when IsBodyPath would refuse it. Every body operation works
    // through this descriptor, so the directory checked is the one used, whatever is put under its
    // path meanwhile.
    static KaPaxIo::FsDescriptor_t OpenBodyDirectory(KaPaxStr::String_t const& fullPath, std::string& name);
    // The body file opened for reading through OpenBodyDirectory, never through a link in its place
    // (O_NOFOLLOW; O_NONBLOCK, so that a FIFO there cannot hold the reader); not open with errno set.
    static KaPaxIo::FsDescriptor_t OpenBodyFile(KaPaxStr::String_t const& fullPath);

    // The body file's path relative to the buffer directory, or the empty text for a path outside it.
    KaPaxStr::String_t RelativePath(KaPaxStr::String_t const& fullPath) const;
    // With SYNC_FILES_ON_FLUSH (as Initialize read it): makes the body file's name durable by syncing its directory,
    // and that directory's own name by syncing the buffer directory once after the directory was made.
    // KaPaxIo::IOException_t when a sync fails. Call it after the body stream is closed and before
    // the request is marked valid.
    void SyncBodyDirectory(KaPaxStr::String_t const& fullPath);
    // Deletes a body file; false when it could not be deleted (it is then cleaned up at the next
    // start) or its path is not one IsBodyPath accepts (nothing is deleted then).
    // A body made ahead and never handed out is deleted when the handler goes.
    bool RemoveBody(KaPaxStr::String_t const& fullPath);
    // Deletes a body file on the handler's remover thread, off the caller's path. Only for a body
    // that no record on the disk names any more: one the remover has not reached when the process
    // ends is then an orphan, which the next start removes (RemoveBodiesNotNamed). A path handed
    // out again before the remover reached it is deleted by GetUniqueFilePath first, so a new body
    // is never lost. Deleted at once when the thread cannot be started.
    void RemoveBodyLater(KaPaxStr::String_t const& fullPath);
    // Returns once every body given to RemoveBodyLater before the call is deleted. The handler's
    // destruction waits for them too.
    void WaitForRemovals();

    // The key material of a body file: the UTF-8 bytes of its relative path.
    static KaPaxArray::CharArray_t KeyOf(KaPaxStr::String_t const& relativePath);
    // The body file (0600, the empty one GetUniqueFilePath made is written over), scrambled with the key of its
    // relative path. With SYNC_FILES_ON_FLUSH its Close returns only once the bytes are on the disk.
    // It writes through the descriptor of the file's exclusive create (GetUniqueFilePath's), so a link
    // put at the body's name meanwhile gets nothing; without one the file is created exclusively
    // now. FileNotFoundException_t (nuv-1043) when it cannot be.
    KaPaxIo::OutputStream_t CreateBodyStream(KaPaxStr::String_t const& fullPath,
                                             KaPaxStr::String_t const& relativePath);
    // Reads back what CreateBodyStream wrote (OpenBodyFile). FileNotFoundException_t when its path is
    // not one IsBodyPath accepts (nuv-1042) or it cannot be opened (nuv-1043, with the errno).
    static KaPaxIo::InputStream_t OpenBodyStream(KaPaxStr::String_t const& fullPath,
                                                 KaPaxStr::String_t const& relativePath);

private:
    // An empty body file made ahead, with the identity it was made with.
    struct AheadFile {
        std::string path;
        dev_t device = 0;
        ino_t inode = 0;
    };
    // Body files ("snf" + anything) in the directory open as `directory`; -1 when it cannot be listed.
    int CountBodies(KaPaxIo::FsDescriptor_t const& directory);
    // Makes the body file `name` in `directory` exclusively (1, its descriptor kept in created_), 0
    // when the name exists, -1 when it cannot be made for another reason (CreateBodyStream
    // reports that then).
    int MakeNewBodyLocked(KaPaxIo::FileSystem_i& fs, std::string const& directory, std::string const& name);
    // The file made ahead opened for writing again, only when it is still that very file, empty.
    static KaPaxIo::FsDescriptor_t OpenMadeAhead(KaPaxIo::FileSystem_i& fs, AheadFile const& file);
    void RemoveEmptyDirectoriesLocked();
    // Makes the files of the next IDs after `rid` in `directory` (which holds `count` bodies),
    // syncs the directory once and notes them in ahead_; `rid`'s own name is then durable too.
    // `own`: the caller made the body's own file.
    void MakeAheadLocked(std::string const& directory, int& count, unsigned int rid, std::string const& path, bool own);
    // Notes the ID a body file's name gives (HighestBodyId).
    void NoteBodyName(std::string const& name);
    // Deletes the files made ahead for IDs below `rid` (every one with `all`).
    void DropAheadLocked(unsigned int rid, bool all);
    bool SyncNewDirectoryLocked(std::string const& directory);
    // A path about to be (re)used: a deletion of it still waiting is done now, one under way is
    // waited for.
    void ClaimPath(std::string const& path);
    void RemoverLoop();
    void StopRemover() noexcept;

    // Directory path (no trailing "/") to its count of body files.
    std::map<KaPaxStr::String_t, int> table_;
    std::mutex mutex_;
    KaPaxStr::String_t bufferPath_;
    unsigned int counter_ = 0;
    unsigned int highestBodyId_ = 0;
    bool syncOnFlush_ = false;
    // Directories made in this run whose name is not yet synced in the buffer directory.
    std::set<std::string> unsyncedDirectories_;
    // Empty body files made ahead, by request ID, whose names are durable.
    std::map<unsigned int, AheadFile> ahead_;
    // Descriptors of the body files just created (or made ahead and handed out), by full path,
    // until CreateBodyStream writes through them.
    std::map<std::string, KaPaxIo::FsDescriptor_t> created_;
    // Paths handed out whose names are durable already: their body needs no directory sync.
    std::set<std::string> durableNames_;
    int aheadBatch_ = FirstBodiesAhead;

    // The remover: bodies waiting for deletion in the order given, the same paths as a set for
    // ClaimPath, and the batch being deleted now. Guarded by removeMutex_, which is taken after
    // mutex_ where both are held; no deletion runs under it but a claimed one. The remover reads
    // removing_ unlocked while it deletes; nobody changes it meanwhile.
    std::mutex removeMutex_;
    std::condition_variable removeChanged_;
    std::deque<std::string> removals_;
    std::unordered_set<std::string> waitingRemovals_;
    std::unordered_set<std::string> removing_;
    // Callers of WaitForRemovals: the remover does not hold its batch back for them.
    int removalsWanted_ = 0;
    bool removerStop_ = false;
    std::thread remover_;
};

}  // namespace KaNuvSnf
