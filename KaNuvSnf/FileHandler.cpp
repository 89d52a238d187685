#include "KaNuvSnf/FileHandler.h"
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <vector>
#include "KaNuvCore/Messages.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvSnf/SnfRecords.h"
#include "KaNuvSnf/SnfSettings.h"
#include "KaNuvSnf/StoreFailedException.h"
#include "KaPaxIo/FileSystem_i.h"
#include "KaPaxIo/FsFileInputStreamImpl_t.h"
#include "KaPaxIo/FsFileOutputStreamImpl_t.h"
#include "KaPaxIo/IOException_t.h"
#include "KaSecIo/XORBufferedInputStream.h"
#include "KaSecIo/XORBufferedOutputStream.h"

namespace KaNuvSnf {

using KaNuvCore::Messages;

namespace {

constexpr const char* DirectoryPrefix = "snfd";
constexpr const char* BodyPrefix = "snf";
// Directories hold bodies of one user only: the scrambling is no protection.
constexpr mode_t DirectoryMode = 0700;
constexpr mode_t BodyMode = 0600;

std::string Hex(unsigned int value) {
    char text[16];
    std::snprintf(text, sizeof text, "%X", value);
    return text;
}

// The number after the prefix, when the rest of the name is one (at most 8 hexadecimal digits).
bool NameNumber(const std::string& name, size_t prefix, unsigned int& number) {
    const std::string digits = name.substr(prefix);
    if (digits.empty() || digits.size() > 8) return false;
    number = 0;
    for (char c : digits) {
        const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) return false;
        number = number * 16 + static_cast<unsigned int>(d);
    }
    return true;
}

// The directory `path` opened for lookups only (no read permission needed), never through a link in
// its place: the checked descriptor is what every body operation then works through.
KaPaxIo::FsDescriptor_t OpenOwnDirectory(KaPaxIo::FileSystem_i& fs, const std::string& path) {
    return KaPaxIo::FsDescriptor_t(fs, fs.Open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
}

// A full path of the body shape: its directory's path (a buffer path without empty, "." or ".."
// steps, then "snfd<X>") and the body's name ("snf<Y>").
bool SplitBodyPath(const std::string& full, std::string& directory, std::string& name) {
    const size_t slash = full.rfind('/');
    if (slash == std::string::npos || slash == 0) return false;
    const size_t before = full.rfind('/', slash - 1);
    if (before == std::string::npos) return false;
    // The buffer path before the body's directory: canonical, so without empty, "." or ".." steps.
    const std::string prefix = full.substr(0, before + 1);
    if (prefix.find("//") != std::string::npos || prefix.find("/./") != std::string::npos ||
        prefix.find("/../") != std::string::npos)
        return false;
    uint32_t rid = 0;
    if (!StoreBodyPathRid(std::string_view(full).substr(before + 1), rid)) return false;
    directory = full.substr(0, slash);
    name = full.substr(slash + 1);
    return true;
}

// The body's own file created through its checked directory `dir` (never over a name that exists,
// never through a link): open for writing, or not open with errno set.
KaPaxIo::FsDescriptor_t CreateExclusive(KaPaxIo::FileSystem_i& fs, const KaPaxIo::FsDescriptor_t& dir,
                                        const std::string& name) {
    if (!dir.IsOpen()) return KaPaxIo::FsDescriptor_t();
    return KaPaxIo::FsDescriptor_t(
        fs, fs.OpenAt(dir.Get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, BodyMode));
}

// Removes a body file through its checked directory; 0 when removed, else -1 with errno.
int UnlinkBody(KaPaxIo::FileSystem_i& fs, const std::string& fullPath) {
    std::string directory;
    std::string name;
    if (!SplitBodyPath(fullPath, directory, name)) {
        errno = EINVAL;
        return -1;
    }
    const KaPaxIo::FsDescriptor_t dir = OpenOwnDirectory(fs, directory);
    return dir.IsOpen() ? fs.UnlinkAt(dir.Get(), name.c_str()) : -1;
}

bool IsDirectory(KaPaxIo::FileSystem_i& fs, const std::string& path) {
    struct stat st {};
    return fs.Stat(path.c_str(), st) == 0 && S_ISDIR(st.st_mode);
}

// A directory under this very name, not a link to one (which could lead out of the buffer directory).
bool IsOwnDirectory(KaPaxIo::FileSystem_i& fs, const std::string& path) { return OpenOwnDirectory(fs, path).IsOpen(); }

// Message 151, and the system's words for `err` about `cause` (the level that failed) after it: a
// read-only file system and a missing right look alike otherwise.
[[noreturn]] void ThrowBufferDirFailed(const std::string& path, int err, const std::string& cause) {
    KaPaxMsg::MessageList_t messages(Messages::Error(Messages::SnfBufferDirFailed) << path);
    messages.Add(Messages::Error(Messages::SnfDirectorySystemError) << cause << std::strerror(err) << err);
    NUV_THROW(StoreFailedException, SnfBuf, messages);
}

}  // namespace

FileHandler::FileHandler() = default;

FileHandler::~FileHandler() {
    StopRemover();
    std::lock_guard<std::mutex> lock(mutex_);
    DropAheadLocked(0, true);
}

KaPaxStr::String_t FileHandler::MakeBufferDirectory(KaPaxStr::String_t const& bufferPath) {
    KaPaxIo::FileSystem_i& fs = KaPaxIo::FileSystem_i::Current();
    std::string path = bufferPath.Std();
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path.empty()) ThrowBufferDirFailed("/", EINVAL, "/");
    if (!IsDirectory(fs, path)) {
        // Each missing level in turn, from the top; one that exists already is fine.
        std::vector<std::string> made;
        for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
            const std::string level = path.substr(0, slash);
            if (fs.Mkdir(level.c_str(), DirectoryMode) == 0)
                made.push_back(level);
            else if (const int err = errno; err != EEXIST)
                ThrowBufferDirFailed(path + "/", err, level);
            if (slash == std::string::npos) break;
        }
        if (!IsDirectory(fs, path)) ThrowBufferDirFailed(path + "/", ENOTDIR, path);
        // With the files synced, the requests written into a new directory survive a power cut only
        // when the directory's own name does: each new level is made durable in its parent.
        if (!made.empty() && SyncFilesOnFlush()) {
            for (const std::string& level : made) {
                const std::string parent = level.substr(0, std::max<size_t>(level.rfind('/'), 1));
                if (fs.SyncDirectory(parent.c_str()) != 0) {
                    const int err = errno;
                    ThrowBufferDirFailed(path + "/", err, parent);
                }
            }
        }
    }
    std::string canonical;
    if (fs.RealPath(path.c_str(), canonical) < 0) {
        const int err = errno;
        ThrowBufferDirFailed(path + "/", err, path);
    }
    if (canonical.back() != '/') canonical += '/';
    return KaPaxStr::String_t(canonical);
}

int FileHandler::CountBodies(KaPaxIo::FsDescriptor_t const& directory) {
    std::vector<std::string> names;
    if (KaPaxIo::FileSystem_i::Current().ListDirectoryAt(directory.Get(), names) < 0) return -1;
    int count = 0;
    for (const std::string& name : names) {
        if (!name.starts_with(BodyPrefix)) continue;
        ++count;
        NoteBodyName(name);
    }
    return count;
}

void FileHandler::NoteBodyName(std::string const& name) {
    unsigned int id = 0;
    if (NameNumber(name, 3, id) && id > highestBodyId_) highestBodyId_ = id;
}

bool FileHandler::HoldsBodyBytes() {
    KaPaxIo::FileSystem_i& fs = KaPaxIo::FileSystem_i::Current();
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [directory, count] : table_) {
        std::vector<std::string> names;
        const KaPaxIo::FsDescriptor_t dir = OpenOwnDirectory(fs, directory.Std());
        if (!dir.IsOpen() || fs.ListDirectoryAt(dir.Get(), names) < 0) continue;
        for (const std::string& name : names) {
            struct stat st {};
            if (name.starts_with(BodyPrefix) && fs.StatAt(dir.Get(), name.c_str(), st) == 0 && S_ISREG(st.st_mode) &&
                st.st_size > 0)
                return true;
        }
    }
    return false;
}

void FileHandler::Initialize(KaPaxStr::String_t const& bufferPath, bool countBodies) {
    bufferPath_ = MakeBufferDirectory(bufferPath);
    // Once per store: reading the configuration costs more than writing a small body.
    syncOnFlush_ = SyncFilesOnFlush();
    NUV_TRACE_NOSTDERR(GetSnfBufTracer, 1, "BufferDir: " << bufferPath_);
    KaPaxIo::FileSystem_i& fs = KaPaxIo::FileSystem_i::Current();
    std::lock_guard<std::mutex> lock(mutex_);
    DropAheadLocked(0, true);
    durableNames_.clear();
    created_.clear();
    aheadBatch_ = FirstBodiesAhead;
    table_.clear();
    highestBodyId_ = 0;
    std::vector<std::string> names;
    if (fs.ListDirectory(bufferPath_.c_str(), names) < 0) names.clear();
    unsigned int highest = 0;
    for (const std::string& name : names) {
        const std::string path = bufferPath_.Std() + name;
        // A plain file named like a body directory is left alone, and so is a link: the directory
        // is listed through the descriptor that was checked.
        if (!name.starts_with(DirectoryPrefix)) continue;
        const KaPaxIo::FsDescriptor_t dir = OpenOwnDirectory(fs, path);
        if (!dir.IsOpen()) continue;
        unsigned int number = 0;
        if (NameNumber(name, 4, number) && number > highest) highest = number;
        const int count = countBodies ? CountBodies(dir) : -1;
        // A directory that cannot be listed counts as full: nothing is added to it or removed from it.
        table_[KaPaxStr::String_t(path)] = count < 0 ? MaxBodiesPerDirectory : count;
    }
    if (countBodies) RemoveEmptyDirectoriesLocked();
    // New directories are numbered above every one found: starting at 1 again would try each
    // existing name first and fail with message 152 once there are as many directories as attempts.
    counter_ = highest;
}

void FileHandler::RemoveEmptyDirectoriesLocked() {
    KaPaxIo::FileSystem_i& fs = KaPaxIo::FileSystem_i::Current();
    for (auto it = table_.begin(); it != table_.end();) {
        if (it->second == 0) {
            fs.Rmdir(it->first.c_str());  // one that stays is tried again at the next start
            it = table_.erase(it);
        } else {
            ++it;
        }
    }
}

KaPaxStr::String_t FileHandler::GetUniqueFilePath(unsigned int rid) {
    const std::string name = BodyPrefix + Hex(rid);
    KaPaxIo::FileSystem_i& fs = KaPaxIo::FileSystem_i::Current();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ahead_.empty()) {
        const auto it = ahead_.find(rid);
        if (it != ahead_.end()) {
            AheadFile file = std::move(it->second);
            ahead_.erase(it);
            // IDs passed over (a request still buffered after the wrap) get no body.
            DropAheadLocked(rid, false);
            durableNames_.insert(file.path);
            // The very file made ahead, opened again through its checked directory; one put in its
            // place meanwhile is not written (the body stream's exclusive create then fails on the name).
            KaPaxIo::FsDescriptor_t own = OpenMadeAhead(fs, file);
            if (own.IsOpen()) created_[file.path] = std::move(own);
            return KaPaxStr::String_t(file.path);
        }
        // The IDs jumped (a clear): the files made ahead name no coming request.
        DropAheadLocked(rid, true);
        aheadBatch_ = FirstBodiesAhead;
    }
    for (auto& [directory, count] : table_) {
        if (count < MaxBodiesPerDirectory) {
            std::string path = directory.Std() + "/" + name;
            ClaimPath(path);
            const int made = MakeNewBodyLocked(fs, directory.Std(), name);
            // A body kept under this name (counted already) stays: the caller takes the next ID.
            if (made == 0) return KaPaxStr::String_t();
            ++count;
            if (syncOnFlush_) MakeAheadLocked(directory.Std(), count, rid, path, made > 0);
            return KaPaxStr::String_t(path);
        }
    }
    std::string candidate;
    for (int attempt = 0; attempt < MaxDirectoryAttempts; ++attempt) {
        candidate = bufferPath_.Std() + DirectoryPrefix + Hex(++counter_);
        if (fs.Mkdir(candidate.c_str(), DirectoryMode) == 0) {
            const auto made = table_.try_emplace(KaPaxStr::String_t(candidate), 1).first;
            unsyncedDirectories_.insert(candidate);
            std::string path = candidate + "/" + name;
            ClaimPath(path);
            const int own = MakeNewBodyLocked(fs, candidate, name);
            if (syncOnFlush_) MakeAheadLocked(candidate, made->second, rid, path, own > 0);
            return KaPaxStr::String_t(path);
        }
    }
    NUV_THROW(StoreFailedException, Snf, Messages::Error(Messages::SnfBodyDirFailed) << candidate);
}

void FileHandler::MakeAheadLocked(std::string const& directory, int& count, unsigned int rid, std::string const& path,
                                  bool own) {
    KaPaxIo::FileSystem_i& fs = KaPaxIo::FileSystem_i::Current();
    const KaPaxIo::FsDescriptor_t dir = OpenOwnDirectory(fs, directory);
    if (!dir.IsOpen()) return;
    // A new empty file, never one that exists: that may be another request's body. Its identity is
    // kept, so that the file handed out later is this very one.
    AheadFile ahead;
    const auto makeEmpty = [&](const std::string& file) {
        ClaimPath(file);
        const KaPaxIo::FsDescriptor_t fd = CreateExclusive(fs, dir, file.substr(directory.size() + 1));
        struct stat st {};
        if (!fd.IsOpen() || fs.Fstat(fd.Get(), st) != 0) return false;
        ahead.device = st.st_dev;
        ahead.inode = st.st_ino;
        return true;
    };
    // The body's own file (made by the caller) too: the sync below makes its name durable with the others.
    std::vector<std::pair<unsigned int, AheadFile>> made;
    const int wanted = std::min(aheadBatch_, MaxBodiesPerDirectory - count);
    unsigned int next = rid;
    for (int i = 0; i < wanted; ++i) {
        // After the wrap IDs start again at 1; those are not guessed.
        if (++next == 0) break;
        std::string file = directory + "/" + BodyPrefix + Hex(next);
        if (!makeEmpty(file)) {
            if (errno == EEXIST) continue;
            break;
        }
        ++count;
        ahead.path = std::move(file);
        made.emplace_back(next, std::move(ahead));
    }
    aheadBatch_ = std::min(aheadBatch_ * 2, MaxBodiesAhead);
    if (fs.SyncDirectory(directory.c_str()) != 0 || !SyncNewDirectoryLocked(directory)) {
        // Names not known to be on the disk: the files made ahead go, and the body's directory is
        // synced when the body is complete, as without them.
        for (const auto& [id, file] : made) fs.UnlinkAt(dir.Get(), file.path.c_str() + directory.size() + 1);
        return;
    }
    for (auto& [id, file] : made) ahead_.emplace(id, std::move(file));
    if (own) durableNames_.insert(path);
}

void FileHandler::DropAheadLocked(unsigned int rid, bool all) {
    KaPaxIo::FileSystem_i& fs = KaPaxIo::FileSystem_i::Current();
    for (auto it = ahead_.begin(); it != ahead_.end() && (all || it->first < rid);) {
        UnlinkBody(fs, it->second.path);  // one that stays is removed at the next start
        it = ahead_.erase(it);
    }
}

bool FileHandler::SyncNewDirectoryLocked(std::string const& directory) {
    if (!unsyncedDirectories_.count(directory)) return true;
    if (KaPaxIo::FileSystem_i::Current().SyncDirectory(bufferPath_.c_str()) < 0) return false;
    unsyncedDirectories_.erase(directory);
    return true;
}

int FileHandler::FileRemoved(KaPaxStr::String_t const& directoryPath) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = table_.find(directoryPath);
    return it == table_.end() ? -1 : --it->second;
}

void FileHandler::DebugPrint() {
    std::printf("DirectoryPath:%31sFiles:\n\n", "");
    for (const auto& [directory, count] : table_) std::printf(" %-40s %d\n", directory.c_str(), count);
}

int FileHandler::RemoveBodiesNotNamed(std::vector<std::string_view> const& namedRelativePaths, bool remove,
                                      std::vector<std::string_view> const* finishedRelativePaths,
                                      std::vector<std::string>* kept) {
    // The named names by directory, each list sorted: a listed body is looked up among the few of
    // its own directory, which lie close together in memory. A path names a body of a directory
    // exactly when it is that directory's relative path, "/" and the body's name.
    using ByDirectory = std::unordered_map<std::string_view, std::vector<std::string_view>>;
    const auto group = [](std::vector<std::string_view> const& paths, ByDirectory& byDirectory) {
        std::string_view lastDirectory;
        std::vector<std::string_view>* lastNames = nullptr;
        for (const std::string_view path : paths) {
            const size_t slash = path.rfind('/');
            if (slash == std::string_view::npos) continue;
            const std::string_view directory = path.substr(0, slash);
            // Paths come mostly directory by directory.
            if (!lastNames || directory != lastDirectory) {
                lastDirectory = directory;
                lastNames = &byDirectory[directory];
            }
            lastNames->push_back(path.substr(slash + 1));
        }
        for (auto& [directory, names] : byDirectory) std::sort(names.begin(), names.end());
    };
    ByDirectory byDirectory;
    group(namedRelativePaths, byDirectory);
    ByDirectory finishedByDirectory;
    if (finishedRelativePaths) group(*finishedRelativePaths, finishedByDirectory);

    KaPaxIo::FileSystem_i& fs = KaPaxIo::FileSystem_i::Current();
    std::lock_guard<std::mutex> lock(mutex_);
    int removed = 0;
    const std::vector<std::string_view> none;
    const auto namesOf = [&](const ByDirectory& from,
                             std::string_view directory) -> const std::vector<std::string_view>& {
        const auto found = from.find(directory);
        return found == from.end() ? none : found->second;
    };
    for (auto& [directory, count] : table_) {
        std::vector<std::string> names;
        // A directory turned into a link since the start is not looked into, and the one checked is
        // the one listed and removed from (through its descriptor): nothing outside the buffer
        // directory is removed.
        const KaPaxIo::FsDescriptor_t dir = OpenOwnDirectory(fs, directory.Std());
        if (!dir.IsOpen() || fs.ListDirectoryAt(dir.Get(), names) < 0) continue;
        const std::string_view relative = std::string_view(directory.Std()).substr(bufferPath_.Std().size());
        const std::vector<std::string_view>& named = namesOf(byDirectory, relative);
        const std::vector<std::string_view>& finished = namesOf(finishedByDirectory, relative);
        // The directory is locked and no body is made meanwhile (the mutex is held): what the
        // listing showed, less what went, is what is left.
        int left = 0;
        for (const std::string& name : names) {
            if (!name.starts_with(BodyPrefix)) continue;
            ++left;
            NoteBodyName(name);
            if (std::binary_search(named.begin(), named.end(), std::string_view(name))) continue;
            if (finishedRelativePaths &&
                !std::binary_search(finished.begin(), finished.end(), std::string_view(name))) {
                // Named by no request read: a body whose record could not be read looks the same.
                // Only an empty one (made ahead, never written) goes; any other is kept.
                struct stat st {};
                const bool empty =
                    fs.StatAt(dir.Get(), name.c_str(), st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
                if (!remove || !empty) {
                    if (kept && !empty) kept->push_back(std::string(relative) + "/" + name);
                    continue;
                }
            } else if (!remove) {
                continue;
            }
            if (fs.UnlinkAt(dir.Get(), name.c_str()) == 0) {
                ++removed;
                --left;
            }
        }
        count = left;
    }
    RemoveEmptyDirectoriesLocked();
    return removed;
}

bool FileHandler::IsBodyPath(std::string const& bufferPath, std::string_view relativePath) {
    uint32_t rid = 0;
    if (!StoreBodyPathRid(relativePath, rid)) return false;
    const std::string directory = bufferPath + std::string(relativePath.substr(0, relativePath.find('/')));
    return IsOwnDirectory(KaPaxIo::FileSystem_i::Current(), directory);
}

bool FileHandler::IsBodyPath(KaPaxStr::String_t const& fullPath) {
    std::string name;
    return OpenBodyDirectory(fullPath, name).IsOpen();
}

KaPaxIo::FsDescriptor_t FileHandler::OpenBodyDirectory(KaPaxStr::String_t const& fullPath, std::string& name) {
    std::string directory;
    if (!SplitBodyPath(fullPath.Std(), directory, name)) {
        errno = EINVAL;
        return KaPaxIo::FsDescriptor_t();
    }
    return OpenOwnDirectory(KaPaxIo::FileSystem_i::Current(), directory);
}

KaPaxIo::FsDescriptor_t FileHandler::OpenBodyFile(KaPaxStr::String_t const& fullPath) {
    std::string name;
    const KaPaxIo::FsDescriptor_t dir = OpenBodyDirectory(fullPath, name);
    if (!dir.IsOpen()) return KaPaxIo::FsDescriptor_t();
    KaPaxIo::FileSystem_i& fs = KaPaxIo::FileSystem_i::Current();
    // O_NONBLOCK: a FIFO put in a body's place must not hold the reader; on a regular file it
    // changes nothing.
    return KaPaxIo::FsDescriptor_t(
        fs, fs.OpenAt(dir.Get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC, 0));
}

int FileHandler::MakeNewBodyLocked(KaPaxIo::FileSystem_i& fs, std::string const& directory, std::string const& name) {
    const std::string path = directory + "/" + name;
    created_.erase(path);
    KaPaxIo::FsDescriptor_t made = CreateExclusive(fs, OpenOwnDirectory(fs, directory), name);
    if (!made.IsOpen()) return errno == EEXIST ? 0 : -1;
    created_[path] = std::move(made);
    return 1;
}

KaPaxIo::FsDescriptor_t FileHandler::OpenMadeAhead(KaPaxIo::FileSystem_i& fs, AheadFile const& file) {
    std::string directory;
    std::string name;
    if (!SplitBodyPath(file.path, directory, name)) return KaPaxIo::FsDescriptor_t();
    const KaPaxIo::FsDescriptor_t dir = OpenOwnDirectory(fs, directory);
    if (!dir.IsOpen()) return KaPaxIo::FsDescriptor_t();
    KaPaxIo::FsDescriptor_t fd(
        fs, fs.OpenAt(dir.Get(), name.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC, 0));
    struct stat st {};
    if (!fd.IsOpen() || fs.Fstat(fd.Get(), st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != file.device ||
        st.st_ino != file.inode || st.st_size != 0)
        return KaPaxIo::FsDescriptor_t();
    return fd;
}

KaPaxStr::String_t FileHandler::RelativePath(KaPaxStr::String_t const& fullPath) const {
    const std::string& full = fullPath.Std();
    const std::string& base = bufferPath_.Std();
    if (base.empty() || !full.starts_with(base)) return KaPaxStr::String_t("");
    return KaPaxStr::String_t(full.substr(base.size()));
}

void FileHandler::SyncBodyDirectory(KaPaxStr::String_t const& fullPath) {
    if (!syncOnFlush_) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Made ahead (or with a batch that was): the directory was synced after the name was there.
        if (durableNames_.erase(fullPath.Std()) != 0) return;
    }
    KaPaxIo::FileSystem_i& fs = KaPaxIo::FileSystem_i::Current();
    const std::string& full = fullPath.Std();
    const std::string directory = full.substr(0, full.rfind('/'));
    if (fs.SyncDirectory(directory.c_str()) < 0) {
        const int err = errno;
        NUV_THROW(KaPaxIo::IOException_t, SnfBuf,
                  Messages::Error(Messages::SnfFlushFailed) << "FileHandler::SyncBodyDirectory" << directory << err);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (!SyncNewDirectoryLocked(directory)) {
        const int err = errno;
        NUV_THROW(KaPaxIo::IOException_t, SnfBuf,
                  Messages::Error(Messages::SnfFlushFailed) << "FileHandler::SyncBodyDirectory" << bufferPath_ << err);
    }
}

bool FileHandler::RemoveBody(KaPaxStr::String_t const& fullPath) {
    if (!IsBodyPath(fullPath)) return false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A file made again under the name needs its directory synced again.
        durableNames_.erase(fullPath.Std());
        created_.erase(fullPath.Std());
    }
    return UnlinkBody(KaPaxIo::FileSystem_i::Current(), fullPath.Std()) == 0 || errno == ENOENT;
}

void FileHandler::RemoveBodyLater(KaPaxStr::String_t const& fullPath) {
    if (!IsBodyPath(fullPath)) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        durableNames_.erase(fullPath.Std());
        created_.erase(fullPath.Std());
    }
    std::unique_lock<std::mutex> lock(removeMutex_);
    bool started = remover_.joinable() && !removerStop_;
    if (!remover_.joinable() && !removerStop_) {
        try {
            remover_ = std::thread([this] { RemoverLoop(); });
            started = true;
        } catch (...) {
        }
    }
    if (!started) {
        lock.unlock();
        UnlinkBody(KaPaxIo::FileSystem_i::Current(), fullPath.Std());  // one that stays goes at the next start
        return;
    }
    if (!waitingRemovals_.insert(fullPath.Std()).second) return;
    removals_.push_back(fullPath.Std());
    // The remover waits for the first body of a batch and for a full one; in between it counts on
    // its own clock.
    if (removals_.size() == 1 || removals_.size() == MaxRemoveBatch) removeChanged_.notify_all();
}

void FileHandler::WaitForRemovals() {
    std::unique_lock<std::mutex> lock(removeMutex_);
    ++removalsWanted_;
    removeChanged_.notify_all();
    removeChanged_.wait(lock, [&] { return waitingRemovals_.empty() && removing_.empty(); });
    --removalsWanted_;
}

void FileHandler::ClaimPath(std::string const& path) {
    std::unique_lock<std::mutex> lock(removeMutex_);
    if (waitingRemovals_.empty() && removing_.empty()) return;
    removeChanged_.wait(lock, [&] { return removing_.count(path) == 0; });
    if (waitingRemovals_.erase(path) == 0) return;
    // The remover passes over the queue entry: the path is no longer among the waiting ones.
    UnlinkBody(KaPaxIo::FileSystem_i::Current(), path);
}

void FileHandler::RemoverLoop() {
    // The OS keeps 15 bytes of a thread name.
    pthread_setname_np(pthread_self(), "KaNuvSnf.Remove");
    std::unique_lock<std::mutex> lock(removeMutex_);
    for (;;) {
        removeChanged_.wait(lock, [&] { return removerStop_ || !removals_.empty(); });
        // Stopped: what is queued still goes first.
        if (removals_.empty()) return;
        removeChanged_.wait_for(lock, std::chrono::milliseconds(RemoveBatchMs), [&] {
            return removerStop_ || removalsWanted_ > 0 || removals_.size() >= MaxRemoveBatch;
        });
        for (std::string& path : removals_) {
            // A path claimed meanwhile has left the waiting ones; its entry is passed over.
            if (waitingRemovals_.erase(path) != 0) removing_.insert(std::move(path));
        }
        removals_.clear();
        lock.unlock();
        KaPaxIo::FileSystem_i& fs = KaPaxIo::FileSystem_i::Current();
        // One that stays goes at the next start.
        for (const std::string& path : removing_) UnlinkBody(fs, path);
        lock.lock();
        removing_.clear();
        removeChanged_.notify_all();
    }
}

void FileHandler::StopRemover() noexcept {
    {
        std::lock_guard<std::mutex> lock(removeMutex_);
        removerStop_ = true;
    }
    removeChanged_.notify_all();
    if (remover_.joinable()) remover_.join();
}

KaPaxArray::CharArray_t FileHandler::KeyOf(KaPaxStr::String_t const& relativePath) {
    const KaPaxStr::UTF8_t utf8(relativePath);
    return KaPaxArray::CharArray_t(utf8.c_str(), utf8.GetLength());
}

FileHandler::BodySizer::BodySizer(KaPaxStr::String_t const& bufferPath) : bufferPath_(bufferPath.Std()) {}

FileHandler::BodySizer::Directory& FileHandler::BodySizer::Open(std::string_view relativeDirectory) {
    for (int i = 0; i < used_; ++i)
        if (directories_[i].path == relativeDirectory) return directories_[i];
    int slot = used_;
    if (used_ < SizerOpenDirectories) {
        ++used_;
    } else {
        slot = next_;
        next_ = (next_ + 1) % SizerOpenDirectories;
    }
    Directory& d = directories_[slot];
    d.path = relativeDirectory;
    KaPaxIo::FileSystem_i& fs = KaPaxIo::FileSystem_i::Current();
    // Only for looking names up: no read permission is needed, as for a stat through it.
    d.fd = KaPaxIo::FsDescriptor_t(fs, fs.Open((bufferPath_ + d.path).c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW, 0));
    return d;
}

long long FileHandler::BodySizer::Size(KaPaxStr::String_t const& relativePath) {
    KaPaxIo::FileSystem_i& fs = KaPaxIo::FileSystem_i::Current();
    const std::string& relative = relativePath.Std();
    const size_t slash = relative.rfind('/');
    const size_t nameAt = slash == std::string::npos ? 0 : slash + 1;
    struct stat st {};
    int r = -1;
    // A path ending with "/" names a directory, and a NUL ends the path a stat sees: both are
    // looked up whole, as before.
    if (nameAt == relative.size() || relative.find('\0') != std::string::npos) {
        r = fs.Stat((bufferPath_ + relative).c_str(), st);
    } else {
        const Directory& d = Open(std::string_view(relative).substr(0, nameAt == 0 ? 0 : nameAt - 1));
        r = d.fd.IsOpen() ? fs.StatAt(d.fd.Get(), relative.c_str() + nameAt, st)
                          : fs.Stat((bufferPath_ + relative).c_str(), st);
    }
    return r == 0 ? static_cast<long long>(st.st_size) : -1;
}

KaPaxIo::OutputStream_t FileHandler::CreateBodyStream(KaPaxStr::String_t const& fullPath,
                                                      KaPaxStr::String_t const& relativePath) {
    KaPaxIo::FsDescriptor_t made;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = created_.find(fullPath.Std());
        if (it != created_.end()) {
            made = std::move(it->second);
            created_.erase(it);
        }
    }
    if (!made.IsOpen()) {
        // No descriptor of the body's create is held (it failed, or the file made ahead was
        // replaced): made exclusively now through its checked directory, never over a file that
        // exists and never through a link.
        std::string name;
        made = CreateExclusive(KaPaxIo::FileSystem_i::Current(), OpenBodyDirectory(fullPath, name), name);
        if (!made.IsOpen()) {
            const int err = errno;
            NUV_THROW(KaPaxIo::FileNotFoundException_t, SnfBuf,
                      Messages::Error(Messages::SnfBodyOpenFailed) << fullPath << err << std::strerror(err));
        }
    }
    // The file written is the one the name holds: a body written to a file no longer under its
    // name (a link put there) would be taken as stored and then not be found.
    KaPaxIo::FileSystem_i& fs = KaPaxIo::FileSystem_i::Current();
    std::string name;
    const KaPaxIo::FsDescriptor_t dir = OpenBodyDirectory(fullPath, name);
    struct stat own {};
    struct stat named {};
    if (fs.Fstat(made.Get(), own) != 0 || !dir.IsOpen() || fs.StatAt(dir.Get(), name.c_str(), named) != 0 ||
        own.st_nlink == 0 || own.st_dev != named.st_dev || own.st_ino != named.st_ino)
        NUV_THROW(KaPaxIo::FileNotFoundException_t, SnfBuf,
                  Messages::Error(Messages::SnfBodyOpenFailed) << fullPath << EEXIST << std::strerror(EEXIST));
    const KaPaxIo::OutputStream_t file(
        new KaPaxIo::FsFileOutputStreamImpl_t(std::move(made), fullPath.c_str(), syncOnFlush_));
    return KaSecIo::XORBufferedOutputStream(file, KeyOf(relativePath));
}

KaPaxIo::InputStream_t FileHandler::OpenBodyStream(KaPaxStr::String_t const& fullPath,
                                                   KaPaxStr::String_t const& relativePath) {
    if (!IsBodyPath(fullPath))
        NUV_THROW(KaPaxIo::FileNotFoundException_t, SnfBuf, Messages::Error(Messages::SnfBodyPathRefused) << fullPath);
    KaPaxIo::FsDescriptor_t opened = OpenBodyFile(fullPath);
    if (!opened.IsOpen()) {
        const int err = errno;
        NUV_THROW(KaPaxIo::FileNotFoundException_t, SnfBuf,
                  Messages::Error(Messages::SnfBodyOpenFailed) << fullPath << err << std::strerror(err));
    }
    const KaPaxIo::InputStream_t file(new KaPaxIo::FsFileInputStreamImpl_t(std::move(opened), fullPath.c_str()));
    return KaSecIo::XORBufferedInputStream(file, KeyOf(relativePath));
}

}  // namespace KaNuvSnf
