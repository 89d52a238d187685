// Pieces of the server tests: configuration keys set in this process only, a captured
// application log, a raw loopback client, child processes (curl, openssl) bounded in
// time, and an accept-and-serve loop over HttpServer's own API.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include "KaNuvHttp/address/AddressTestSupport.h"
#include "KaNuvHttp/HttpInputRequest.h"
#include "KaNuvHttp/HttpInputRequestImpl.h"
#include "KaNuvHttp/HttpOutputResponse.h"
#include "KaNuvHttp/HttpServer.h"
#include "KaNuvHttp/HttpServerConnection.h"
#include "KaNuvHttp/HttpServerConnectionImpl.h"
#include "KaNuvHttp/HttpServerImpl.h"
#include "KaPaxConfig/ConfigUpdate_t.h"
#include "KaPaxConfig/Configuration_t.h"
#include "KaPaxLog/Log_t.h"
#include "KaPaxRuntime/Dir_t.h"
#include "support/ThreadCount.h"

extern char** environ;

namespace KaNuvServerTest {

// Keys of shared namespaces set in this process's memory and removed again at the end.
class ConfigKeys {
public:
    ConfigKeys() { KaPaxRuntime::Dir_t::SetRoot(KaNuvHttpTest::TestRoot().c_str()); }
    ~ConfigKeys() {
        for (const auto& [ns, key] : set_) {
            KaPaxConfig::ConfigUpdate_t update;
            update.RemoveAttr(ns.c_str(), key.c_str());
            update.Apply(false);
        }
    }
    ConfigKeys(const ConfigKeys&) = delete;
    ConfigKeys& operator=(const ConfigKeys&) = delete;

    void Set(const std::string& ns, const std::string& key, const std::string& value) {
        KaPaxConfig::ConfigUpdate_t update;
        update.SetAttr(ns.c_str(), key.c_str(), value.c_str());
        update.Apply(false);
        set_.emplace_back(ns, key);
    }

private:
    std::vector<std::pair<std::string, std::string>> set_;
};

// The application log's lines while the object lives.
class LogCapture {
public:
    LogCapture() {
        KaPaxLog::GetApplicationLog().SetSink([this](const KaPaxStr::String_t& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(line.Std());
        });
    }
    ~LogCapture() { KaPaxLog::GetApplicationLog().SetSink({}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Lines that carry catalog message `number` ("nuv-N").
    int Count(int number) const {
        const std::string tag = "nuv-" + std::to_string(number);
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        for (const auto& l : lines_) {
            const size_t at = l.find(tag);
            if (at != std::string::npos && (at + tag.size() == l.size() || !std::isdigit(l[at + tag.size()]))) ++n;
        }
        return n;
    }
    std::string All() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string all;
        for (const auto& l : lines_) all += l + "\n";
        return all;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A blocking TCP client on 127.0.0.1 with a receive time-out.
class RawClient {
public:
    // `source`: the loopback address to connect from (another peer than 127.0.0.1, as 127.0.0.2).
    explicit RawClient(int port, int timeoutMs = 5000, const char* source = nullptr) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        if (source) {
            sockaddr_in from{};
            from.sin_family = AF_INET;
            ::inet_pton(AF_INET, source, &from.sin_addr);
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return;
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~RawClient() { ::close(fd_); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool Connected() const { return connected_; }
    // The client's own port.
    int LocalPort() const {
        sockaddr_in a{};
        socklen_t length = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
        return ntohs(a.sin_port);
    }
    // For socket options and reads of a test's own.
    int Fd() const { return fd_; }
    void SetReadTimeout(int timeoutMs) {
        timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    bool Send(const std::string& bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // Reads until the peer closes (closed = true) or the time-out passes.
    std::string ReadAll(bool* closed = nullptr) {
        std::string out;
        char buf[8192];
        for (;;) {
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n > 0) {
                out.append(buf, static_cast<size_t>(n));
                continue;
            }
            if (closed) *closed = n == 0 || (n < 0 && errno == ECONNRESET);
            return out;
        }
    }
    // Reads until `needle` has arrived (or the end or the time-out).
    std::string ReadUntil(const std::string& needle) {
        std::string out;
        char c;
        while (out.find(needle) == std::string::npos && ::recv(fd_, &c, 1, 0) == 1) out += c;
        return out;
    }
    // Reads `n` bytes (fewer at the end or the time-out).
    std::string ReadBytes(size_t n) {
        std::string out(n, '\0');
        size_t got = 0;
        for (ssize_t r; got < n && (r = ::recv(fd_, out.data() + got, n - got, 0)) > 0;) got += static_cast<size_t>(r);
        out.resize(got);
        return out;
    }
    void ShutdownOutput() { ::shutdown(fd_, SHUT_WR); }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// What a client that keeps sending saw: how much it sent, whether the server ended the connection
// meanwhile, and what it answered.
struct EndlessSend {
    long long sent = 0;
    bool ended = false;
    std::string answer;
};

// Sends `piece` again and again, at most `most` bytes and for 60 s, reading what the server
// answers on the way, until the server ends the connection.
inline EndlessSend SendUntilTheEnd(RawClient& client, const std::string& piece, long long most) {
    const timeval sendLimit{10, 0};
    ::setsockopt(client.Fd(), SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
    EndlessSend result;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (result.sent < most && std::chrono::steady_clock::now() < deadline) {
        if (!client.Send(piece)) {
            result.ended = true;
            break;
        }
        result.sent += static_cast<long long>(piece.size());
        char buffer[4096];
        ssize_t n;
        while ((n = ::recv(client.Fd(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0)
            result.answer.append(buffer, static_cast<size_t>(n));
        if (n == 0) {
            result.ended = true;
            break;
        }
    }
    return result;
}

struct ProcessResult {
    int exitCode = -1;
    bool timedOut = false;
    std::string out;
    std::string err;
};

// Runs a program with its output in files of a temporary directory, killed after `timeoutMs`.
inline ProcessResult Run(std::vector<std::string> args, int timeoutMs = 30000, const std::string& input = "") {
    static std::atomic<int> counter{0};
    const std::string base =
        KaNuvHttpTest::TestRoot() + "/proc" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    const std::string inFile = base + ".in", outFile = base + ".out", errFile = base + ".err";
    std::ofstream(inFile) << input;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, inFile.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    ProcessResult r;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (pid <= 0) return r;
    auto waited = std::async(std::launch::async, [pid] {
        int status = 0;
        ::waitpid(pid, &status, 0);
        return status;
    });
    if (waited.wait_for(std::chrono::milliseconds(timeoutMs)) != std::future_status::ready) {
        r.timedOut = true;
        ::kill(pid, SIGKILL);
    }
    const int status = waited.get();
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::stringstream o, e;
    o << std::ifstream(outFile).rdbuf();
    e << std::ifstream(errFile).rdbuf();
    r.out = o.str();
    r.err = e.str();
    return r;
}

inline bool Have(const char* program) {
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// What a handler of the serve loop does with one request.
using Handler = std::function<void(KaNuvHttp::HttpInputRequest&)>;

// Reads the body and answers 200 with "<method> <path> <body length>\n" and the body.
inline void EchoHandler(KaNuvHttp::HttpInputRequest& request) {
    std::string body;
    char buf[4096];
    for (int n; (n = request.Read(buf, sizeof buf)) >= 0;) body.append(buf, static_cast<size_t>(n));
    KaNuvHttp::HttpOutputResponse response =
        request.CreateResponse(KaNuvHttp::HttpStatus(KaNuvHttp::HttpStatusTable::OK));
    const std::string text = std::string(request.GetMethod().GetName()) + " " + request.GetURI().GetPath().Std() + " " +
                             std::to_string(body.size()) + "\n" + body;
    response.SetBodyLength(static_cast<int>(text.size()));
    response.Write(text.data(), static_cast<int>(text.size()));
    response.Close();
}

// Accepts on its own thread and serves each connection on a thread of its own, one
// request after the other, until the connection ends. Stopped (and joined) with the object.
class ServeLoop {
public:
    ServeLoop(KaNuvHttp::HttpServer server, Handler handler, int readTimeoutMs = 0)
        : server_(std::move(server)), handler_(std::move(handler)), readTimeoutMs_(readTimeoutMs) {
        acceptor_ = std::thread([this] { Accept(); });
    }
    ~ServeLoop() { Stop(); }
    ServeLoop(const ServeLoop&) = delete;
    ServeLoop& operator=(const ServeLoop&) = delete;

    void Stop() {
        if (stopped_.exchange(true)) return;
        server_.Interrupt();
        server_.Close();
        if (acceptor_.joinable()) acceptor_.join();
        std::list<std::thread> threads;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto& s : sockets_) s.Interrupt();
            threads.swap(threads_);
        }
        for (auto& t : threads) t.join();
    }
    // Failures that ended connections, as texts ("" for a clean end).
    std::vector<std::string> Failures() {
        std::lock_guard<std::mutex> lock(mutex_);
        return failures_;
    }
    int Requests() const { return requests_.load(); }
    int Connections() const { return connections_.load(); }
    // True once a read time-out was resumed, within `d`.
    bool WaitResumed(std::chrono::milliseconds d) { return resumedFuture_.wait_for(d) == std::future_status::ready; }

private:
    void Accept() {
        for (;;) {
            KaNuvHttp::HttpServerConnection connection;
            try {
                connection = server_.AcceptConnection();
            } catch (...) {
                return;
            }
            ++connections_;
            std::lock_guard<std::mutex> lock(mutex_);
            sockets_.push_back(connection->GetSocket());
            threads_.emplace_back([this, connection]() mutable { Serve(connection); });
        }
    }
    void Serve(KaNuvHttp::HttpServerConnection connection) {
        try {
            while (connection->IsOpen()) {
                KaNuvHttp::HttpInputRequest request;
                if (readTimeoutMs_ > 0) connection->SetSoTimeout(readTimeoutMs_);
                try {
                    request = connection.ReceiveRequest(false);
                } catch (const KaPaxIo::InterruptedIOException_t&) {
                    // A short read time-out: come back when more bytes may be there.
                    if (stopped_) throw;
                    if (!resumed_.exchange(true)) resumedPromise_.set_value();
                    continue;
                }
                ++requests_;
                handler_(request);
            }
            Record("");
        } catch (const std::exception& e) {
            Record(e.what());
        }
    }
    void Record(const std::string& failure) {
        std::lock_guard<std::mutex> lock(mutex_);
        failures_.push_back(failure);
    }

    KaNuvHttp::HttpServer server_;
    Handler handler_;
    int readTimeoutMs_;
    std::atomic<bool> stopped_{false};
    std::atomic<int> requests_{0};
    std::atomic<int> connections_{0};
    std::atomic<bool> resumed_{false};
    std::promise<void> resumedPromise_;
    std::shared_future<void> resumedFuture_{resumedPromise_.get_future().share()};
    std::mutex mutex_;
    std::list<std::thread> threads_;
    std::vector<KaPaxNet::Socket_t> sockets_;
    std::vector<std::string> failures_;
    std::thread acceptor_;
};

// A server on a free loopback port made from `configuration` plus the keys given.
inline KaNuvHttp::HttpServer MakeServer(std::vector<std::pair<std::string, std::string>> keys = {},
                                        const char* name = "testserver") {
    KaPaxConfig::Configuration_t configuration;
    configuration.SetAttrValue("SERVER_BIND_ADDR", "127.0.0.1");
    configuration.SetAttrValue("REQUEST_TIMEOUT", "10");
    for (const auto& [k, v] : keys) configuration.SetAttrValue(k.c_str(), v.c_str());
    return KaNuvHttp::HttpServer(configuration, name);
}

inline std::string Url(int port, const std::string& path, const char* scheme = "http") {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + path;
}

}  // namespace KaNuvServerTest
