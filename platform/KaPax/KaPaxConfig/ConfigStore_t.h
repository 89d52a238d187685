// The process's view of the configuration database: reads and writes namespace files,
// keeps in-memory changes, and tells registered handlers about changes, including those
// made by other processes (seen by a watcher thread through inotify and a stat poll).
#pragma once
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include <sys/types.h>
#include "KaPaxConfig/ConfigChangeHandler_i.h"
#include "KaPaxConfig/ConfigFile_t.h"
#include "KaPaxConfig/Configuration_t.h"
#include "KaPaxIo/FileDescriptor_t.h"

namespace KaPaxConfig {

class ConfigStore_t {
public:
    // The watcher looks at the files at least this often, also without inotify.
    static constexpr int PollIntervalMs = 500;
    // A write waits this long for the group lock of another writer, then throws IOException_t.
    static constexpr int LockWaitMs = 10000;
    // StopWatcher waits this long for the watcher thread, then leaves it running.
    static constexpr int WatcherStopWaitMs = 3000;

    // namespace -> key -> new value (nullopt: remove)
    using Changes_t = std::map<std::string, std::map<std::string, std::optional<std::string>>, std::less<>>;
    static constexpr size_t MaxNamespaces = 10000;

    // The one store of the process. It is never destroyed, so handlers may unregister
    // from destructors of static objects; its watcher thread is stopped at exit.
    static ConfigStore_t& Instance();

    Configuration_t Open(const std::string& group, const std::string& ns);
    void Register(const std::string& group, const std::string& ns, ConfigChangeHandler_i* handler);
    void Unregister(const std::string& group, const std::string& ns, ConfigChangeHandler_i* handler);
    void Apply(const std::string& group, const Changes_t& changes, bool persist);

    // Stops the watcher thread (waits for it at most a few seconds); it starts again with the next Register.
    void StopWatcher();

private:
    using Overlay_t = std::map<std::string, std::optional<std::string>, std::less<>>;

    // One registration of a handler on a namespace. `running` lists the threads inside the
    // handler's Update, so Unregister can wait for them.
    struct Slot_t {
        explicit Slot_t(ConfigChangeHandler_i* h) : handler(h) {}
        ConfigChangeHandler_i* const handler;
        std::mutex mutex;
        std::condition_variable idle;
        bool active = true;
        std::vector<std::thread::id> running;
    };

    struct NsState_t {
        std::string group;
        std::string ns;
        std::string groupDir;
        Overlay_t overlay;  // changes of Apply(false)
        std::vector<std::shared_ptr<Slot_t>> slots;
        AttrMap_t last;               // the state the handlers know
        ConfigFile_t::Stamp_t stamp;  // of the file `last` was read from
    };

    struct Notice_t {
        std::vector<std::shared_ptr<Slot_t>> slots;
        std::string group;
        std::string ns;
        AttrMap_t state;
        std::set<std::string> changed;
    };

    struct FileResult_t {
        std::string ns;
        std::string path;
        AttrMap_t attrs;
        ConfigFile_t::Stamp_t stamp;
    };

    ConfigStore_t() = default;

    static void StopAtExit();
    void EnsureWatcher();
    void Wake();
    void WakeLocked();
    void RunWatcher();
    void SyncWatches(std::map<std::string, int>& watches);
    void CheckFiles();
    std::vector<FileResult_t> WriteFiles(const std::string& dbDir, const std::string& group, const Changes_t& changes);
    NsState_t& StateLocked(const std::string& path, const std::string& group, const std::string& ns);
    void Deliver(const std::vector<Notice_t>& notices);

    std::mutex mutex_;               // guards states_ and the watcher's control fields
    std::recursive_mutex delivery_;  // orders change detection with delivery, so handlers see changes in order
    std::map<std::string, NsState_t> states_;  // by file path

    std::thread watcher_;
    pid_t watcherPid_ = 0;
    bool watcherRunning_ = false;
    bool watcherExited_ = false;
    bool stop_ = false;
    bool exiting_ = false;
    bool atexitRegistered_ = false;
    std::condition_variable exitedCv_;
    // Replaced only while no watcher thread runs (before it starts, after it is joined).
    KaPaxIo::FileDescriptor_t inotifyFd_;
    KaPaxIo::FileDescriptor_t wakeFd_;
};

}  // namespace KaPaxConfig
