// nuvserve: a small HTTP(S) server over KaNuvHttp::Dispatcher and one HttpServer.
//   nuvserve [--port P] [--bind ADDR] [--root DIR] [--tls CERT KEY [--cacert CA]]
//            [--pipelining] [--register] [--set NAMESPACE:KEY=VALUE]...
// Serves /bytes/N (N bytes), /echo/ (the request body back) and /files/ (the files under DIR,
// read-only). Prints "nuvserve listening on <port>" once serving (with --register, once the broker
// has taken the paths, or after a note when it did not answer within 5 s: it then serves
// unregistered); SIGINT or SIGTERM stops it, also while it waits for the broker.
// Exit status: 0 after a clean stop, 2 for a bad command line or a server that cannot start.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include "ExampleEcho.h"
#include "ExampleOptions.h"
#include "KaNuvHttp/Dispatcher.h"
#include "KaNuvHttp/HttpInputRequest.h"
#include "KaNuvHttp/HttpOutputResponse.h"
#include "KaNuvHttp/HttpServer.h"
#include "KaNuvHttp/HttpServerImpl.h"
#include "KaNuvHttp/URIHandler.h"
#include "KaPaxConfig/ConfigUpdate_t.h"
#include "KaPaxConfig/Configuration_t.h"
#include "KaPaxIo/BeneathDir_t.h"
#include "KaPaxIo/FileDescriptor_t.h"
#include "KaPaxMsg/Exception_t.h"

namespace {

const char* const Usage =
    "usage: nuvserve [--port P] [--bind ADDR] [--root DIR] [--tls CERT KEY [--cacert CA]]\n"
    "                [--pipelining] [--register] [--set NAMESPACE:KEY=VALUE]...\n"
    "  /bytes/N  answers N bytes (at most 1 GiB)\n"
    "  /echo/    answers the request body (at most 16 MiB)\n"
    "  /files/   serves the files under DIR read-only (only with --root)\n"
    "--port 0 takes a free port (default 8080); --bind defaults to 127.0.0.1.\n"
    "--tls serves HTTPS only, with the PEM certificate and key; --cacert names the CA\n"
    "file that client certificates are checked against (default: the certificate).\n"
    "--pipelining serves with one thread per connection (the dispatcher's pipelining\n"
    "mode) instead of the socket sets.\n"
    "--register registers every path with the communication broker of this host.\n"
    "--set NAMESPACE:KEY=VALUE sets a configuration value in this process before the\n"
    "server is made (for example --set nuv.http:MAX_CONNECTIONS=15000).\n"
    "SIGINT or SIGTERM stops the server (exit 0); exit 2 for a bad command line or a failure.\n";

constexpr int DefaultPort = 8080;
// Bounds what one request can make the server hold or send.
constexpr long long MaxBytesAnswerBytes = 1LL << 30;
constexpr int CopyBufferBytes = 64 * 1024;

struct Settings {
    std::string port = std::to_string(DefaultPort);
    std::string bind = "127.0.0.1";
    std::string root, certFile, keyFile, caFile;
    bool pipelining = false;
    bool registerWithCb = false;
    bool help = false;  // --help: the usage on standard output, nothing else
};

bool Parse(int argc, char** argv, Settings& s, KaPaxConfig::ConfigUpdate_t& sets, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](std::string& out) { return ExampleOptions::Value(argc, argv, i, out, error); };
        std::string v;
        if (a == "--help" || a == "-h") {
            s.help = true;
            return true;
        } else if (a == "--port") {
            if (!value(s.port) || !ExampleOptions::Port(s.port, error)) return false;
        } else if (a == "--bind") {
            if (!value(s.bind)) return false;
        } else if (a == "--root") {
            if (!value(s.root)) return false;
        } else if (a == "--tls") {
            if (!value(s.certFile) || !value(s.keyFile)) return false;
        } else if (a == "--cacert") {
            if (!value(s.caFile)) return false;
        } else if (a == "--pipelining") {
            s.pipelining = true;
        } else if (a == "--register") {
            s.registerWithCb = true;
        } else if (a == "--set") {
            if (!value(v) || !ExampleOptions::AddSetting(v, sets, error)) return false;
        } else {
            error = "unknown argument " + a;
            return false;
        }
    }
    return ExampleOptions::TlsFiles(s.certFile, s.keyFile, s.caFile, error);
}

using ExampleEcho::Answer;

bool IsHead(const KaNuvHttp::HttpInputRequest& request) {
    return std::string_view(request.GetMethod().GetName()) == "HEAD";
}

bool IsGetOrHead(const KaNuvHttp::HttpInputRequest& request) {
    return IsHead(request) || std::string_view(request.GetMethod().GetName()) == "GET";
}

void RefuseMethod(KaNuvHttp::HttpInputRequest& request) {
    KaNuvHttp::HttpOutputResponse response =
        request.CreateResponse(KaNuvHttp::HttpStatus(KaNuvHttp::HttpStatusTable::MethodNotAllowed));
    response.SetHeader(KaNuvHttp::HttpHeaderKey(KaNuvHttp::HttpHeaderKeyTable::Allow), "GET, HEAD");
    response.SetBodyLength(0);
    response.Close();
}

// The handlers keep no state between requests, so the dispatcher may run each of them on
// several threads at once.
class Handler : public KaNuvHttp::URIHandler {
public:
    explicit Handler(const char* path) : path_(path) {}
    const char* GetURI() override { return path_; }
    bool GetThreadAwareFlag() const override { return true; }
    // Bodies are read by the handlers themselves, within their own bounds.
    bool GetMemoryBasedFlag() const override { return false; }

private:
    const char* path_;
};

// /bytes/N: N bytes of the repeating alphabet, so that a client can check every byte.
class BytesHandler : public Handler {
public:
    BytesHandler() : Handler("/bytes/") {
        for (int i = 0; i < CopyBufferBytes; ++i) pattern_[i] = static_cast<char>('a' + i % 26);
    }
    void Process(KaNuvHttp::HttpInputRequest& request, const KaPaxNet::URI_t& uri) override {
        if (!IsGetOrHead(request)) return RefuseMethod(request);
        const std::string path = uri.GetPath().Std();
        const std::string digits =
            path.substr(path.find_first_not_of('/') == std::string::npos ? path.size() : path.find_first_not_of('/'));
        long long n = 0;
        bool valid = !digits.empty() && digits.size() <= 10;
        for (char c : digits) {
            if (c < '0' || c > '9') valid = false;
            if (valid) n = n * 10 + (c - '0');
        }
        if (!valid || n > MaxBytesAnswerBytes)
            return Answer(request, KaNuvHttp::HttpStatusTable::BadRequest, "/bytes/N takes N from 0 to 1073741824\n");
        KaNuvHttp::HttpOutputResponse response =
            request.CreateResponse(KaNuvHttp::HttpStatus(KaNuvHttp::HttpStatusTable::OK));
        response.SetHeader(KaNuvHttp::HttpHeaderKey(KaNuvHttp::HttpHeaderKeyTable::ContentType),
                           "application/octet-stream");
        response.SetBodyLength(static_cast<int>(n));
        // A HEAD answer carries the length only.
        if (IsHead(request)) n = 0;
        // Each piece starts at the buffer offset where the alphabet stopped in the last one.
        for (long long sent = 0; sent < n;) {
            const int offset = static_cast<int>(sent % 26);
            const int piece = static_cast<int>(std::min<long long>(n - sent, CopyBufferBytes - 26));
            response.Write(pattern_ + offset, piece);
            sent += piece;
        }
        response.Close();
    }

private:
    char pattern_[CopyBufferBytes];
};

int FromHex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The file path under the root that an escaped request path names, or false when it names
// none: a broken escape, an escaped slash or NUL, or a "." or ".." segment. The request path
// has its dot segments resolved already, but an escaped slash would make new ones here.
bool RelativeFilePath(std::string_view escaped, std::string& relative) {
    std::string decoded;
    for (size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] != '%') {
            decoded += escaped[i];
            continue;
        }
        if (i + 2 >= escaped.size()) return false;
        const int high = FromHex(escaped[i + 1]), low = FromHex(escaped[i + 2]);
        if (high < 0 || low < 0) return false;
        const char c = static_cast<char>(high * 16 + low);
        if (c == '/' || c == '\0') return false;
        decoded += c;
        i += 2;
    }
    relative.clear();
    size_t start = 0;
    while (start <= decoded.size()) {
        size_t end = decoded.find('/', start);
        if (end == std::string::npos) end = decoded.size();
        const std::string_view segment = std::string_view(decoded).substr(start, end - start);
        if (segment == "." || segment == "..") return false;
        if (!segment.empty()) {
            if (!relative.empty()) relative += '/';
            relative.append(segment);
        }
        start = end + 1;
    }
    return true;
}

const char* ContentType(std::string_view name) {
    struct Row {
        std::string_view suffix;
        const char* type;
    };
    static const Row rows[] = {{".html", "text/html"},      {".htm", "text/html"},      {".txt", "text/plain"},
                               {".css", "text/css"},        {".js", "text/javascript"}, {".json", "application/json"},
                               {".xml", "application/xml"}, {".png", "image/png"},      {".jpg", "image/jpeg"},
                               {".svg", "image/svg+xml"}};
    for (const Row& r : rows)
        if (name.ends_with(r.suffix)) return r.type;
    return "application/octet-stream";
}

// /files/: the regular files under the root, read-only. The kernel resolves each path
// beneath the root's descriptor, so neither ".." nor a symbolic link leads out of it.
class FilesHandler : public Handler {
public:
    explicit FilesHandler(KaPaxIo::BeneathDir_t root) : Handler("/files/"), root_(std::move(root)) {}
    void Process(KaNuvHttp::HttpInputRequest& request, const KaPaxNet::URI_t& uri) override {
        if (!IsGetOrHead(request)) return RefuseMethod(request);
        std::string relative;
        if (!RelativeFilePath(uri.GetPath().View(), relative))
            return Answer(request, KaNuvHttp::HttpStatusTable::NotFound, "no such file\n");
        KaPaxIo::FileDescriptor_t file = OpenBeneath(relative.empty() ? "." : relative);
        struct stat st {};
        if (file.IsOpen() && ::fstat(file.Get(), &st) == 0 && S_ISDIR(st.st_mode)) {
            relative = relative.empty() ? "index.html" : relative + "/index.html";
            file = OpenBeneath(relative);
        }
        if (!file.IsOpen() || ::fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode))
            return Answer(request, KaNuvHttp::HttpStatusTable::NotFound, "no such file\n");
        if (st.st_size > INT_MAX)
            return Answer(request, KaNuvHttp::HttpStatusTable::Forbidden, "file too large to serve\n");
        KaNuvHttp::HttpOutputResponse response =
            request.CreateResponse(KaNuvHttp::HttpStatus(KaNuvHttp::HttpStatusTable::OK));
        response.SetHeader(KaNuvHttp::HttpHeaderKey(KaNuvHttp::HttpHeaderKeyTable::ContentType), ContentType(relative));
        response.SetBodyLength(static_cast<int>(st.st_size));
        char buffer[CopyBufferBytes];
        // The length is promised in the head: a file that shrinks meanwhile ends the connection.
        for (off_t left = IsHead(request) ? 0 : st.st_size; left > 0;) {
            const ssize_t n = ::read(file.Get(), buffer, static_cast<size_t>(std::min<off_t>(left, sizeof buffer)));
            if (n <= 0) throw KaPaxMsg::RuntimeException_t("file shrank while being served");
            response.Write(buffer, static_cast<int>(n));
            left -= n;
        }
        response.Close();
    }

private:
    KaPaxIo::FileDescriptor_t OpenBeneath(const std::string& relative) const { return root_.OpenRead(relative); }

    KaPaxIo::BeneathDir_t root_;
};

}  // namespace

int main(int argc, char** argv) {
    Settings s;
    KaPaxConfig::ConfigUpdate_t sets;
    std::string error;
    const bool parsed = Parse(argc, argv, s, sets, error);
    if (const int exit = ExampleOptions::CommandLineExit(parsed, s.help, "nuvserve", error, Usage); exit >= 0)
        return exit;
    const sigset_t stops = ExampleOptions::BlockStopSignals();

    KaPaxIo::BeneathDir_t root;
    if (!s.root.empty()) {
        try {
            root = KaPaxIo::BeneathDir_t(KaPaxIo::File_t(s.root.c_str()));
        } catch (const KaPaxMsg::Exception_t&) {
            std::fprintf(stderr, "nuvserve: cannot open the directory %s\n", s.root.c_str());
            return 2;
        }
    }
    BytesHandler bytes;
    ExampleEcho::EchoHandler echo;
    std::unique_ptr<FilesHandler> files;
    if (root.IsOpen()) files = std::make_unique<FilesHandler>(std::move(root));
    try {
        if (!sets.IsEmpty()) sets.Apply(false);
        KaPaxConfig::Configuration_t configuration;
        configuration.SetAttrValue("SERVER_PORT", s.port.c_str());
        configuration.SetAttrValue("SERVER_BIND_ADDR", s.bind.c_str());
        if (!s.certFile.empty()) ExampleOptions::ServeTls(configuration, s.certFile, s.keyFile, s.caFile);
        KaNuvHttp::HttpServer server(configuration, "nuvserve");
        if (!s.certFile.empty() && !ExampleOptions::TlsUsable(server, "nuvserve")) return 2;
        server.SetApplicationInfo("nuvserve", "1.0");
        KaPaxConfig::Configuration_t mode;
        if (s.pipelining) mode.SetAttrValue("OPTIMIZATION", "pipelining");
        KaNuvHttp::Dispatcher dispatcher(mode, true, false);
        dispatcher.Register(&bytes);
        dispatcher.Register(&echo);
        if (files) dispatcher.Register(files.get());
        // The program registers the paths with the broker itself, within a bound and while it takes
        // the stop signals: a broker that does not answer would otherwise hold the start.
        if (!dispatcher.AddServer(server, false)) {
            std::fprintf(stderr, "nuvserve: the dispatcher refused the server\n");
            return 2;
        }
        // The paths the dispatcher would register, in its order, with its authentication.
        std::vector<ExampleOptions::BrokerPath> paths;
        if (s.registerWithCb) {
            paths = {{bytes.GetURI()}, {echo.GetURI()}};
            if (files) paths.push_back({files->GetURI()});
        }
        const char* signal = ExampleOptions::RegisterWithBroker(paths, server, stops, "nuvserve");
        if (!signal) {
            std::printf("nuvserve listening on %d\n", server.GetPort());
            std::fflush(stdout);
            signal = ExampleOptions::WaitForStop(stops);
        }
        // The broker stops sending callers here before the port goes.
        ExampleOptions::DeregisterFromBroker(ExampleOptions::PathsOf(paths), "nuvserve");
        dispatcher.RemoveAllServers();
        dispatcher.Deregister(&bytes);
        dispatcher.Deregister(&echo);
        if (files) dispatcher.Deregister(files.get());
        std::printf("nuvserve stopped by %s\n", signal);
        std::fflush(stdout);
    } catch (const KaPaxMsg::Exception_t& e) {
        std::fprintf(stderr, "nuvserve: %s\n", ExampleOptions::ErrorText(e).c_str());
        return 2;
    }
    // Connections still open may be finishing a request on a set thread: the process ends
    // here without running the destructors that such a thread could still be using.
    std::fflush(nullptr);
    std::quick_exit(0);
}
