#include "KaNuvHttp/CBPort.h"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include "KaNuvCore/Messages.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/AddressTable.h"
#include "KaNuvHttp/IPCache.h"
#include "KaNuvHttp/address/HostPortTable.h"
#include "KaNuvHttp/common/ServerLog.h"
#include "KaPaxConfig/ConfigNamespace_t.h"
#include "KaPaxIo/FileDescriptor_t.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxMsg/MessageList_t.h"
#include "KaPaxRuntime/App_t.h"
#include "KaPaxRuntime/Dir_t.h"

namespace KaNuvCb {

namespace kanuvcb_LNS {

// Drops the table when the broker ports or the own broker port change.
class ConfigChangeHandler : public KaPaxConfig::ConfigChangeHandler_i {
public:
    void Update(const KaPaxConfig::ChangedConfiguration_t& changed) override;
};

}  // namespace kanuvcb_LNS

namespace {

using KaNuvCore::Messages;
namespace HostPortTable = KaNuvHttp::HostPortTable;

const char* const DefaultPortText = "383";

// The process-wide state of the table. It is never freed: retry threads and the
// configuration store's watcher may still reach it while the process ends.
struct PortCache {
    // Lookups of hosts already answered share it; building the table and answering a new host
    // (matching may fill an entry's resolved parts) hold it alone.
    std::shared_mutex mutex;
    kanuvcb_LNS::ConfigChangeHandler handler;
    bool handlerRegistered = false;
    KaNuvHttp::AddressTable* table = nullptr;
    // The answers of the current table by host text: the port text and its number. They go
    // with the table; at most MaxCachedPortAnswers hosts are kept.
    struct Answer {
        std::string text;
        int number = 0;
    };
    std::map<std::string, Answer, std::less<>> answers;
    // The local broker port; it points into `texts`.
    const char* localPort = "";
    // Every local port text handed out by CBPort(). Nodes never move and are never
    // removed, so a caller reads its text after the lock whatever rebuilds meanwhile;
    // there are at most as many as there are port numbers.
    std::set<std::string, std::less<>> texts;
    // The ports file last processed, its time when last read and its processed text.
    std::string fileName;
    long long fileTime = 0;
    std::string fileText;
};

PortCache& Cache() {
    static PortCache* cache = new PortCache;
    return *cache;
}

// Reports a failure with the ports file to the operator: application log, trace and
// standard error.
void Report(const KaNuvCore::Messages::Entry& entry, const std::string& parameter = std::string()) {
    KaPaxMsg::CreateError_t message = Messages::Error(entry);
    if (!parameter.empty()) message << parameter;
    KaNuvHttp::ServerLog::WriteAndPrint(message);
}

std::string_view Trim(std::string_view line) {
    const char* const blanks = " \t\r\n\f\v";
    size_t first = line.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    size_t last = line.find_last_not_of(blanks);
    return line.substr(first, last - first + 1);
}

// The entries of an open ports file as one text, each line followed by ';'. The
// bytes are taken as they stand (ASCII or UTF-8 host names), without conversion.
std::string ReadPortsFile(int fd) {
    std::string result;
    std::string line;
    bool failed = false;
    bool lineTooLong = false;
    long long total = 0;
    auto endLine = [&] {
        std::string_view text = Trim(line);
        if (lineTooLong || text.find('\0') != std::string_view::npos) {
            failed = true;
        } else if (!text.empty() && text[0] != '#') {
            result.append(text);
            result += ';';
        }
        line.clear();
        lineTooLong = false;
    };
    char buffer[8192];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 || total + got > MaxPortsFileBytes) {
            // The lines read so far stand.
            failed = true;
            break;
        }
        if (got == 0) break;
        total += got;
        for (ssize_t i = 0; i < got; ++i) {
            if (buffer[i] == '\n') {
                endLine();
            } else if (line.size() < static_cast<size_t>(MaxPortsLineBytes)) {
                line += buffer[i];
            } else {
                lineTooLong = true;
            }
        }
    }
    if (!line.empty() || lineTooLong) endLine();
    if (failed) Report(Messages::PortsFileCorrupt);
    NUV_TRACE(GetCbTracer, 17, "Processed CB PORT Configuration data from file is:" << result.c_str());
    return result;
}

// The processed text of the ports file `value` names, read again only when its name or
// its time (by a whole second) changed.
std::string PortsFileText(PortCache& cache, const std::string& value) {
    try {
        const std::string fullPath = KaPaxRuntime::Dir_t::Path(KaPaxRuntime::Dir_t::Conf, "nuv").Std() + "/" + value;
        NUV_TRACE(GetCbTracer, 17, "Reading ports Configuration from file " << fullPath.c_str() << ".");
        KaPaxIo::FileDescriptor_t fd(::open(fullPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        struct stat info {};
        if (!fd && (errno == ENOENT || errno == ENOTDIR)) {
            Report(Messages::PortsFileMissing, value);
            return std::string();
        }
        if (!fd || ::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
            Report(Messages::PortsFileUnreadable, value);
            return std::string();
        }
        const long long time = static_cast<long long>(info.st_mtime);
        if (value == cache.fileName) {
            if (static_cast<long long>(std::difftime(static_cast<time_t>(time), static_cast<time_t>(cache.fileTime))) <=
                0) {
                NUV_TRACE(GetCbTracer, 17,
                          "CB Ports configuration file `" << value.c_str() << "` is not modified since last read");
                return cache.fileText;
            }
            NUV_TRACE(GetCbTracer, 17,
                      "CB Ports configuration file `" << value.c_str() << "` is modified. Processing it again.");
        } else {
            cache.fileName = value;
            NUV_TRACE(GetCbTracer, 17, "Processing CB Ports configuration file `" << fullPath.c_str() << "`.");
        }
        cache.fileTime = time;
        return ReadPortsFile(fd.Get());
    } catch (const KaPaxMsg::Exception_t&) {
        Report(Messages::PortsFileUnreadable, value);
        return std::string();
    }
}

void Build(PortCache& cache) {
    const KaPaxStr::String_t group = KaPaxRuntime::App_t::GetKAResourceGroup();
    KaPaxConfig::Configuration_t http = KaPaxConfig::ConfigNamespace_t(KaPaxStr::String_t("nuv.http"), group).Open();
    const std::string hostName = KaNuvHttp::IPCache::GetHostName().ToStdString();
    const std::string domain = HostPortTable::Domain(hostName, http);
    auto* table = new KaNuvHttp::AddressTable(domain.c_str());
    cache.table = table;
    cache.localPort = "";

    KaPaxConfig::Configuration_t ports =
        KaPaxConfig::ConfigNamespace_t(KaPaxStr::String_t("nuv.cb.ports"), group).Open();
    const std::string fileValue = ports.GetAttrValue("CB_PORTS_CFG_FILE").Std();
    if (!fileValue.empty()) {
        std::string text = PortsFileText(cache, fileValue);
        if (text != cache.fileText) cache.fileText = std::move(text);
        HostPortTable::AddEntries(*table, cache.fileText);
    } else {
        HostPortTable::AddEntries(*table, ports);
    }
    table->Sort();

    HostPortTable::AddOwnHost(*table, hostName, [&] {
        std::string port = KaPaxConfig::ConfigNamespace_t(KaPaxStr::String_t("nuv.cb"), group)
                               .Open()
                               .GetAttrValue("SERVER_PORT")
                               .Std();
        return port.empty() ? std::string(DefaultPortText) : port;
    });
    table->Sort();

    std::string local = HostPortTable::PortOf(*table, "localhost");
    if (local.empty()) local = DefaultPortText;
    cache.localPort = cache.texts.insert(std::move(local)).first->c_str();
}

// The port text of `host`, the table built first when there is none. Called under the lock, held alone.
std::string Lookup(PortCache& cache, const char* host) {
    if (!cache.handlerRegistered) {
        const KaPaxStr::String_t group = KaPaxRuntime::App_t::GetKAResourceGroup();
        KaPaxConfig::ConfigNamespace_t(KaPaxStr::String_t("nuv.cb.ports"), group).Register(&cache.handler);
        KaPaxConfig::ConfigNamespace_t(KaPaxStr::String_t("nuv.cb"), group).Register(&cache.handler);
        cache.handlerRegistered = true;
    }
    if (!cache.table) {
        try {
            Build(cache);
        } catch (...) {
            // A failed build leaves no half table behind; the next lookup tries again.
            delete cache.table;
            cache.table = nullptr;
            throw;
        }
    }
    std::string port = HostPortTable::PortOf(*cache.table, host);
    return port.empty() ? std::string(DefaultPortText) : port;
}

}  // namespace

void kanuvcb_LNS::ConfigChangeHandler::Update(const KaPaxConfig::ChangedConfiguration_t& changed) {
    if (!KaNuvHttp::HostPortTable::IsStale(changed, "nuv.cb")) return;
    NUV_TRACE(GetCbTracer, 17, "ConfigChangeHandler: Clearing the CB Port cache.");
    CBClearPortCache();
}

namespace {

// The answer for `host` from the current table: under the shared lock when the host was
// answered before (every request to a URI without a port asks again), else under the lock alone.
template <class Use>
auto Answered(const char* host, Use use) {
    PortCache& cache = Cache();
    const std::string_view key = host ? host : "";
    {
        std::shared_lock<std::shared_mutex> lock(cache.mutex);
        if (cache.table) {
            auto found = cache.answers.find(key);
            if (found != cache.answers.end()) return use(found->second);
        }
    }
    std::unique_lock<std::shared_mutex> lock(cache.mutex);
    PortCache::Answer answer;
    answer.text = Lookup(cache, host);
    answer.number = std::atoi(answer.text.c_str());
    if (cache.answers.size() < static_cast<size_t>(MaxCachedPortAnswers))
        return use(cache.answers.emplace(std::string(key), std::move(answer)).first->second);
    return use(answer);
}

}  // namespace

const KaPaxArray::CharArray_t CBPort(const char* host) {
    return Answered(host, [](const PortCache::Answer& a) { return KaPaxArray::CharArray_t(a.text); });
}

int CBPortNumber(const char* host) {
    return Answered(host, [](const PortCache::Answer& a) { return a.number; });
}

const char* CBPort() {
    PortCache& cache = Cache();
    {
        std::shared_lock<std::shared_mutex> lock(cache.mutex);
        if (cache.table) return cache.localPort;
    }
    std::unique_lock<std::shared_mutex> lock(cache.mutex);
    Lookup(cache, "localhost");
    return cache.localPort;
}

int CBPortNumber() { return std::atoi(CBPort()); }

void CBClearPortCache() {
    PortCache& cache = Cache();
    std::unique_lock<std::shared_mutex> lock(cache.mutex);
    delete cache.table;
    cache.table = nullptr;
    cache.answers.clear();
}

}  // namespace KaNuvCb
