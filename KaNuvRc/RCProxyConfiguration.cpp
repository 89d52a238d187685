/*
 * Holds one server's reverse administration channel settings, read through three levels of
 * configuration, and reports whether the last load changed anything. The constructor sets defaults
 * and loads once, tracing any failure; ConfigUpdate reloads and returns true on a change. mutex_
 * serialises loads, while textMutex_ guards the text members, so GetChannelList and GetOwnHost can
 * be read during a load. The channel list joins the inline RC_CHANNELS text with the entries of a
 * channel file under the configuration directory, which is re-parsed only when its name changes or
 * its modification time moves forward. A registered SettingsOwner lets the HTTP layer create,
 * update and delete these objects.
 */
#include "KaNuvRc/RCProxyConfiguration.h"
#include "KaPaxNet/Socket_t.h"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <string>
#include <string_view>
#include "KaNuvCore/Messages.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/common/HttpExtensionConfig.h"
#include "KaNuvHttp/common/ServerLog.h"
#include "KaNuvHttp/server/RcSettingsOwner.h"
#include "KaPaxConfig/ConfigNamespace_t.h"
#include "KaPaxIo/FileDescriptor_t.h"
#include "KaPaxMsg/CreateMessage_t.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxMsg/MessageList_t.h"
#include "KaPaxNet/InetAddress_t.h"
#include "KaPaxRuntime/App_t.h"
#include "KaPaxRuntime/Dir_t.h"
#include "KaPaxStr/Utf.h"
#include "KaPaxThread/MutexLock_t.h"

namespace KaNuvRc {

namespace {

using KaNuvCore::Messages;
using KaPaxConfig::Configuration_t;
using KaPaxStr::String_t;

// Warn fills %1 and %2 with the rejected numbers in the order it is given them.
constexpr const char* MaxWorkerWarning =
    "Invalid RC_MAX_WORKER_THREADS. Ignoring config RC_MAX_WORKER_THREADS (%1) setting.\n";
constexpr const char* MinWorkerWarning =
    "Invalid RC_MIN_WORKER_THREADS. Ignoring config RC_MIX_WORKER_THREADS (%1) setting.\n";
constexpr const char* WorkerBoundsWarning =
    "Invalid RC_MAX_WORKER_THREADS and RC_MIN_WORKER_THREADS values. RC_MIN_WORKER_THREADS (%1) is greater than "
    "RC_MAX_WORKER_THREADS (%2). Ignoring config settings.\n";

// The server's configuration, its extension namespace and "nuv.http": a key's value is the first
// that is set and not empty, else what "nuv.http" answers.
class Levels {
public:
    // A non-empty HARG_ID in the given configuration replaces the resource group for both the
    // extension and the "nuv.http" levels.
    explicit Levels(const Configuration_t& given) : given_(given) {
        String_t group = KaPaxRuntime::App_t::GetKAResourceGroup();
        const String_t harg = given.GetValue("HARG_ID");
        if (!harg.IsNull() && !harg.IsEmpty()) group = harg;
        extension_ = KaNuvHttp::HttpExtensionConfig::Open(group);
        base_ = KaPaxConfig::ConfigNamespace_t(String_t("nuv.http"), group).Open();
    }

    String_t Text(const char* key) const {
        // A value that is set but empty falls through to the next level. For example,
        // RETRY_INTERVAL "" in the given level and "30" in the extension level yields "30".
        for (const Configuration_t* c : {&given_, &extension_}) {
            if (c->IsNull()) continue;
            const String_t v = c->GetValue(key);
            if (!v.IsNull() && !v.IsEmpty()) return v;
        }
        // This can be null when "nuv.http" could not be opened or does not set the key.
        return base_.IsNull() ? String_t::MakeNull() : base_.GetValue(key);
    }
    // Unset (or empty): the default.
    int Int(const char* key, int defaultValue) const {
        const String_t v = Text(key);
        return v.IsNull() || v.IsEmpty() ? defaultValue : v.ToInt();
    }
    String_t Upper(const char* key) const {
        const String_t v = Text(key);
        // Upper-casing makes the later "TRUE" and "FALSE" comparisons case-insensitive.
        return v.IsNull() ? String_t() : v.ToUpper();
    }
    // Empty when unset.
    String_t Plain(const char* key) const {
        const String_t v = Text(key);
        return v.IsNull() ? String_t() : v;
    }

private:
    // This is only a reference, so a Levels must not outlive the configuration it was built from;
    // LoadConfigLocked keeps it local.
    const Configuration_t& given_;
    Configuration_t extension_{nullptr};
    Configuration_t base_{nullptr};
};

// A plain warning for the operator (no catalog number): logged, and a failing log only traced.
void Warn(const char* text, std::initializer_list<int> numbers) {
    // Only std::exception is caught here.
    try {
        KaPaxMsg::CreateWarn_t warning(text);
        for (const int n : numbers) warning << n;
        KaNuvHttp::ServerLog::Log(KaPaxMsg::MessageList_t(warning));
    } catch (const std::exception& e) {
        NUV_TRACE(GetRcTracer, 1, "RCProxyConfiguration: the warning could not be logged: " << e.what());
    }
}

// The flag changes only on "TRUE" and "FALSE"; any other value leaves it.
bool UpdateFlag(std::atomic<bool>& flag, const String_t& upper) {
    // The function returns true only when the flag actually flips, so changed_ is set only on a
    // real change. With the flag already true, "TRUE" returns false.
    if (!flag && upper == "TRUE") {
        flag = true;
        return true;
    }
    if (flag && upper == "FALSE") {
        flag = false;
        return true;
    }
    return false;
}

// What a channel file gives: its entries, and whether a read error or bytes that are no text cut
// it short.
struct ParsedFile {
    String_t entries;
    bool corrupted = false;
};

// Trimmed lines that are neither empty nor start with '#' are joined, each followed by ';'. For
// example, "a\n#x\n  b \n" gives "a;b;". Over-long lines are skipped without marking the file. The
// first line that is not well-formed UTF-8 stops parsing with corrupted set, keeping only the
// entries read before it.
ParsedFile ParseLines(std::string_view bytes) {
    ParsedFile parsed;
    std::string entries;
    size_t start = 0;
    while (start < bytes.size()) {
        size_t end = bytes.find('\n', start);
        if (end == std::string_view::npos) end = bytes.size();
        const std::string_view raw = bytes.substr(start, end - start);
        start = end + 1;
        if (raw.size() > static_cast<size_t>(RCProxyConfiguration::MaxChannelLineBytes)) {
            NUV_TRACE(GetRcTracer, 1, "RCProxyConfiguration: a line of " << raw.size() << " bytes skipped");
            continue;
        }
        if (KaPaxStr::WellFormedUtf8Length(raw.data(), raw.size()) != raw.size()) {
            parsed.corrupted = true;
            break;
        }
        const String_t line = String_t(raw).Trim();
        if (line.IsEmpty() || line[0] == '#') continue;
        entries += line.Std();
        entries += ';';
    }
    parsed.entries = String_t(std::move(entries));
    return parsed;
}

}  // namespace

// A failing load is only traced: the object keeps the defaults, plus whatever the load had set
// before it threw.
RCProxyConfiguration::RCProxyConfiguration(Configuration_t config) {
    SetDefaults();
    try {
        LoadConfig(config);
    } catch (const KaPaxMsg::Exception_t& e) {
        NUV_TRACE(GetRcTracer, 1, "RCProxyConfiguration::Error creating proxy configuration object:" << e);
    } catch (const std::exception& e) {
        NUV_TRACE(GetRcTracer, 1, "RCProxyConfiguration::Error creating proxy configuration object:" << e.what());
    }
}

RCProxyConfiguration::~RCProxyConfiguration() = default;

// The text members are reset under textMutex_, so that readers of GetChannelList and GetOwnHost
// see consistent values.
void RCProxyConfiguration::SetDefaults() {
    maxReverseChannels_ = DefaultMaxReverseChannels;
    maxReconnectTries_ = DefaultMaxReconnectTries;
    retryIntervalS_ = DefaultRetryIntervalS;
    channelFileTime_ = 0;
    {
        KaPaxThread::MutexLock_t lock(textMutex_);
        inlineChannels_ = String_t();
        fileChannels_ = String_t();
        channelFileName_ = String_t();
        ownHost_ = KaPaxArray::CharArray_t();
    }
    changed_ = false;
    enabled_ = false;
    maxWorkerThreads_ = DefaultMaxWorkerThreads;
    minWorkerThreads_ = DefaultMinWorkerThreads;
    generateEventForFailedNodes_ = false;
    retryFailedConnection_ = false;
}

// Returns 1 when anything changed and 0 otherwise; ConfigUpdate turns this into a bool.
int RCProxyConfiguration::LoadConfig(const Configuration_t& config) {
    KaPaxThread::MutexLock_t lock(mutex_);
    return LoadConfigLocked(config);
}

bool RCProxyConfiguration::ConfigUpdate(const Configuration_t& config) { return LoadConfig(config) == 1; }

KaPaxArray::CharArray_t RCProxyConfiguration::GetOwnHost() const {
    KaPaxThread::MutexLock_t lock(textMutex_);
    return ownHost_;
}

// The inline and file parts are joined with a ';'. When both are empty this yields just ";", so
// readers must skip empty entries.
String_t RCProxyConfiguration::GetChannelList() const {
    KaPaxThread::MutexLock_t lock(textMutex_);
    return inlineChannels_ + ";" + fileChannels_;
}

// changed_ is cleared first, so it reflects this load only.
int RCProxyConfiguration::LoadConfigLocked(const Configuration_t& config) {
    NUV_TRACE(GetRcTracer, 9, "RCProxyConfiguration::LoadConfig()");
    const Levels levels(config);
    changed_ = false;

    const String_t bind = levels.Plain("SERVER_BIND_ADDR");
    // SERVER_BIND_ADDR wins when it is set; otherwise the local host name is used. The own host is
    // updated even when the channels are disabled.
    const KaPaxArray::CharArray_t ownHost =
        !bind.IsEmpty() ? bind.ToCharArray() : KaPaxNet::InetAddress_t::GetLocalHost().GetHostName().ToCharArray();
    {
        KaPaxThread::MutexLock_t lock(textMutex_);
        ownHost_ = ownHost;
    }

    // Disabled: both lists are cleared and the file time reset, and 1 is returned on every such
    // load, even if the channels were already off. The numeric settings keep their values.
    if (levels.Upper("ENABLE_REVERSE_ADMIN_CHANNELS") != "TRUE") {
        changed_ = true;
        enabled_ = false;
        KaPaxThread::MutexLock_t lock(textMutex_);
        inlineChannels_ = String_t();
        fileChannels_ = String_t();
        channelFileTime_ = 0;
        return 1;
    }
    // Turning the channels on counts as a change only when they were off before.
    if (!enabled_) {
        enabled_ = true;
        changed_ = true;
    }

    const int tries = levels.Int("MAX_RECONNECT_TRIES", DefaultMaxReconnectTries);
    if (tries != maxReconnectTries_) {
        // Any negative value is stored as -1.
        maxReconnectTries_ = tries >= 0 ? tries : -1;
        changed_ = true;
    }
    const int interval = levels.Int("RETRY_INTERVAL", DefaultRetryIntervalS);
    // A zero or negative interval is ignored and the previous value kept.
    if (interval != retryIntervalS_ && interval > 0) {
        retryIntervalS_ = interval;
        changed_ = true;
    }
    const int channels = levels.Int("MAX_REVERSE_CHANEELS", DefaultMaxReverseChannels);
    if (channels != maxReverseChannels_) {
        maxReverseChannels_ = channels;
        changed_ = true;
    }
    if (UpdateFlag(generateEventForFailedNodes_, levels.Upper("GENERATE_KAEVENT_FOR_FAILED_RC_NODES"))) changed_ = true;
    if (UpdateFlag(retryFailedConnection_, levels.Upper("RETRY_RC_FAILED_CONNECTION"))) changed_ = true;
    // A channel whose proxy vanished without a word (a firewall that dropped its mapping) is
    // noticed by these probes, not by the system's two hours; the channels are switched to
    // keep-alive when they open, so the values go to the sockets' process-wide probe setting.
    KaPaxNet::Socket_t::SetKeepAliveProbes(
        levels.Int("RC_KEEPALIVE_IDLE", KaPaxNet::Socket_t::DefaultKeepAliveIdleS),
        levels.Int("RC_KEEPALIVE_INTERVAL", KaPaxNet::Socket_t::DefaultKeepAliveIntervalS),
        levels.Int("RC_KEEPALIVE_COUNT", KaPaxNet::Socket_t::DefaultKeepAliveCount));

    // The worker bounds are accepted only as a valid pair. For example, max 2 with min 4 logs
    // WorkerBoundsWarning with 4 and 2, and both keep their previous values.
    const int maxWorkers = levels.Int("RC_MAX_WORKER_THREADS", DefaultMaxWorkerThreads);
    const int minWorkers = levels.Int("RC_MIN_WORKER_THREADS", DefaultMinWorkerThreads);
    if (maxWorkers <= 0) {
        Warn(MaxWorkerWarning, {maxWorkers});
    } else if (minWorkers < 0) {
        Warn(MinWorkerWarning, {minWorkers});
    } else if (maxWorkers < minWorkers) {
        Warn(WorkerBoundsWarning, {minWorkers, maxWorkers});
    } else {
        if (maxWorkers != maxWorkerThreads_) {
            maxWorkerThreads_ = maxWorkers;
            changed_ = true;
        }
        if (minWorkers != minWorkerThreads_) {
            minWorkerThreads_ = minWorkers;
            changed_ = true;
        }
    }

    // listChanged records a new inline text or a new file name, even when the file's entries turn
    // out the same.
    bool listChanged = false;
    const String_t inlineChannels = levels.Plain("RC_CHANNELS");
    String_t storedFileName;
    {
        KaPaxThread::MutexLock_t lock(textMutex_);
        if (inlineChannels != inlineChannels_) {
            inlineChannels_ = inlineChannels;
            listChanged = true;
        }
        storedFileName = channelFileName_;
    }
    const String_t fileName = levels.Plain("RC_CHANNELS_CFG_FILES");
    // Zeroing the time forces ReadChannelFile to parse a newly named file, even if its
    // modification time is no newer than the old file's.
    if (fileName != storedFileName) {
        channelFileTime_ = 0;
        listChanged = true;
    }
    String_t fileChannels;
    if (!fileName.IsEmpty()) {
        fileChannels = ReadChannelFile(fileName);
    } else {
        KaPaxThread::MutexLock_t lock(textMutex_);
        // With no file name the stored name is forgotten, so naming the same file again later
        // counts as a new name.
        channelFileName_ = String_t();
    }

    {
        KaPaxThread::MutexLock_t lock(textMutex_);
        // New file entries make the load return 1 at once.
        if (fileChannels != fileChannels_) {
            fileChannels_ = fileChannels;
            changed_ = true;
            return 1;
        }
    }
    if (listChanged) changed_ = true;
    return changed_ ? 1 : 0;
}

// The file is looked up as the configuration directory, then ChannelFileComponent, then name. A
// missing file or directory gives an empty list without any log. Other failures (open errors, a
// non-regular file, an oversized file) are traced, logged as unreadable, and give an empty list.
String_t RCProxyConfiguration::ReadChannelFile(const String_t& name) {
    try {
        const String_t path = KaPaxRuntime::Dir_t::Path(KaPaxRuntime::Dir_t::Conf, ChannelFileComponent) + "/" + name;
        // Without O_NONBLOCK a FIFO in the file's place would hold the load until a writer came.
        KaPaxIo::FileDescriptor_t fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        if (!fd) {
            if (errno == ENOENT || errno == ENOTDIR) return String_t();
            throw KaPaxMsg::Exception_t(KaPaxMsg::Error_t(String_t("cannot open ") + path));
        }
        struct stat info {};
        // Directories, FIFOs and devices are rejected here, before anything is read.
        if (::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode))
            throw KaPaxMsg::Exception_t(KaPaxMsg::Error_t(path + " is not a regular file"));
        // The size is checked before reading; ParseChannelFile enforces the same bound again while
        // it reads.
        if (info.st_size > MaxChannelFileBytes)
            throw KaPaxMsg::Exception_t(KaPaxMsg::Error_t(path + " is larger than a channel file can be"));

        String_t storedName;
        {
            KaPaxThread::MutexLock_t lock(textMutex_);
            storedName = channelFileName_;
        }
        if (name == storedName) {
            // For the same file, a modification time that is not strictly newer returns the stored
            // entries without reading.
            if (!(difftime(info.st_mtime, channelFileTime_) > 0)) {
                KaPaxThread::MutexLock_t lock(textMutex_);
                return fileChannels_;
            }
            // The time is stored before parsing, so a file that then fails to parse is not read
            // again until it changes.
            channelFileTime_ = info.st_mtime;
        } else {
            KaPaxThread::MutexLock_t lock(textMutex_);
            channelFileName_ = name;
            channelFileTime_ = info.st_mtime;
        }
        return ParseChannelFile(fd.Get(), path);
    } catch (const KaPaxMsg::Exception_t& e) {
        NUV_TRACE(GetRcTracer, 1, "RCProxyConfiguration::ReadChannelFile(): " << e);
    } catch (const std::exception& e) {
        NUV_TRACE(GetRcTracer, 1, "RCProxyConfiguration::ReadChannelFile(): " << e.what());
    }
    // Only the failures caught above reach this point.
    KaNuvHttp::ServerLog::WriteAndPrint(Messages::Error(Messages::RcChannelFileUnreadable) << name);
    return String_t();
}

// The file is read to its end in 8 KiB chunks, and a read interrupted by a signal is retried.
// Whatever was read is parsed even after a failure, but then only up to its last complete line.
String_t RCProxyConfiguration::ParseChannelFile(int fd, const String_t& path) {
    std::string bytes;
    bool readFailed = false;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            readFailed = true;
            break;
        }
        // A read that would pass MaxChannelFileBytes ends the reading, and that chunk is dropped
        // whole.
        if (bytes.size() + static_cast<size_t>(n) > static_cast<size_t>(MaxChannelFileBytes)) {
            // It grew past the bound while being read: what fits is kept, the rest is no list.
            readFailed = true;
            break;
        }
        bytes.append(buffer, static_cast<size_t>(n));
    }
    // A line the read cut off may be incomplete: only whole lines count after a failure.
    if (readFailed) bytes.erase(bytes.rfind('\n') == std::string::npos ? 0 : bytes.rfind('\n') + 1);
    ParsedFile parsed = ParseLines(bytes);
    // A partial list is still returned, and the corruption is logged.
    if (readFailed || parsed.corrupted) {
        NUV_TRACE(GetRcTracer, 1, "RCProxyConfiguration: " << path.c_str() << " could not be read to its end");
        KaNuvHttp::ServerLog::WriteAndPrint(Messages::Error(Messages::RcChannelFileCorrupted));
    }
    return parsed.entries;
}

namespace RCProxyConfiguration_LNS {

// A server of the HTTP layer makes, reloads and frees its settings through this.
class SettingsOwner final : public KaNuvHttp::RcSettingsOwner {
public:
    // The HTTP layer creates, reloads and frees its settings only through these three calls.
    RCProxyConfiguration* New(const Configuration_t& configuration) const override {
        return new RCProxyConfiguration(configuration);
    }
    bool Update(RCProxyConfiguration& settings, const Configuration_t& configuration) const override {
        return settings.ConfigUpdate(configuration);
    }
    void Delete(RCProxyConfiguration* settings) const noexcept override { delete settings; }
};

}  // namespace RCProxyConfiguration_LNS

namespace {

// A namespace-scope object, so it exists for as long as the library is loaded and can be
// registered by address.
const RCProxyConfiguration_LNS::SettingsOwner settingsOwner{};
// Registered while the library loads, before any server can exist.
[[maybe_unused]] const bool settingsOwnerRegistered = (KaNuvHttp::RcSettingsOwner::Register(&settingsOwner), true);

}  // namespace

}  // namespace KaNuvRc
