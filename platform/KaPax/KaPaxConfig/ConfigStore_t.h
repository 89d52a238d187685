// The process's view of the configuration database: reads and writes namespace files,
// keeps in-memory changes, and tells registered handlers about changes, including those
// made by other processes (seen by a watcher thread through inotify and a stat poll).
// Writers of a resource group take its lock file; a batch over several namespace files goes
// through an intent journal (ConfigJournal_t), so it lands whole even when the writer dies.
#pragma once
#include <condition_variable>
#include <deque>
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

    struct Notice_t {
        std::string group;
        std::string ns;
        AttrMap_t state;
        std::set<std::string> changed;
    };
    struct Slot_t;

    // The deliveries due to one handler object, whatever namespaces it is registered on. Changes
    // are queued in the order they were found (under detect_) and handed over by one thread at a
    // time, without any lock of the store held, so a handler may block or call Apply.
    struct Sink_t {
        explicit Sink_t(ConfigChangeHandler_i* h) : handler(h) {}
        ConfigChangeHandler_i* const handler;
        std::mutex mutex;
        std::condition_variable idle;
        std::deque<std::pair<std::shared_ptr<Slot_t>, std::shared_ptr<const Notice_t>>> queue;
        std::optional<std::thread::id> deliverer;  // the thread handing changes over, if any
        Slot_t* current = nullptr;                 // the registration whose change is being handed over
    };

    // One registration of a handler on a namespace; `active` is guarded by the sink's mutex.
    struct Slot_t {
        explicit Slot_t(std::shared_ptr<Sink_t> s) : sink(std::move(s)) {}
        const std::shared_ptr<Sink_t> sink;
        bool active = true;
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
    // Records a namespace's new state and queues the change for its handlers; holds mutex_.
    void NoticeLocked(NsState_t& st, AttrMap_t state, const ConfigFile_t::Stamp_t& stamp,
                      std::vector<std::shared_ptr<Sink_t>>& due);
    // Hands queued changes to their handlers, unless another thread is already doing so for a sink.
    static void Deliver(const std::vector<std::shared_ptr<Sink_t>>& due);
    // Finishes a multi-namespace write that a crashed process left half done.
    static void RollForwardIfNeeded(const std::string& groupDir);

    // Held from writing or reading a namespace file to queueing its change, so changes queue in the
    // order they happened; never held while a handler runs.
    std::mutex detect_;
    std::mutex mutex_;                         // guards states_, sinks_ and the watcher's control fields
    std::map<std::string, NsState_t> states_;  // by file path
    std::map<ConfigChangeHandler_i*, std::weak_ptr<Sink_t>> sinks_;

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
