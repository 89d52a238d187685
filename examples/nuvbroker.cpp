// nuvbroker: a stand-in communication broker for this host, over KaNuvHttp::Dispatcher in CB
// mode (the request line only is read before the handler, the URI left as it came).
//   nuvbroker [--port P] [--tls CERT KEY [--cacert CA]] [--log FILE] [--protocol WORD]
//             [--fail-register N:STATUS] [--set NAMESPACE:KEY=VALUE]...
// Answers "Register" and "DeRegister" (a registration file of its own user in the product's
// temporary directory, checked against its checksum), "Locate" and "Ping", and relays every other
// request for a registered path to the server that registered it (a thread per connection, and a
// bounded number of relays waiting per server), keeping its registrations across a restart. Prints
// "nuvbroker listening on <port>" once serving; SIGINT or SIGTERM stops it.
// Exit status: 0 after a clean stop, 2 for a bad command line or a server that cannot start.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "ExampleOptions.h"
#include "KaNuvCb/CBPort.h"
#include "KaNuvHttp/AuthorizationException.h"
#include "KaNuvHttp/Dispatcher.h"
#include "KaNuvHttp/DispatcherImpl.h"
#include "KaNuvHttp/Encode.h"
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvHttp/HttpInputRequest.h"
#include "KaNuvHttp/HttpInputRequestImpl.h"
#include "KaNuvHttp/HttpInputResponse.h"
#include "KaNuvHttp/HttpOutputRequest.h"
#include "KaNuvHttp/HttpOutputResponse.h"
#include "KaNuvHttp/HttpOutputResponseImpl.h"
#include "KaNuvHttp/HttpServer.h"
#include "KaNuvHttp/HttpServerImpl.h"
#include "KaNuvHttp/URIHandler.h"
#include "KaPaxConfig/ConfigUpdate_t.h"
#include "KaPaxConfig/Configuration_t.h"
#include "KaPaxIo/FileDescriptor_t.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxRuntime/Dir_t.h"

namespace {

const char* const Usage =
    "usage: nuvbroker [--port P] [--tls CERT KEY [--cacert CA]] [--log FILE] [--protocol WORD]\n"
    "                 [--fail-register N:STATUS] [--set NAMESPACE:KEY=VALUE]...\n"
    "A stand-in communication broker on 127.0.0.1:P (default: this host's broker port).\n"
    "  Register, DeRegister  a registration file of this user in <root>/tmp/nuv (or <root>/tmp),\n"
    "                        at most 64 KiB, whose checksum holds: 200, else 400\n"
    "  Locate                the longest registered path that is the asked one or a whole-segment\n"
    "                        prefix of it: 200 with Protocol=, Port=, BindAddress=; else 404\n"
    "  Ping                  its own ping page, or a registered server's ping page\n"
    "  any other method      relayed over HTTP to the server registered for the path (404 when\n"
    "                        none is, 503 when it does not answer, or at once when 8 relays wait\n"
    "                        for that server already, or 64 in all)\n"
    "The registrations are kept in <root>/data/nuvbroker and taken back at start when the kept\n"
    "copy of their registration file is still this user's and its checksum still holds.\n"
    "--tls serves HTTPS only, with the PEM certificate and key (--cacert: see nuvserve).\n"
    "--log FILE appends a JSON line per request (bytes above 0x7f as \\u00XX).\n"
    "--protocol WORD answers Locate with Protocol=WORD whatever was registered.\n"
    "--fail-register N:STATUS answers the first N Registers with STATUS.\n"
    "--set NAMESPACE:KEY=VALUE sets a configuration value in this process first.\n"
    "SIGINT or SIGTERM stops it (exit 0); exit 2 for a bad command line or a failure.\n";

// Bounds what one request can make the broker read or hold.
constexpr int MaxRegistrationFileBytes = 64 * 1024;
constexpr int MaxRegistrationBodyBytes = 8 * 1024;
constexpr size_t MaxRegistryEntries = 4096;
// The registry kept for a restart: a line (checksum, blank, file name from a bounded body) per entry.
constexpr long MaxStateFileBytes = static_cast<long>(MaxRegistryEntries) * (MaxRegistrationBodyBytes + 34);
// Bytes of an unwanted request body read away before the connection is closed instead.
constexpr int MaxDiscardBytes = 64 * 1024;
constexpr int RelayBufferBytes = 64 * 1024;
// A relayed server that does not connect or answer within these counts as not answering (503).
constexpr int RelayConnectTimeoutS = 5;
constexpr int RelayResponseTimeoutS = 60;
// Relays waiting at once for one registered server (its bind address and port), and in all; past
// either, a request to relay is answered 503 at once.
constexpr int MaxRelaysPerServer = 8;
constexpr int MaxRelays = 64;
const char* const PingPath = "/Brantholm/Kavelin/NUV/ping/";

struct Settings {
    std::string port;
    std::string certFile, keyFile, caFile, logFile, protocol;
    int failRegisters = 0;
    int failStatus = 0;
    bool help = false;
};

bool ParseNumber(const std::string& text, long low, long high, long& out) {
    return ExampleOptions::Number(text, low, high, out);
}

bool Parse(int argc, char** argv, Settings& s, KaPaxConfig::ConfigUpdate_t& sets, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](std::string& out) { return ExampleOptions::Value(argc, argv, i, out, error); };
        std::string v;
        long n = 0;
        if (a == "--help" || a == "-h") {
            s.help = true;
            return true;
        } else if (a == "--port") {
            if (!value(s.port) || !ExampleOptions::Port(s.port, error)) return false;
        } else if (a == "--tls") {
            if (!value(s.certFile) || !value(s.keyFile)) return false;
        } else if (a == "--cacert") {
            if (!value(s.caFile)) return false;
        } else if (a == "--log") {
            if (!value(s.logFile)) return false;
        } else if (a == "--protocol") {
            if (!value(s.protocol)) return false;
            if (s.protocol.find_first_of("\r\n") != std::string::npos) {
                error = "--protocol takes one word";
                return false;
            }
        } else if (a == "--fail-register") {
            if (!value(v)) return false;
            const size_t colon = v.find(':');
            long status = 0;
            if (colon == std::string::npos || !ParseNumber(v.substr(0, colon), 0, 1000000, n) ||
                !ParseNumber(v.substr(colon + 1), 100, 999, status)) {
                error = "--fail-register takes N:STATUS (STATUS from 100 to 999)";
                return false;
            }
            s.failRegisters = static_cast<int>(n);
            s.failStatus = static_cast<int>(status);
        } else if (a == "--set") {
            if (!value(v) || !ExampleOptions::AddSetting(v, sets, error)) return false;
        } else {
            error = "unknown argument " + a;
            return false;
        }
    }
    return ExampleOptions::TlsFiles(s.certFile, s.keyFile, s.caFile, error);
}

long long NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A JSON string: quotes, backslashes and control bytes escaped, and every byte above 0x7f as
// \u00XX, so that a reader gets the bytes back by encoding the text as Latin-1.
std::string Json(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte > 0x7e) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// One JSON object per line, appended with one write so that lines never mix.
class Log {
public:
    bool Open(const std::string& name) {
        fd_ = KaPaxIo::FileDescriptor_t(::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
        return fd_.IsOpen();
    }
    // `fields`: further members, each ",\"name\":value".
    void Write(const std::string& method, const std::string& path, int status, const std::string& fields) {
        if (!fd_.IsOpen()) return;
        const std::string line = "{\"ms\":" + std::to_string(NowMs()) + ",\"method\":" + Json(method) +
                                 ",\"path\":" + Json(path) + ",\"status\":" + std::to_string(status) + fields + "}\n";
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t done = 0; done < line.size();) {
            const ssize_t n = ::write(fd_.Get(), line.data() + done, line.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            done += static_cast<size_t>(n);
        }
    }

private:
    std::mutex mutex_;
    KaPaxIo::FileDescriptor_t fd_;
};

struct Entry {
    std::string protocol;
    int port = 0;
    std::string bindAddress;
    int authenticate = 0;
    // The registration file it was accepted from, and its checksum: a restarted broker checks
    // its copy of that file again.
    std::string file;
    std::string checksum;
};

// A registered path as a key: a leading '/', no final '/' (the root is the empty key).
std::string Key(std::string_view path) {
    std::string key = path.starts_with('/') ? std::string(path) : "/" + std::string(path);
    while (!key.empty() && key.back() == '/') key.pop_back();
    return key;
}

// The registrations, by key.
class Registry {
public:
    bool Put(const std::string& path, const Entry& entry) {
        std::lock_guard<std::mutex> lock(mutex_);
        const std::string key = Key(path);
        if (entries_.size() >= MaxRegistryEntries && !entries_.contains(key)) return false;
        entries_[key] = entry;
        return true;
    }
    // Removes the entry of the path only when it has that protocol and port.
    void Remove(const std::string& path, const std::string& protocol, int port) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = entries_.find(Key(path));
        if (it != entries_.end() && it->second.protocol == protocol && it->second.port == port) entries_.erase(it);
    }
    // The entry of the longest registered path that equals `path` or is a whole-segment prefix of it.
    bool Find(std::string_view path, Entry& found) const {
        std::string key = Key(path);
        std::lock_guard<std::mutex> lock(mutex_);
        for (;;) {
            const auto it = entries_.find(key);
            if (it != entries_.end()) {
                found = it->second;
                return true;
            }
            if (key.empty()) return false;
            key.erase(key.rfind('/'));
        }
    }

    std::vector<Entry> Entries() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Entry> all;
        all.reserve(entries_.size());
        for (const auto& [key, entry] : entries_) all.push_back(entry);
        return all;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, Entry> entries_;
};

using Lines = std::vector<std::pair<std::string, std::string>>;

// What a registration file said, and whether it may be taken.
struct FileCheck {
    std::string verdict = "ok";
    unsigned mode = 0;
    Lines lines;
    bool Ok() const { return verdict == "ok"; }
};

// Splits "key=value" CR LF lines; false when the text is not made of such lines.
bool SplitLines(const std::string& text, Lines& lines) {
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find("\r\n", at);
        if (end == std::string::npos) return false;
        const std::string line = text.substr(at, end - at);
        const size_t equals = line.find('=');
        if (equals == std::string::npos || line.find_first_of("\r\n") != std::string::npos) return false;
        lines.emplace_back(line.substr(0, equals), line.substr(equals + 1));
        at = end + 2;
    }
    return true;
}

bool HasKeys(const Lines& lines, std::initializer_list<const char*> keys) {
    if (lines.size() != keys.size()) return false;
    size_t i = 0;
    for (const char* key : keys)
        if (lines[i++].first != key) return false;
    return true;
}

// Reads and checks the file a Register or DeRegister names: a regular file (not reached through a
// link) in the directory of the current client (<root>/tmp/nuv) or the older one (<root>/tmp), of
// this process's user, at most MaxRegistrationFileBytes, with the lines of its request, and a
// checksum that holds. `copy`, when given, is read in the file's place (the broker's own copy of
// it), checked as the file named `path` would be.
FileCheck CheckFile(const std::string& method, const std::string& path, const std::string& checksum,
                    const std::string& copy = std::string()) {
    FileCheck check;
    const std::string current = KaPaxRuntime::Dir_t::Path(KaPaxRuntime::Dir_t::Temp, "nuv").Std();
    const std::string older = KaPaxRuntime::Dir_t::Path(KaPaxRuntime::Dir_t::Temp, nullptr).Std();
    const size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? std::string() : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if ((directory != current && directory != older) || name.empty() || name == "." || name == "..") {
        check.verdict = "not in the registration directory";
        return check;
    }
    // Without blocking on a FIFO, and never through a link in the last step.
    const std::string& read = copy.empty() ? path : copy;
    KaPaxIo::FileDescriptor_t fd(::open(read.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.IsOpen()) {
        check.verdict = errno == ELOOP ? "a symbolic link" : std::string("cannot open: ") + std::strerror(errno);
        return check;
    }
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0) {
        check.verdict = "cannot stat";
        return check;
    }
    check.mode = info.st_mode & 07777;
    if (!S_ISREG(info.st_mode)) {
        check.verdict = "not a regular file";
        return check;
    }
    if (info.st_uid != ::geteuid()) {
        check.verdict = "owned by another user";
        return check;
    }
    if (info.st_size > MaxRegistrationFileBytes) {
        check.verdict = "larger than " + std::to_string(MaxRegistrationFileBytes) + " bytes";
        return check;
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            check.verdict = "cannot read";
            return check;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
        // The file may have grown since it was measured.
        if (text.size() > static_cast<size_t>(MaxRegistrationFileBytes)) {
            check.verdict = "larger than " + std::to_string(MaxRegistrationFileBytes) + " bytes";
            return check;
        }
    }
    if (!SplitLines(text, check.lines)) {
        check.verdict = "not key=value lines";
        return check;
    }
    const bool shape = method == "DeRegister" ? HasKeys(check.lines, {"BasePath", "Protocol", "Port"})
                       : directory == current
                           ? HasKeys(check.lines, {"BasePath", "Protocol", "Port", "BindAddress", "Authenticate"})
                           : HasKeys(check.lines, {"BasePath", "Protocol", "Port", "BindAddress"});
    long number = 0;
    if (!shape || !ParseNumber(check.lines[2].second, 0, 65535, number) ||
        (check.lines.size() == 5 && !ParseNumber(check.lines[4].second, 0, 2, number))) {
        check.verdict = "not the lines of a " + method;
        return check;
    }
    std::string summed = method + path;
    for (const auto& [key, value] : check.lines) summed += key + value;
    summed += path;
    if (KaNuvHttp::Encode::MD5Encode(summed.c_str()).ToStdString() != checksum) check.verdict = "checksum mismatch";
    return check;
}

bool IsChecksum(std::string_view text) {
    return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Writes `text` to `path` as a whole or not at all: a file of this user only (0600) beside it,
// synced, then renamed over it.
bool WriteAtomically(const std::string& path, const std::string& text) {
    const std::string temporary = path + ".new";
    ::unlink(temporary.c_str());
    KaPaxIo::FileDescriptor_t fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.IsOpen()) return false;
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd.Get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::unlink(temporary.c_str());
            return false;
        }
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd.Get()) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

// The registrations kept across a restart, in <root>/data/nuvbroker: the file "registry" lists one
// "<checksum> <registration file>" line per entry, and the file named by the checksum is the
// broker's copy of that registration file (the client deletes its own once it is answered). At
// start an entry is taken back only when its copy is still there, is a regular file of this user,
// and its lines and checksum still hold for the registration file it came from.
class State {
public:
    State() : dir_(KaPaxRuntime::Dir_t::Path(KaPaxRuntime::Dir_t::Data, "nuvbroker").Std()) {}

    const std::string& Dir() const { return dir_; }

    // Keeps a copy of an accepted registration file's lines.
    bool Keep(const Entry& entry, const Lines& lines) {
        if (!Prepare()) return false;
        std::string text;
        for (const auto& [key, value] : lines) text += key + "=" + value + "\r\n";
        return IsChecksum(entry.checksum) && WriteAtomically(dir_ + "/" + entry.checksum, text);
    }

    // Writes the registry anew from `entries`, then drops the copies it no longer names.
    bool Save(const std::vector<Entry>& entries) {
        if (!Prepare()) return false;
        std::string text;
        std::set<std::string> named;
        for (const Entry& entry : entries) {
            // A name that could break the line is served but not kept.
            if (!IsChecksum(entry.checksum) || entry.file.find_first_of("\r\n") != std::string::npos) continue;
            text += entry.checksum + " " + entry.file + "\n";
            named.insert(entry.checksum);
        }
        if (!WriteAtomically(dir_ + "/registry", text)) return false;
        std::error_code error;
        for (const auto& item : std::filesystem::directory_iterator(dir_, error)) {
            const std::string name = item.path().filename().string();
            if (IsChecksum(name) && !named.contains(name)) ::unlink(item.path().c_str());
        }
        return true;
    }

    // Takes back the entries whose copies still hold, each logged with its verdict as a
    // "Restore" of its registration file.
    void Load(Registry& registry, Log& log) {
        KaPaxIo::FileDescriptor_t fd(
            ::open((dir_ + "/registry").c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd.IsOpen()) return;
        struct stat info {};
        if (::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
            (info.st_mode & 077) != 0 || info.st_size > MaxStateFileBytes) {
            std::fprintf(stderr, "nuvbroker: %s/registry is not this user's own registry: not read\n", dir_.c_str());
            return;
        }
        std::string text;
        char buffer[4096];
        for (ssize_t n; text.size() <= static_cast<size_t>(MaxStateFileBytes);) {
            n = ::read(fd.Get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            text.append(buffer, static_cast<size_t>(n));
        }
        size_t taken = 0;
        for (size_t at = 0; at < text.size() && taken < MaxRegistryEntries;) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            const std::string line = text.substr(at, end - at);
            at = end + 1;
            const size_t space = line.find(' ');
            const std::string checksum = line.substr(0, space);
            const std::string file = space == std::string::npos ? std::string() : line.substr(space + 1);
            FileCheck check;
            if (!IsChecksum(checksum) || file.empty())
                check.verdict = "not a line of the registry";
            else
                check = CheckFile("Register", file, checksum, dir_ + "/" + checksum);
            if (check.Ok()) {
                const Lines& l = check.lines;
                const Entry entry{l[1].second, std::atoi(l[2].second.c_str()),
                                  l[3].second, l.size() == 5 ? std::atoi(l[4].second.c_str()) : 0,
                                  file,        checksum};
                if (registry.Put(l[0].second, entry))
                    ++taken;
                else
                    check.verdict = "registry full";
            }
            log.Write(
                "Restore", check.lines.empty() ? std::string() : check.lines[0].second, check.Ok() ? 200 : 400,
                ",\"file\":" + Json(file) + ",\"checksum\":" + Json(checksum) + ",\"verdict\":" + Json(check.verdict));
        }
    }

private:
    bool Prepare() {
        std::error_code error;
        std::filesystem::create_directories(dir_, error);
        ::chmod(dir_.c_str(), 0700);
        return std::filesystem::is_directory(dir_, error);
    }

    std::string dir_;
};

void Answer(KaNuvHttp::HttpInputRequest& request, const KaNuvHttp::HttpStatus& status, const std::string& body,
            bool closeConnection) {
    KaNuvHttp::HttpOutputResponse response = request.CreateResponse(status);
    response.SetHeader(KaNuvHttp::HttpHeaderKey(KaNuvHttp::HttpHeaderKeyTable::ContentType), "text/plain");
    if (closeConnection) response.SetConnectionClose();
    response.SetBodyLength(static_cast<int>(body.size()));
    if (!body.empty()) response.Write(body.data(), static_cast<int>(body.size()));
    response.Close();
}

// Reads the body up to `limit` bytes into `body`; false when it goes on past that.
bool ReadBody(KaNuvHttp::HttpInputRequest& request, int limit, std::string* body) {
    char buffer[4096];
    int total = 0;
    for (int n; (n = request.Read(buffer, sizeof buffer)) >= 0;) {
        total += n;
        if (total > limit) return false;
        if (body) body->append(buffer, static_cast<size_t>(n));
    }
    return true;
}

std::string LineOf(const std::string& text, const std::string& key) {
    const std::string prefix = key + "=";
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.starts_with(prefix)) return line.substr(prefix.size());
        at = end + 1;
    }
    return std::string();
}

bool SameName(const char* a, const char* b) { return ::strcasecmp(a, b) == 0; }

// Fields that belong to one connection, and those the library writes itself: not relayed.
bool IsHopByHop(const char* name, const char* connectionField) {
    for (const char* own : {"Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization", "Proxy-Connection",
                            "TE", "Trailer", "Trailers", "Transfer-Encoding", "Upgrade", "Host", "Content-Length",
                            "Expect", "User-Agent", "Server", "contenttypenuvinternal", "acceptnuvinternal"})
        if (SameName(name, own)) return true;
    // Fields the "Connection" field names are this hop's too.
    std::string_view listed = connectionField ? connectionField : "";
    while (!listed.empty()) {
        const size_t comma = listed.find(',');
        std::string_view token = listed.substr(0, comma);
        while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
        while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
        if (!token.empty() && std::string(token).size() == std::strlen(name) &&
            ::strncasecmp(token.data(), name, token.size()) == 0)
            return true;
        if (comma == std::string_view::npos) break;
        listed.remove_prefix(comma + 1);
    }
    return false;
}

// Bounds the relays that wait for an answer at once: MaxRelaysPerServer to one registered server,
// MaxRelays in all, so that servers that do not answer cannot hold every connection thread.
class RelayGate {
public:
    // One relay's place, given back when it ends; empty when there was none.
    class Pass {
    public:
        Pass() = default;
        Pass(RelayGate* gate, std::string server) : gate_(gate), server_(std::move(server)) {}
        Pass(Pass&& other) noexcept : gate_(std::exchange(other.gate_, nullptr)), server_(std::move(other.server_)) {}
        Pass& operator=(Pass&&) = delete;
        ~Pass() {
            if (gate_) gate_->Leave(server_);
        }
        explicit operator bool() const { return gate_ != nullptr; }

    private:
        RelayGate* gate_ = nullptr;
        std::string server_;
    };

    Pass Enter(const std::string& server) {
        std::lock_guard<std::mutex> lock(mutex_);
        int& waiting = waiting_[server];
        if (waiting >= MaxRelaysPerServer || total_ >= MaxRelays) {
            if (waiting == 0) waiting_.erase(server);
            return Pass();
        }
        ++waiting;
        ++total_;
        return Pass(this, server);
    }

private:
    void Leave(const std::string& server) {
        std::lock_guard<std::mutex> lock(mutex_);
        --total_;
        if (--waiting_[server] <= 0) waiting_.erase(server);
    }

    std::mutex mutex_;
    std::map<std::string, int> waiting_;
    int total_ = 0;
};

class Broker : public KaNuvHttp::URIHandler {
public:
    Broker(const Settings& settings, Log& log, KaNuvHttp::HttpClient relayClient)
        : settings_(settings), log_(log), relayClient_(std::move(relayClient)) {
        // What an earlier run accepted, and only what still holds, is served and kept.
        state_.Load(registry_, log_);
        if (!state_.Save(registry_.Entries()))
            std::fprintf(stderr, "nuvbroker: cannot write the registry in %s\n", state_.Dir().c_str());
    }
    const char* GetURI() override { return "/"; }
    bool GetThreadAwareFlag() const override { return true; }
    bool GetMemoryBasedFlag() const override { return false; }

    void Process(KaNuvHttp::HttpInputRequest& request, const KaPaxNet::URI_t&) override {
        // Only the request line has been read: the header block comes first.
        request.GetHeaderCount();
        const std::string method = request.GetMethod().GetName();
        const std::string path = request->GetNormalizedPath();
        if (method == "Register" || method == "DeRegister") return Registration(request, method, path);
        if (method == "Locate") return Locate(request, path);
        Entry entry;
        if (!registry_.Find(path, entry)) return Refuse(request, method, path, 404);
        const std::string host = entry.bindAddress.empty() ? "127.0.0.1" : entry.bindAddress;
        // A server that does not answer holds a relay each until its time-out: past the bound the
        // request is refused at once instead of waiting in line.
        RelayGate::Pass pass = relays_.Enter(host + " " + std::to_string(entry.port));
        if (!pass) return Refuse(request, method, path, 503, ",\"verdict\":\"too many relays waiting\"");
        Relay(request, method, path, entry, method == "Ping" ? std::string(PingPath) : std::string());
    }

private:
    // Answers without having read a body that may be there: the connection closes unless the
    // rest of it is short enough to read away.
    void Refuse(KaNuvHttp::HttpInputRequest& request, const std::string& method, const std::string& path, int status,
                const std::string& fields = std::string()) {
        const bool ended = ReadBody(request, MaxDiscardBytes, nullptr);
        log_.Write(method, path, status, fields);
        Answer(request, KaNuvHttp::HttpStatus(std::to_string(status).c_str()), "", !ended);
    }

    void Registration(KaNuvHttp::HttpInputRequest& request, const std::string& method, const std::string& path) {
        std::string body;
        if (!ReadBody(request, MaxRegistrationBodyBytes, &body)) {
            log_.Write(method, path, 400, ",\"verdict\":\"body too long\"");
            Answer(request, KaNuvHttp::HttpStatus(KaNuvHttp::HttpStatusTable::BadRequest), "", true);
            return;
        }
        const std::string file = LineOf(body, "File");
        const std::string checksum = LineOf(body, "Checksum");
        if (method == "Register") {
            std::unique_lock<std::mutex> lock(failMutex_);
            if (failed_ < settings_.failRegisters) {
                ++failed_;
                lock.unlock();
                log_.Write(method, path, settings_.failStatus,
                           ",\"file\":" + Json(file) + ",\"checksum\":" + Json(checksum) + ",\"verdict\":\"failed\"");
                Answer(request, KaNuvHttp::HttpStatus(std::to_string(settings_.failStatus).c_str()), "", false);
                return;
            }
        }
        FileCheck check = CheckFile(method, file, checksum);
        if (check.Ok()) {
            const auto& l = check.lines;
            // One change of the registry and of what is kept of it at a time, so that the kept
            // registry is the one served.
            std::lock_guard<std::mutex> lock(stateMutex_);
            bool changed = true;
            if (method == "Register") {
                Entry entry{l[1].second, std::atoi(l[2].second.c_str()),
                            l[3].second, l.size() == 5 ? std::atoi(l[4].second.c_str()) : 0,
                            file,        checksum};
                // The copy first: a registry that names it must find it.
                if (!state_.Keep(entry, l))
                    std::fprintf(stderr, "nuvbroker: cannot keep a copy of %s in %s\n", file.c_str(),
                                 state_.Dir().c_str());
                changed = registry_.Put(l[0].second, entry);
                if (!changed) check.verdict = "registry full";
            } else {
                registry_.Remove(l[0].second, l[1].second, std::atoi(l[2].second.c_str()));
            }
            if (changed && !state_.Save(registry_.Entries()))
                std::fprintf(stderr, "nuvbroker: cannot write the registry in %s\n", state_.Dir().c_str());
        }
        const int status = check.Ok() ? 200 : 400;
        std::string lines = "[";
        for (const auto& [key, value] : check.lines)
            lines += (lines.size() > 1 ? ",[" : "[") + Json(key) + "," + Json(value) + "]";
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", check.mode);
        log_.Write(method, path, status,
                   ",\"file\":" + Json(file) + ",\"lines\":" + lines + "],\"mode\":" + Json(mode) +
                       ",\"checksum\":" + Json(checksum) + ",\"verdict\":" + Json(check.verdict) +
                       ",\"tls\":" + (settings_.certFile.empty() ? "false" : "true"));
        Answer(
            request,
            KaNuvHttp::HttpStatus(check.Ok() ? KaNuvHttp::HttpStatusTable::OK : KaNuvHttp::HttpStatusTable::BadRequest),
            "", false);
    }

    void Locate(KaNuvHttp::HttpInputRequest& request, const std::string& path) {
        Entry entry;
        if (!registry_.Find(path, entry))
            return Refuse(request, "Locate", path, 404,
                          std::string(",\"tls\":") + (settings_.certFile.empty() ? "false" : "true"));
        const std::string protocol = settings_.protocol.empty() ? entry.protocol : settings_.protocol;
        const bool ended = ReadBody(request, MaxDiscardBytes, nullptr);
        log_.Write("Locate", path, 200,
                   ",\"protocol\":" + Json(protocol) + ",\"port\":" + std::to_string(entry.port) +
                       ",\"tls\":" + (settings_.certFile.empty() ? "false" : "true"));
        Answer(request, KaNuvHttp::HttpStatus(KaNuvHttp::HttpStatusTable::OK),
               "Protocol=" + protocol + "\r\nPort=" + std::to_string(entry.port) +
                   "\r\nBindAddress=" + entry.bindAddress + "\r\n",
               !ended);
    }

    // Sends the request on to the registered server over plain HTTP (to `target` when given, else
    // to the path and query it came with) and its answer back: status, reason, end-to-end fields
    // and the body, both bodies streamed.
    void Relay(KaNuvHttp::HttpInputRequest& request, const std::string& method, const std::string& path,
               const Entry& entry, const std::string& target) {
        const std::string host = entry.bindAddress.empty() ? "127.0.0.1" : entry.bindAddress;
        const KaPaxNet::URI_t& asked = request.GetURI();
        std::string url = "http://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                          std::to_string(entry.port);
        if (!target.empty()) {
            url += target;
        } else {
            url += asked.GetPath().IsEmpty() ? "/" : asked.GetPath().Std();
            if (!asked.GetQuery().IsEmpty()) url += "?" + asked.GetQuery().Std();
        }
        const char* connection = request.GetHeader(KaNuvHttp::HttpHeaderKey(KaNuvHttp::HttpHeaderKeyTable::Connection));
        const char* length = request.GetHeader(KaNuvHttp::HttpHeaderKey(KaNuvHttp::HttpHeaderKeyTable::ContentLength));
        const char* chunked =
            request.GetHeader(KaNuvHttp::HttpHeaderKey(KaNuvHttp::HttpHeaderKeyTable::TransferEncoding));
        const bool hasBody = (chunked && *chunked) || (length && *length && std::strcmp(length, "0") != 0);

        KaNuvHttp::HttpOutputRequest out;
        KaNuvHttp::HttpInputResponse answer;
        bool bodyRead = !hasBody;
        // Not on the stack: a connection thread's stack is small.
        std::vector<char> buffer(RelayBufferBytes);
        try {
            out = relayClient_.CreateRequest(KaNuvHttp::HttpMethod(method.c_str()), KaPaxNet::URI_t(url.c_str()), false,
                                             false);
            out.SetNuvServer(false);
            for (int i = 0; i < request.GetHeaderCount(); ++i) {
                const KaNuvHttp::HttpHeaderKey key = request.GetHeaderKey(i);
                if (IsHopByHop(key.GetName(), connection)) continue;
                out.SetHeader(key, request.GetHeaderValue(i));
            }
            // The body goes on in chunks as it comes: its length here may differ from the one on
            // the client's side of a content coding.
            if (!hasBody) out.SetBodyLength(0);
            for (int n; hasBody && (n = request.Read(buffer.data(), RelayBufferBytes)) >= 0;)
                if (n > 0) out.Write(buffer.data(), n);
            bodyRead = true;
            out.Close();
            answer = out.ReceiveResponse();
        } catch (const KaNuvHttp::AuthorizationException&) {
            // The client gives the server's 403 as this refusal, without the answer itself.
            log_.Write(method, path, 403, ",\"relay\":" + Json(url));
            Answer(request, KaNuvHttp::HttpStatus(KaNuvHttp::HttpStatusTable::Forbidden), "", !bodyRead);
            return;
        } catch (const KaPaxMsg::Exception_t& e) {
            std::fprintf(stderr, "nuvbroker: %s %s: %s\n", method.c_str(), url.c_str(),
                         ExampleOptions::ErrorText(e).c_str());
            // A body not read to its end leaves nothing else on this connection to read.
            log_.Write(method, path, 503, ",\"relay\":" + Json(url));
            Answer(request, KaNuvHttp::HttpStatus(KaNuvHttp::HttpStatusTable::ServiceUnavailable), "", !bodyRead);
            return;
        }
        const std::string code = answer.GetStatus().GetCode();
        // Logged before the answer goes on, so that whoever reads the answer finds the line.
        log_.Write(method, path, std::atoi(code.c_str()), ",\"relay\":" + Json(url));
        KaNuvHttp::HttpOutputResponse response = request.CreateResponse(KaNuvHttp::HttpStatus(code.c_str()));
        response->SetReasonPhrase(answer.GetStatusMessage());
        const char* answerConnection =
            answer.GetHeader(KaNuvHttp::HttpHeaderKey(KaNuvHttp::HttpHeaderKeyTable::Connection));
        for (int i = 0; i < answer.GetHeaderCount(); ++i) {
            const KaNuvHttp::HttpHeaderKey key = answer.GetHeaderKey(i);
            if (IsHopByHop(key.GetName(), answerConnection)) continue;
            response.SetHeader(key, answer.GetHeaderValue(i));
        }
        // A failure past here ends the exchange: the head may be out already.
        for (int n; (n = answer.Read(buffer.data(), RelayBufferBytes)) >= 0;)
            if (n > 0) response.Write(buffer.data(), n);
        response.Close();
        answer.Close();
    }

    const Settings& settings_;
    Log& log_;
    KaNuvHttp::HttpClient relayClient_;
    Registry registry_;
    State state_;
    std::mutex stateMutex_;
    RelayGate relays_;
    std::mutex failMutex_;
    int failed_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    Settings s;
    KaPaxConfig::ConfigUpdate_t sets;
    std::string error;
    const bool parsed = Parse(argc, argv, s, sets, error);
    if (const int exit = ExampleOptions::CommandLineExit(parsed, s.help, "nuvbroker", error, Usage); exit >= 0)
        return exit;
    const sigset_t stops = ExampleOptions::BlockStopSignals();

    Log log;
    if (!s.logFile.empty() && !log.Open(s.logFile)) {
        std::fprintf(stderr, "nuvbroker: cannot open the log %s: %s\n", s.logFile.c_str(), std::strerror(errno));
        return 2;
    }
    try {
        if (!sets.IsEmpty()) sets.Apply(false);
        if (s.port.empty()) s.port = std::to_string(KaNuvCb::CBPortNumber());
        KaPaxConfig::Configuration_t configuration;
        configuration.SetAttrValue("SERVER_PORT", s.port.c_str());
        configuration.SetAttrValue("SERVER_BIND_ADDR", "127.0.0.1");
        if (!s.certFile.empty()) ExampleOptions::ServeTls(configuration, s.certFile, s.keyFile, s.caFile);
        KaNuvHttp::HttpServer server(configuration, "nuvbroker");
        if (!s.certFile.empty() && !ExampleOptions::TlsUsable(server, "nuvbroker")) return 2;
        server.SetApplicationInfo("nuvbroker", "1.0");
        KaPaxConfig::Configuration_t relayConfiguration;
        relayConfiguration.SetAttrValue("CONNECTION_TIMEOUT", std::to_string(RelayConnectTimeoutS).c_str());
        relayConfiguration.SetAttrValue("RESPONSE_TIMEOUT", std::to_string(RelayResponseTimeoutS).c_str());
        relayConfiguration.SetAttrValue("NUV_SERVER", "false");
        Broker broker(s, log, KaNuvHttp::HttpClient(relayConfiguration));
        KaPaxConfig::Configuration_t mode;
        mode.SetAttrValue("CBMODE", "true");
        // A thread per connection: a relay that waits for its server holds its own connection's
        // thread only, and Register, DeRegister, Locate and Ping on other connections are answered
        // at once.
        mode.SetAttrValue("OPTIMIZATION", "pipelining");
        KaNuvHttp::Dispatcher dispatcher(mode, true, false);
        dispatcher->Register(&broker, true);
        // The broker registers nothing of its own.
        if (!dispatcher.AddServer(server, false)) {
            std::fprintf(stderr, "nuvbroker: the dispatcher refused the server\n");
            return 2;
        }
        std::printf("nuvbroker listening on %d\n", server.GetPort());
        std::fflush(stdout);

        const char* signal = ExampleOptions::WaitForStop(stops);
        dispatcher.RemoveAllServers();
        dispatcher->Register(nullptr, true);
        std::printf("nuvbroker stopped by %s\n", signal);
        std::fflush(stdout);
    } catch (const KaPaxMsg::Exception_t& e) {
        std::fprintf(stderr, "nuvbroker: %s\n", ExampleOptions::ErrorText(e).c_str());
        return 2;
    }
    // A connection still open may be in the broker's handler: the process ends here without
    // running the destructors that such a thread could still be using.
    std::fflush(nullptr);
    std::quick_exit(0);
}
