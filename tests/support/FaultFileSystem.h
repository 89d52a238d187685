// A test file system over the real one that fails chosen calls and simulates a power cut.
//
// Failures: FailNth(kind, k) makes the k-th call of a kind from now fail (a write with ENOSPC, a read,
// a sync, a rename or a link with EIO, unless another errno is given); FailFrom keeps failing from
// the k-th call on, as a full disk does. Calls() counts the calls of each kind, so a test can run a
// workload once and then fail each k in turn.
//
// Power cut: the file system keeps a model of what has reached the disk under its root directory:
// the content of each file at its last fsync/fdatasync, and the entries of each directory at its
// last sync (creations, renames, links and deletions are durable only once their directory is
// synced). CutPowerAfter(n) lets n more changing calls (open with create, write, sync, truncate,
// rename, link, unlink, mkdir, rmdir) through; from then on every call fails with EIO and changes
// nothing, as the machine is off. RestoreAfterPowerCut(), once the crashed work has closed its
// files, rebuilds the tree under the root from the model alone and turns the power back on.
#pragma once
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>
#include "support/ForwardingFileSystem.h"

namespace KaNuvTest {

class FaultFileSystem : public ForwardingFileSystem {
public:
    enum class Kind { Open, Read, Write, Sync, Truncate, Rename, Link, Unlink, Mkdir, Rmdir, List, KindCount };

    // Takes what is under `root` now as being on the disk.
    explicit FaultFileSystem(std::string root) : root_(std::filesystem::absolute(root).lexically_normal().string()) {
        while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
        std::lock_guard<std::mutex> lock(mutex_);
        SnapshotLocked();
    }

    static int DefaultErrno(Kind kind) { return kind == Kind::Write ? ENOSPC : EIO; }

    // The k-th call of `kind` from now (1 = the next) fails with `err`.
    void FailNth(Kind kind, int k, int err = 0) { Arm(kind, k, err, false); }
    // Every call of `kind` from the k-th on fails.
    void FailFrom(Kind kind, int k, int err = 0) { Arm(kind, k, err, true); }
    // The k-th write from now takes at most `bytes` bytes (a short write, as a disk filling up
    // gives before its ENOSPC); with FailNth(Kind::Write, k + 1) the rest of that write then fails.
    void ShortenNthWrite(int k, size_t bytes) {
        std::lock_guard<std::mutex> lock(mutex_);
        shortWriteAt_ = calls_[static_cast<int>(Kind::Write)] + k;
        shortWriteBytes_ = bytes;
    }
    void ClearFailures() {
        std::lock_guard<std::mutex> lock(mutex_);
        for (Failure& f : failures_) f = Failure{};
        shortWriteAt_ = 0;
    }
    int Calls(Kind kind) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_[static_cast<int>(kind)];
    }
    // Changing calls so far (see CutPowerAfter).
    int Operations() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return operations_;
    }
    int Failures() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return failed_;
    }

    void CutPowerAfter(int operations) {
        std::lock_guard<std::mutex> lock(mutex_);
        cutAt_ = operations_ + operations;
    }
    void CutPowerNow() { CutPowerAfter(0); }
    bool PowerIsOut() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return PowerOutLocked();
    }
    // Leaves under the root only what had reached the disk; the power is on again and every file
    // counts as synced.
    void RestoreAfterPowerCut() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(root_, ignored))
            std::filesystem::remove_all(entry.path(), ignored);
        std::map<Node, std::string> placed;
        Rebuild(rootNode_, root_, placed);
        cutAt_.reset();
        for (Failure& f : failures_) f = Failure{};
        shortWriteAt_ = 0;
        SnapshotLocked();
    }

    int Open(const char* path, int flags, mode_t mode) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (PowerOutLocked()) return Dead();
        const bool mayCreate = (flags & O_CREAT) != 0;
        struct stat before {};
        const bool existed = ::lstat(path, &before) == 0;
        if (mayCreate && !existed && !Change()) return Dead();
        if (!Call(Kind::Open)) return -1;
        const int fd = next_.Open(path, flags, mode);
        if (fd < 0) return -1;
        Opened(fd, path, mayCreate && !existed);
        return fd;
    }
    int OpenAt(int dirFd, const char* name, int flags, mode_t mode) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (PowerOutLocked()) return Dead();
        const bool mayCreate = (flags & O_CREAT) != 0;
        struct stat before {};
        const bool existed = ::fstatat(dirFd, name, &before, AT_SYMLINK_NOFOLLOW) == 0;
        if (mayCreate && !existed && !Change()) return Dead();
        if (!Call(Kind::Open)) return -1;
        const int fd = next_.OpenAt(dirFd, name, flags, mode);
        if (fd < 0) return -1;
        const auto dir = open_.find(dirFd);
        const std::string path = dir != open_.end() ? dir->second.path + "/" + name : PathAt(dirFd, name);
        Opened(fd, path, mayCreate && !existed);
        return fd;
    }
    int Close(int fd) override {
        std::lock_guard<std::mutex> lock(mutex_);
        open_.erase(fd);
        const int r = next_.Close(fd);
        return PowerOutLocked() ? 0 : r;  // a descriptor is given back even with the power off
    }
    ssize_t Read(int fd, void* buffer, size_t length) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (PowerOutLocked()) return Dead();
        if (!Call(Kind::Read)) return -1;
        return next_.Read(fd, buffer, length);
    }
    ssize_t Write(int fd, const void* data, size_t length) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!Change()) return Dead();
        if (!Call(Kind::Write)) return -1;
        if (calls_[static_cast<int>(Kind::Write)] == shortWriteAt_ && length > shortWriteBytes_)
            length = shortWriteBytes_;
        return next_.Write(fd, data, length);
    }
    off_t Seek(int fd, off_t offset, int whence) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (PowerOutLocked()) return Dead();
        return next_.Seek(fd, offset, whence);
    }
    int Fsync(int fd) override { return Sync(fd, false); }
    int Fdatasync(int fd) override { return Sync(fd, true); }
    int Ftruncate(int fd, off_t length) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!Change()) return Dead();
        if (!Call(Kind::Truncate)) return -1;
        return next_.Ftruncate(fd, length);
    }
    int Fstat(int fd, struct stat& out) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (PowerOutLocked()) return Dead();
        return next_.Fstat(fd, out);
    }
    int Flock(int fd, int operation) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (PowerOutLocked()) return Dead();
        return next_.Flock(fd, operation);
    }
    int Stat(const char* path, struct stat& out) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (PowerOutLocked()) return Dead();
        return next_.Stat(path, out);
    }
    int StatAt(int dirFd, const char* name, struct stat& out) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (PowerOutLocked()) return Dead();
        return next_.StatAt(dirFd, name, out);
    }
    int Rename(const char* from, const char* to) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!Change()) return Dead();
        if (!Call(Kind::Rename)) return -1;
        return next_.Rename(from, to);
    }
    int Link(const char* existing, const char* newPath) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!Change()) return Dead();
        if (!Call(Kind::Link)) return -1;
        return next_.Link(existing, newPath);
    }
    int Unlink(const char* path) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!Change()) return Dead();
        if (!Call(Kind::Unlink)) return -1;
        return next_.Unlink(path);
    }
    int UnlinkAt(int dirFd, const char* name) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!Change()) return Dead();
        if (!Call(Kind::Unlink)) return -1;
        return next_.UnlinkAt(dirFd, name);
    }
    int Mkdir(const char* path, mode_t mode) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!Change()) return Dead();
        if (!Call(Kind::Mkdir)) return -1;
        if (next_.Mkdir(path, mode) < 0) return -1;
        struct stat st {};
        if (::lstat(path, &st) == 0) {
            const Node node = NewNode(st);
            modes_[node] = st.st_mode & 07777;
        }
        return 0;
    }
    int Rmdir(const char* path) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!Change()) return Dead();
        if (!Call(Kind::Rmdir)) return -1;
        return next_.Rmdir(path);
    }
    int ListDirectory(const char* path, std::vector<std::string>& names) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (PowerOutLocked()) return Dead();
        if (!Call(Kind::List)) return -1;
        return next_.ListDirectory(path, names);
    }
    int ListDirectoryAt(int dirFd, std::vector<std::string>& names) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (PowerOutLocked()) return Dead();
        if (!Call(Kind::List)) return -1;
        return next_.ListDirectoryAt(dirFd, names);
    }
    int RealPath(const char* path, std::string& out) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (PowerOutLocked()) return Dead();
        return next_.RealPath(path, out);
    }

private:
    using Node = long;
    struct Failure {
        int at = 0;  // call number that fails (0: none)
        int err = 0;
        bool sticky = false;
    };
    struct OpenFile {
        Node node;
        std::string path;
    };

    // Notes a descriptor just opened under `path`; `created`: the call made the file.
    void Opened(int fd, const std::string& path, bool created) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return;
        const Node node = created ? NewNode(st) : NodeOf(st);
        if (created) modes_[node] = st.st_mode & 07777;
        open_[fd] = OpenFile{node, path};
    }

    void Arm(Kind kind, int k, int err, bool sticky) {
        std::lock_guard<std::mutex> lock(mutex_);
        const int i = static_cast<int>(kind);
        failures_[i] = Failure{calls_[i] + k, err != 0 ? err : DefaultErrno(kind), sticky};
    }
    // Counts a call; false (errno set) when it is to fail.
    bool Call(Kind kind) {
        const int i = static_cast<int>(kind);
        const int n = ++calls_[i];
        const Failure& f = failures_[i];
        if (f.at != 0 && (n == f.at || (f.sticky && n > f.at))) {
            ++failed_;
            errno = f.err;
            return false;
        }
        return true;
    }
    bool PowerOutLocked() const { return cutAt_ && operations_ >= *cutAt_; }
    // Counts a changing call; false when the power is out.
    bool Change() {
        if (PowerOutLocked()) return false;
        ++operations_;
        return true;
    }
    static int Dead() {
        errno = EIO;
        return -1;
    }

    Node NewNode(const struct stat& st) {
        const Node node = nextNode_++;
        nodes_[{st.st_dev, st.st_ino}] = node;
        if (S_ISDIR(st.st_mode)) dirs_.insert(node);
        return node;
    }
    Node NodeOf(const struct stat& st) {
        const auto it = nodes_.find({st.st_dev, st.st_ino});
        return it != nodes_.end() ? it->second : NewNode(st);
    }

    int Sync(int fd, bool dataOnly) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!Change()) return Dead();
        if (!Call(Kind::Sync)) return -1;
        if ((dataOnly ? next_.Fdatasync(fd) : next_.Fsync(fd)) < 0) return -1;
        const auto it = open_.find(fd);
        if (it == open_.end()) return 0;
        const Node node = it->second.node;
        if (dirs_.count(node)) {
            std::map<std::string, Node> entries;
            ListLocked(it->second.path, entries);
            durableEntries_[node] = std::move(entries);
        } else {
            // Through /proc: the descriptor may be open for writing only.
            std::ifstream in("/proc/self/fd/" + std::to_string(fd), std::ios::binary);
            durableContent_[node] = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        return 0;
    }

    void ListLocked(const std::string& dir, std::map<std::string, Node>& entries) {
        std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
        if (!d) return;
        while (const dirent* e = ::readdir(d.get())) {
            const std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            struct stat st {};
            if (::lstat((dir + "/" + name).c_str(), &st) != 0) continue;
            const Node node = NodeOf(st);
            if (!modes_.count(node)) modes_[node] = st.st_mode & 07777;
            entries[name] = node;
        }
    }

    // Everything under the root counts as on the disk, with fresh node numbers.
    void SnapshotLocked() {
        nodes_.clear();
        dirs_.clear();
        durableEntries_.clear();
        durableContent_.clear();
        modes_.clear();
        open_.clear();
        struct stat st {};
        if (::lstat(root_.c_str(), &st) != 0) return;
        rootNode_ = NewNode(st);
        SnapshotDir(rootNode_, root_);
    }
    void SnapshotDir(Node dirNode, const std::string& path) {
        std::map<std::string, Node> entries;
        ListLocked(path, entries);
        for (const auto& [name, node] : entries) {
            const std::string child = path + "/" + name;
            if (dirs_.count(node)) {
                SnapshotDir(node, child);
            } else if (!durableContent_.count(node)) {
                std::ifstream in(child, std::ios::binary);
                durableContent_[node] =
                    std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            }
        }
        durableEntries_[dirNode] = std::move(entries);
    }

    void Rebuild(Node dirNode, const std::string& path, std::map<Node, std::string>& placed) {
        const auto it = durableEntries_.find(dirNode);
        if (it == durableEntries_.end()) return;
        for (const auto& [name, node] : it->second) {
            const std::string child = path + "/" + name;
            const auto mode = modes_.count(node) ? modes_[node] : (dirs_.count(node) ? 0700 : 0600);
            if (dirs_.count(node)) {
                if (placed.count(node)) continue;  // a directory has one place
                placed[node] = child;
                ::mkdir(child.c_str(), mode);
                Rebuild(node, child, placed);
            } else if (placed.count(node)) {
                ::link(placed[node].c_str(), child.c_str());
            } else {
                placed[node] = child;
                std::ofstream(child, std::ios::binary) << durableContent_[node];
                ::chmod(child.c_str(), mode);
            }
        }
    }

    mutable std::mutex mutex_;
    std::string root_;
    int calls_[static_cast<int>(Kind::KindCount)] = {};
    Failure failures_[static_cast<int>(Kind::KindCount)];
    int failed_ = 0;
    int shortWriteAt_ = 0;
    size_t shortWriteBytes_ = 0;
    int operations_ = 0;
    std::optional<int> cutAt_;

    Node nextNode_ = 1;
    Node rootNode_ = 0;
    std::map<std::pair<dev_t, ino_t>, Node> nodes_;
    std::set<Node> dirs_;
    std::map<Node, std::map<std::string, Node>> durableEntries_;
    std::map<Node, std::string> durableContent_;
    std::map<Node, mode_t> modes_;
    std::map<int, OpenFile> open_;
};

}  // namespace KaNuvTest
