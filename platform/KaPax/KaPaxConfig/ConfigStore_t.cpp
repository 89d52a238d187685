#include "KaPaxConfig/ConfigStore_t.h"
#include <pthread.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include "KaPaxConfig/ChangedConfiguration_t.h"
#include "KaPaxConfig/ConfigImpl_t.h"
#include "KaPaxConfig/ConfigJournal_t.h"
#include "KaPaxIo/FileDescriptor_t.h"
#include "KaPaxIo/IOException_t.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxRuntime/Dir_t.h"

namespace KaPaxConfig {

namespace {

[[noreturn]] void ThrowIo(const std::string& what, const std::string& path, int err) {
    std::string text = what + " " + path + ": " + ConfigFile_t::ErrorText(err);
    throw KaPaxIo::IOException_t(text.c_str());
}

std::string DbDir() { return KaPaxRuntime::Dir_t::Path(KaPaxRuntime::Dir_t::ConfigDb).Std(); }

template <class Overlay>
void ApplyOverlay(AttrMap_t& attrs, const Overlay& overlay) {
    for (const auto& [key, value] : overlay) {
        if (value)
            attrs.insert_or_assign(key, *value);
        else if (auto it = attrs.find(key); it != attrs.end())
            attrs.erase(it);
    }
}

std::set<std::string> Diff(const AttrMap_t& before, const AttrMap_t& after) {
    std::set<std::string> changed;
    for (const auto& [key, value] : before) {
        auto it = after.find(key);
        if (it == after.end() || it->second != value) changed.insert(key);
    }
    for (const auto& [key, value] : after)
        if (!before.contains(key)) changed.insert(key);
    return changed;
}

void WriteAll(int fd, const std::string& data, const std::string& path) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            ThrowIo("Cannot write configuration file", path, errno);
        }
        done += static_cast<size_t>(n);
    }
}

// Takes the rights of others from a namespace file, looked at and changed through a descriptor of
// the file itself: a symbolic link at its name (and whatever it points to) is left alone, and so is
// a file with more than one name, which is also another file somewhere else (a hard link to it put
// in the group directory) whose rights are not the store's to change.
void RestrictMode(const std::string& path) {
    const KaPaxIo::FileDescriptor_t fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    struct stat st {};
    if (!fd || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) return;
    if ((st.st_mode & 07777) != ConfigFile_t::FileMode) ::fchmod(fd.Get(), ConfigFile_t::FileMode);
}

// Serialises writers of one group across processes, so that concurrent read-modify-writes
// of a namespace file do not lose each other's changes.
KaPaxIo::FileDescriptor_t LockGroup(const std::string& groupDir) {
    std::string path = groupDir + "/.lock";
    // Never through a link: the lock is the group's own file, and the mode given at creation must
    // not land on a file elsewhere.
    KaPaxIo::FileDescriptor_t fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY,
                                        ConfigFile_t::FileMode));
    if (!fd) ThrowIo("Cannot open lock file", path, errno);
    for (int waited = 0;; waited += 10) {
        if (::flock(fd.Get(), LOCK_EX | LOCK_NB) == 0) return fd;
        int err = errno;
        if (err != EWOULDBLOCK && err != EINTR) ThrowIo("Cannot lock", path, err);
        if (waited >= ConfigStore_t::LockWaitMs) ThrowIo("Timed out waiting for lock", path, err);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

ConfigStore_t& ConfigStore_t::Instance() {
    alignas(ConfigStore_t) static unsigned char storage[sizeof(ConfigStore_t)];
    static ConfigStore_t* store = new (storage) ConfigStore_t();
    return *store;
}

ConfigStore_t::NsState_t& ConfigStore_t::StateLocked(const std::string& path, const std::string& group,
                                                     const std::string& ns) {
    auto it = states_.find(path);
    if (it != states_.end()) return it->second;
    if (states_.size() >= MaxNamespaces)
        throw KaPaxMsg::IllegalStateError_t("Configuration store: too many namespaces in use");
    NsState_t& st = states_[path];
    st.group = group;
    st.ns = ns;
    st.groupDir = path.substr(0, path.rfind('/'));
    return st;
}

void ConfigStore_t::RollForwardIfNeeded(const std::string& groupDir) {
    if (!ConfigJournal_t::Exists(groupDir)) return;
    try {
        KaPaxIo::FileDescriptor_t groupLock = LockGroup(groupDir);
        ConfigJournal_t::RollForward(groupDir);
    } catch (const KaPaxIo::IOException_t&) {
        // A reader without write access reads the files as they are; the next writer finishes the batch.
    }
}

Configuration_t ConfigStore_t::Open(const std::string& group, const std::string& ns) {
    const std::string dbDir = DbDir();
    RollForwardIfNeeded(ConfigFile_t::GroupDir(dbDir, group));
    std::string path = ConfigFile_t::FilePath(dbDir, group, ns);
    AttrMap_t attrs;
    ConfigFile_t::Stamp_t stamp;
    ConfigFile_t::Read(path, attrs, stamp);
    {
        std::lock_guard lock(mutex_);
        if (auto it = states_.find(path); it != states_.end()) ApplyOverlay(attrs, it->second.overlay);
    }
    return Configuration_t(KaPaxRef::Ref_t<ConfigImpl_t>(new ConfigImpl_t(ns, group, attrs)));
}

void ConfigStore_t::Register(const std::string& group, const std::string& ns, ConfigChangeHandler_i* handler) {
    if (handler == nullptr) throw KaPaxMsg::IllegalArgumentError_t("ConfigNamespace_t::Register: null handler");
    const std::string dbDir = DbDir();
    RollForwardIfNeeded(ConfigFile_t::GroupDir(dbDir, group));
    std::string path = ConfigFile_t::FilePath(dbDir, group, ns);
    EnsureWatcher();
    {
        // Read and recorded under detect_, so no change found meanwhile is lost or counted twice.
        std::lock_guard order(detect_);
        AttrMap_t attrs;
        ConfigFile_t::Stamp_t stamp;
        ConfigFile_t::Read(path, attrs, stamp);
        std::lock_guard lock(mutex_);
        NsState_t& st = StateLocked(path, group, ns);
        for (const auto& slot : st.slots)
            if (slot->sink->handler == handler) return;
        if (st.slots.empty()) {
            ApplyOverlay(attrs, st.overlay);
            st.last = std::move(attrs);
            st.stamp = stamp;
        }
        std::shared_ptr<Sink_t> sink = sinks_[handler].lock();
        if (!sink) {
            sink = std::make_shared<Sink_t>(handler);
            sinks_[handler] = sink;
        }
        st.slots.push_back(std::make_shared<Slot_t>(std::move(sink)));
    }
    Wake();
}

void ConfigStore_t::Unregister(const std::string& group, const std::string& ns, ConfigChangeHandler_i* handler) {
    std::string path = ConfigFile_t::FilePath(DbDir(), group, ns);
    std::shared_ptr<Slot_t> slot;
    {
        std::lock_guard lock(mutex_);
        auto it = states_.find(path);
        if (it == states_.end()) return;
        auto& slots = it->second.slots;
        auto pos = std::find_if(slots.begin(), slots.end(), [&](const auto& s) { return s->sink->handler == handler; });
        if (pos == slots.end()) return;
        slot = *pos;
        slots.erase(pos);
        if (slots.empty() && it->second.overlay.empty()) states_.erase(it);
        if (auto s = sinks_.find(handler); s != sinks_.end() && s->second.use_count() <= 1) sinks_.erase(s);
    }
    // Changes queued for this registration are dropped; one being handed over on another thread
    // is waited for, unless that is this very thread (a handler unregistering itself).
    Sink_t& sink = *slot->sink;
    std::unique_lock lock(sink.mutex);
    slot->active = false;
    std::erase_if(sink.queue, [&](const auto& item) { return item.first == slot; });
    const auto self = std::this_thread::get_id();
    sink.idle.wait(lock, [&] { return sink.current != slot.get() || sink.deliverer == self; });
}

void ConfigStore_t::NoticeLocked(NsState_t& st, AttrMap_t state, const ConfigFile_t::Stamp_t& stamp,
                                 std::vector<std::shared_ptr<Sink_t>>& due) {
    std::set<std::string> changed = Diff(st.last, state);
    st.last = state;
    st.stamp = stamp;
    if (changed.empty()) return;
    auto notice = std::make_shared<const Notice_t>(Notice_t{st.group, st.ns, std::move(state), std::move(changed)});
    for (const auto& slot : st.slots) {
        {
            std::lock_guard lock(slot->sink->mutex);
            slot->sink->queue.emplace_back(slot, notice);
        }
        if (std::find(due.begin(), due.end(), slot->sink) == due.end()) due.push_back(slot->sink);
    }
}

void ConfigStore_t::Deliver(const std::vector<std::shared_ptr<Sink_t>>& due) {
    const auto self = std::this_thread::get_id();
    for (const auto& sinkPtr : due) {
        Sink_t& sink = *sinkPtr;
        std::unique_lock lock(sink.mutex);
        // Another thread hands this handler its changes, in order, after the call it is in;
        // this thread may be that one, inside the handler (a handler that applies a change).
        if (sink.deliverer) continue;
        sink.deliverer = self;
        while (!sink.queue.empty()) {
            auto [slot, notice] = std::move(sink.queue.front());
            sink.queue.pop_front();
            if (!slot->active) continue;
            sink.current = slot.get();
            lock.unlock();
            try {
                ChangedConfiguration_t change(Configuration_t(KaPaxRef::Ref_t<ConfigImpl_t>(
                                                  new ConfigImpl_t(notice->ns, notice->group, notice->state))),
                                              notice->changed);
                sink.handler->Update(change);
            } catch (...) {
                // A failing handler must not keep the change from the other handlers.
            }
            lock.lock();
            sink.current = nullptr;
            sink.idle.notify_all();
        }
        sink.deliverer.reset();
        sink.idle.notify_all();
    }
}

std::vector<ConfigStore_t::FileResult_t> ConfigStore_t::WriteFiles(const std::string& dbDir, const std::string& group,
                                                                   const Changes_t& changes) {
    const std::string groupDir = ConfigFile_t::GroupDir(dbDir, group);
    ConfigFile_t::MakeDirs(groupDir);
    KaPaxIo::FileDescriptor_t groupLock = LockGroup(groupDir);
    // A batch a crashed writer left half done is finished before this one reads the files.
    ConfigJournal_t::RollForward(groupDir);
    ConfigJournal_t::RemoveStaleTemps(groupDir);

    struct Pending_t {
        FileResult_t result;
        std::string tmp;  // empty when the file stays as it is
    };
    std::vector<Pending_t> pending;
    pending.reserve(changes.size());
    auto removeTemps = [&pending] {
        for (auto& p : pending)
            if (!p.tmp.empty()) ::unlink(p.tmp.c_str());
    };
    std::vector<ConfigJournal_t::Entry_t> journal;
    try {
        // All new files are complete on disk before the first one replaces its original,
        // so a failure up to that point leaves every namespace as it was.
        for (const auto& [ns, nsChanges] : changes) {
            Pending_t& p = pending.emplace_back();
            p.result.ns = ns;
            p.result.path = ConfigFile_t::FilePath(dbDir, group, ns);
            AttrMap_t current;
            std::string text;
            ConfigFile_t::Read(p.result.path, current, p.result.stamp, &text);
            p.result.attrs = current;
            ApplyOverlay(p.result.attrs, nsChanges);
            if (p.result.attrs.size() > ConfigFile_t::MaxAttrCount)
                throw KaPaxMsg::IllegalArgumentError_t("ConfigUpdate_t::Apply: too many attributes in a namespace");
            if (p.result.attrs == current) {
                // Unchanged, but a file of an older release may still be readable by others.
                RestrictMode(p.result.path);
                continue;
            }

            std::string tmpl = ConfigJournal_t::TempTemplate(groupDir, ns);
            KaPaxIo::FileDescriptor_t fd(::mkostemp(tmpl.data(), O_CLOEXEC));
            if (!fd) ThrowIo("Cannot create temporary file in", groupDir, errno);
            p.tmp = tmpl;
            WriteAll(fd.Get(), ConfigFile_t::Rewrite(ns, text, p.result.attrs), p.tmp);
            if (::fchmod(fd.Get(), ConfigFile_t::FileMode) != 0) ThrowIo("Cannot change mode of", p.tmp, errno);
            if (::fsync(fd.Get()) != 0) ThrowIo("Cannot sync", p.tmp, errno);
            if (int err = fd.Close(); err != 0) ThrowIo("Cannot write configuration file", p.tmp, err);
            // The rename keeps inode and mtime, so this is the stamp the watcher will see.
            p.result.stamp = ConfigFile_t::Stat(p.tmp);
            journal.emplace_back(p.tmp.substr(groupDir.size() + 1), ns);
        }
        // One rename is atomic by itself; more need the journal, so that a crash between
        // them is finished by the next reader or writer rather than leaving a mixed state.
        if (journal.size() > 1) ConfigJournal_t::Write(groupDir, journal);
    } catch (...) {
        removeTemps();
        throw;
    }
    for (auto& p : pending) {
        if (p.tmp.empty()) continue;
        if (::rename(p.tmp.c_str(), p.result.path.c_str()) != 0) {
            int err = errno;
            if (journal.size() <= 1) removeTemps();
            // With a journal the batch is committed: the next open or write finishes it.
            ThrowIo("Cannot replace configuration file", p.result.path, err);
        }
        p.tmp.clear();
    }
    ConfigJournal_t::SyncDir(groupDir);
    if (journal.size() > 1) ConfigJournal_t::Remove(groupDir);

    std::vector<FileResult_t> results;
    results.reserve(pending.size());
    for (auto& p : pending) results.push_back(std::move(p.result));
    return results;
}

void ConfigStore_t::Apply(const std::string& group, const Changes_t& changes, bool persist) {
    if (changes.empty()) return;
    const std::string dbDir = DbDir();
    std::vector<std::shared_ptr<Sink_t>> due;
    {
        std::lock_guard order(detect_);
        std::vector<FileResult_t> files;
        if (persist) {
            files = WriteFiles(dbDir, group, changes);
        } else {
            RollForwardIfNeeded(ConfigFile_t::GroupDir(dbDir, group));
            for (const auto& entry : changes) {
                FileResult_t& f = files.emplace_back();
                f.ns = entry.first;
                f.path = ConfigFile_t::FilePath(dbDir, group, f.ns);
                ConfigFile_t::Read(f.path, f.attrs, f.stamp);
            }
        }

        std::lock_guard lock(mutex_);
        if (!persist) {
            // Check every limit before changing anything, so a refused batch changes nothing.
            size_t fresh = 0;
            for (const FileResult_t& f : files) {
                auto it = states_.find(f.path);
                if (it == states_.end()) ++fresh;
                Overlay_t merged = it == states_.end() ? Overlay_t() : it->second.overlay;
                for (const auto& [key, value] : changes.at(f.ns)) merged.insert_or_assign(key, value);
                if (merged.size() > ConfigFile_t::MaxAttrCount)
                    throw KaPaxMsg::IllegalArgumentError_t("ConfigUpdate_t::Apply: too many attributes in a namespace");
            }
            if (states_.size() + fresh > MaxNamespaces)
                throw KaPaxMsg::IllegalStateError_t("Configuration store: too many namespaces in use");
        }
        for (const FileResult_t& f : files) {
            const auto& nsChanges = changes.at(f.ns);
            auto it = states_.find(f.path);
            if (persist) {
                if (it == states_.end()) continue;
                // The stored value now counts, not an earlier in-memory one.
                for (const auto& entry : nsChanges) it->second.overlay.erase(entry.first);
            } else {
                NsState_t& st = StateLocked(f.path, group, f.ns);
                for (const auto& [key, value] : nsChanges) st.overlay.insert_or_assign(key, value);
                it = states_.find(f.path);
            }
            NsState_t& st = it->second;
            if (!st.slots.empty()) {
                AttrMap_t state = f.attrs;
                ApplyOverlay(state, st.overlay);
                NoticeLocked(st, std::move(state), f.stamp, due);
            } else if (st.overlay.empty()) {
                states_.erase(it);
            }
        }
    }
    Deliver(due);
}

void ConfigStore_t::CheckFiles() {
    std::vector<std::pair<std::string, ConfigFile_t::Stamp_t>> targets;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [path, st] : states_)
            if (!st.slots.empty()) targets.emplace_back(path, st.stamp);
    }
    for (const auto& [path, known] : targets) {
        if (ConfigFile_t::Stat(path) == known) continue;
        // A batch of another process is read once it is complete (or finished for a writer that died).
        RollForwardIfNeeded(path.substr(0, path.rfind('/')));
        std::vector<std::shared_ptr<Sink_t>> due;
        {
            std::lock_guard order(detect_);
            {
                std::lock_guard lock(mutex_);
                if (stop_) return;
            }
            AttrMap_t attrs;
            ConfigFile_t::Stamp_t stamp;
            try {
                ConfigFile_t::Read(path, attrs, stamp);
            } catch (const KaPaxIo::IOException_t&) {
                continue;  // keep the last known state until the file is readable again
            }
            std::lock_guard lock(mutex_);
            auto it = states_.find(path);
            if (it == states_.end() || it->second.slots.empty() || it->second.stamp == stamp) continue;
            NsState_t& st = it->second;
            ApplyOverlay(attrs, st.overlay);
            NoticeLocked(st, std::move(attrs), stamp, due);
        }
        Deliver(due);
    }
}

void ConfigStore_t::SyncWatches(std::map<std::string, int>& watches) {
    std::set<std::string> dirs;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [path, st] : states_)
            if (!st.slots.empty()) dirs.insert(st.groupDir);
    }
    for (auto it = watches.begin(); it != watches.end();) {
        if (dirs.contains(it->first)) {
            ++it;
        } else {
            ::inotify_rm_watch(inotifyFd_.Get(), it->second);
            it = watches.erase(it);
        }
    }
    for (const auto& dir : dirs) {
        if (watches.contains(dir)) continue;
        // A directory that does not exist yet is covered by the periodic stat check.
        int wd = ::inotify_add_watch(inotifyFd_.Get(), dir.c_str(),
                                     IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_ATTRIB |
                                         IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
        if (wd >= 0) watches.emplace(dir, wd);
    }
}

void ConfigStore_t::RunWatcher() {
    // Named for itself: it would otherwise carry the name of whichever thread first asked for
    // the store (a dispatcher's, say) and be counted among that one's threads.
    ::pthread_setname_np(::pthread_self(), "ConfigWatcher");
    std::map<std::string, int> watches;
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (stop_) break;
        }
        try {
            if (inotifyFd_) SyncWatches(watches);
            CheckFiles();
        } catch (...) {
            // Out of memory and the like: try again on the next round rather than end the process.
        }

        pollfd fds[2];
        nfds_t n = 0;
        if (inotifyFd_) fds[n++] = pollfd{inotifyFd_.Get(), POLLIN, 0};
        if (wakeFd_) fds[n++] = pollfd{wakeFd_.Get(), POLLIN, 0};
        ::poll(fds, n, PollIntervalMs);
        alignas(inotify_event) char buf[4096];
        if (inotifyFd_) {
            for (;;) {
                ssize_t got = ::read(inotifyFd_.Get(), buf, sizeof buf);
                if (got <= 0) break;
                for (ssize_t off = 0; off < got;) {
                    auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
                    // A watched directory that went away must be watched again once it is back.
                    if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
                        auto it = std::find_if(watches.begin(), watches.end(),
                                               [&](const auto& w) { return w.second == ev->wd; });
                        if (it != watches.end()) {
                            if (!(ev->mask & IN_IGNORED)) ::inotify_rm_watch(inotifyFd_.Get(), ev->wd);
                            watches.erase(it);
                        }
                    }
                    off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                }
            }
        }
        if (wakeFd_) {
            uint64_t v;
            [[maybe_unused]] ssize_t r = ::read(wakeFd_.Get(), &v, sizeof v);
        }
    }
    for (const auto& [dir, wd] : watches) ::inotify_rm_watch(inotifyFd_.Get(), wd);
    std::lock_guard lock(mutex_);
    watcherExited_ = true;
    exitedCv_.notify_all();
}

void ConfigStore_t::Wake() {
    std::lock_guard lock(mutex_);
    WakeLocked();
}

void ConfigStore_t::WakeLocked() {
    if (wakeFd_) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t r = ::write(wakeFd_.Get(), &one, sizeof one);
    }
}

void ConfigStore_t::EnsureWatcher() {
    std::lock_guard lock(mutex_);
    if (exiting_) return;
    if (watcherRunning_ && watcherPid_ == ::getpid()) return;
    if (watcherRunning_) {
        // A forked child inherits the thread object but not the thread.
        watcher_.detach();
        watcherRunning_ = false;
    }
    // Without inotify or eventfd the watcher still works, by polling.
    inotifyFd_.Reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    wakeFd_.Reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    stop_ = false;
    watcherExited_ = false;
    watcher_ = std::thread(&ConfigStore_t::RunWatcher, this);
    watcherPid_ = ::getpid();
    watcherRunning_ = true;
    if (!atexitRegistered_) {
        atexitRegistered_ = true;
        std::atexit(&ConfigStore_t::StopAtExit);
    }
}

void ConfigStore_t::StopAtExit() {
    ConfigStore_t& store = Instance();
    {
        std::lock_guard lock(store.mutex_);
        store.exiting_ = true;
    }
    store.StopWatcher();
}

void ConfigStore_t::StopWatcher() {
    std::unique_lock lock(mutex_);
    if (!watcherRunning_ || watcherPid_ != ::getpid()) return;
    stop_ = true;
    if (watcher_.get_id() == std::this_thread::get_id()) return;  // exit called from a handler
    WakeLocked();
    // A handler blocked forever would keep the watcher from ending; then it is left running.
    if (!exitedCv_.wait_for(lock, std::chrono::milliseconds(WatcherStopWaitMs), [this] { return watcherExited_; }))
        return;
    watcher_.join();
    watcherRunning_ = false;
    inotifyFd_.Reset();
    wakeFd_.Reset();
}

}  // namespace KaPaxConfig
