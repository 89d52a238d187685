// New TLS connections per second and memory of an idle TLS server connection,
// this library's server against nginx on the same certificate and key.
//
// Rates: `openssl s_time -new` (a full handshake per connection) against each
// server, once with one client and once with eight clients in parallel; both
// servers run on loopback with their own configuration in a temporary directory.
// Our server runs eight threads that each accept and serve one connection at a time; nginx runs with as many worker
// processes as the machine has cores. Memory: a child process (this program again) opens many connections and leaves
// them idle; the server holds them in a SocketSet_t with the TLS layer registered, and the heap in use per connection
// is compared with plain sockets. Arguments: seconds per s_time run (default 5), idle connections (default 400).
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include "KaPaxNet/ServerSocket_t.h"
#include "KaPaxNet/SocketHandler_t.h"
#include "KaPaxNet/SocketSet_t.h"
#include "KaPaxNet/Socket_t.h"
#include "KaSecSsl/SslClientConnection.h"
#include "KaSecSsl/SslServerConnection.h"

extern char** environ;

namespace {

using Options = KaSecSsl::SslConnection::Options;
constexpr int HandshakeThreads = 8;
constexpr int ParallelClients = 8;
constexpr int SoTimeoutMs = 10000;

std::string Run(const std::string& command) {
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) return out;
    std::array<char, 4096> buf;
    for (size_t n; (n = fread(buf.data(), 1, buf.size(), pipe.get())) > 0;) out.append(buf.data(), n);
    return out;
}

pid_t Spawn(std::vector<std::string> args, int in = -1, int out = -1) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, 0);
    if (out >= 0) posix_spawn_file_actions_adddup2(&actions, out, 1);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Handshakes per second of `openssl s_time -new` against the port, `clients` at once.
double HandshakeRate(int port, int clients, int seconds) {
    std::vector<std::thread> runs;
    std::vector<long> counts(static_cast<size_t>(clients), 0);
    for (int i = 0; i < clients; ++i) {
        runs.emplace_back([&, i] {
            std::string out = Run("openssl s_time -connect 127.0.0.1:" + std::to_string(port) + " -new -time " +
                                  std::to_string(seconds) + " 2>&1");
            // "<n> connections in <t> real seconds, ..."
            size_t at = out.find(" real seconds");
            if (at == std::string::npos) return;
            size_t start = out.rfind('\n', at);
            counts[static_cast<size_t>(i)] = std::atol(out.c_str() + (start == std::string::npos ? 0 : start + 1));
        });
    }
    for (auto& t : runs) t.join();
    long total = 0;
    for (long c : counts) total += c;
    return static_cast<double>(total) / seconds;
}

// Our server for the rates: threads that each accept a connection and serve it
// (handshake, read to the end, close), so no connection waits for a hand-over.
class OurServer {
public:
    explicit OurServer(const Options& options)
        : options_(options), listener_(0, 1024, KaPaxStr::String_t("127.0.0.1")) {
        for (int i = 0; i < HandshakeThreads; ++i) workers_.emplace_back([this] { Serve(); });
    }
    ~OurServer() {
        stopping_ = true;
        listener_.Close();
        for (auto& t : workers_) t.join();
    }
    int GetPort() const { return listener_.GetLocalPort(); }

private:
    void Serve() {
        while (!stopping_) {
            KaPaxNet::Socket_t s;
            try {
                s = listener_.Accept();
            } catch (...) {
                continue;  // closed: the loop ends; anything else: accept again
            }
            try {
                s.SetSoTimeout(SoTimeoutMs);
                KaSecSsl::SslServerConnection ssl(s, options_);
                char buf[1024];
                auto in = ssl.GetInputStream();
                while (in.Read(buf, sizeof buf) > 0) {
                }
                ssl.Close();
            } catch (...) {
                s.Close();
            }
        }
    }

    Options options_;
    KaPaxNet::ServerSocket_t listener_;
    std::atomic<bool> stopping_{false};
    std::vector<std::thread> workers_;
};

class Nginx {
public:
    Nginx(const std::string& dir, const std::string& cert, const std::string& key) : dir_(dir) {
        KaPaxNet::ServerSocket_t probe(0, 1, KaPaxStr::String_t("127.0.0.1"));
        port_ = probe.GetLocalPort();
        probe.Close();
        std::ofstream conf(dir + "/nginx.conf");
        conf << "daemon off;\nmaster_process on;\nworker_processes auto;\nuser root;\npid " << dir
             << "/nginx.pid;\nerror_log " << dir << "/error.log;\nevents { worker_connections 4096; }\nhttp {\n"
             << "  access_log off;\n  client_body_temp_path " << dir << "/body;\n  proxy_temp_path " << dir
             << "/proxy;\n  fastcgi_temp_path " << dir << "/fcgi;\n  uwsgi_temp_path " << dir << "/uwsgi;\n"
             << "  scgi_temp_path " << dir << "/scgi;\n  server {\n    listen 127.0.0.1:" << port_ << " ssl;\n"
             << "    ssl_certificate " << cert << ";\n    ssl_certificate_key " << key << ";\n"
             << "    ssl_protocols TLSv1.2 TLSv1.3;\n    ssl_session_cache off;\n    ssl_session_tickets off;\n"
             << "    location / { return 200 \"ok\\n\"; }\n  }\n}\n";
        conf.close();
        pid_ = Spawn({"nginx", "-p", dir, "-e", dir + "/error.log", "-c", dir + "/nginx.conf"});
        for (int i = 0; i < 250 && pid_ > 0 && !Accepts(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ~Nginx() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    bool IsRunning() const { return pid_ > 0; }
    int GetPort() const { return port_; }

private:
    bool Accepts() const {
        try {
            KaPaxNet::Socket_t s(KaPaxStr::String_t("127.0.0.1"), port_, 200);
            s.Close();
            return true;
        } catch (...) {
            return false;
        }
    }
    std::string dir_;
    int port_ = 0;
    pid_t pid_ = -1;
};

size_t HeapInUse() {
    malloc_trim(0);
    struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

class Idle : public KaPaxNet::SocketHandler_t {
public:
    void Process(KaPaxIo::Connection_t&) override {}
};

// Heap bytes per idle server connection held in a socket set: `tls` with the TLS layer.
double IdleConnectionBytes(const std::string& self, const Options& options, const std::string& cert, int count,
                           bool tls) {
    KaPaxNet::ServerSocket_t listener(0, 1024, KaPaxStr::String_t("127.0.0.1"));
    KaPaxNet::SocketSet_t set(count + 16);
    Idle handler;
    std::vector<KaPaxNet::Socket_t> sockets;
    std::vector<KaSecSsl::SslServerConnection> connections;
    sockets.reserve(static_cast<size_t>(count));
    connections.reserve(static_cast<size_t>(count));
    // Warm-up: one connection made and dropped, so shared state (contexts, tables) is not counted.
    int toChild[2], fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0) return -1;
    pid_t child = Spawn({self, "--clients", std::to_string(listener.GetLocalPort()), std::to_string(count + 1),
                         tls ? "tls" : "plain", cert},
                        toChild[0], fromChild[1]);
    close(toChild[0]);
    close(fromChild[1]);
    auto acceptOne = [&]() {
        KaPaxNet::Socket_t s = listener.Accept();
        s.SetSoTimeout(SoTimeoutMs);
        if (tls) {
            KaSecSsl::SslServerConnection ssl(s, options);
            return std::make_pair(s, std::optional<KaSecSsl::SslServerConnection>(ssl));
        }
        return std::make_pair(s, std::optional<KaSecSsl::SslServerConnection>());
    };
    auto warm = acceptOne();
    const size_t before = HeapInUse();
    for (int i = 0; i < count; ++i) {
        auto [s, ssl] = acceptOne();
        set.Add(s, &handler);
        if (ssl) {
            set.SetInputLayer(s, *ssl);
            connections.push_back(*ssl);
        }
        sockets.push_back(s);
    }
    char c;
    if (read(fromChild[0], &c, 1) != 1) c = 0;  // the child has finished its handshakes
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const size_t after = HeapInUse();
    close(toChild[1]);
    close(fromChild[0]);
    waitpid(child, nullptr, 0);
    set.Close();
    for (auto& s : sockets) s.Close();
    warm.first.Close();
    return (static_cast<double>(after) - static_cast<double>(before)) / count;
}

// Child: opens `count` connections and keeps them idle until its input ends.
int Clients(int port, int count, bool tls, const std::string& cert) {
    Options options;
    options.SetTrustedCertificatesFilename(cert);
    std::vector<KaPaxNet::Socket_t> sockets;
    std::vector<KaSecSsl::SslClientConnection> connections;
    for (int i = 0; i < count; ++i) {
        KaPaxNet::Socket_t s(KaPaxStr::String_t("127.0.0.1"), port);
        s.SetSoTimeout(SoTimeoutMs);
        if (tls) connections.emplace_back(s, KaPaxStr::String_t("127.0.0.1"), options);
        sockets.push_back(s);
    }
    if (write(1, "r", 1) != 1) return 1;
    char c;
    while (read(0, &c, 1) > 0) {
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 6 && std::string(argv[1]) == "--clients")
        return Clients(std::atoi(argv[2]), std::atoi(argv[3]), std::string(argv[4]) == "tls", argv[5]);
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const int idle = argc > 2 ? std::max(10, std::atoi(argv[2])) : 400;
    signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stdout, nullptr, _IONBF, 0);

    char dirTemplate[] = "/tmp/kanuv-tlsbench-XXXXXX";
    if (!mkdtemp(dirTemplate)) return 1;
    const std::string dir = dirTemplate;
    const std::string cert = dir + "/server.pem", key = dir + "/server.key";
    Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=bench-server "
        "-keyout " +
        key + " -out " + cert + " 2>&1");
    Options options;
    options.SetOwnCertificate(cert, key, "");

    std::printf("TLS server: new connections per second (openssl s_time -new, %d s per run)\n", seconds);
    std::printf("%-10s %12s %12s %8s\n", "clients", "KaSec", "nginx", "ratio");
    {
        OurServer ours(options);
        Nginx nginx(dir, cert, key);
        if (!nginx.IsRunning()) std::printf("nginx did not start (is it installed?)\n");
        for (int clients : {1, ParallelClients}) {
            double a = HandshakeRate(ours.GetPort(), clients, seconds);
            double b = nginx.IsRunning() ? HandshakeRate(nginx.GetPort(), clients, seconds) : 0;
            std::printf("%-10d %12.0f %12.0f %8.2f\n", clients, a, b, b > 0 ? a / b : 0.0);
        }
    }

    const std::string self = "/proc/self/exe";
    char exe[4096];
    ssize_t n = readlink(self.c_str(), exe, sizeof exe - 1);
    const std::string program = n > 0 ? std::string(exe, static_cast<size_t>(n)) : argv[0];
    double plain = IdleConnectionBytes(program, options, cert, idle, false);
    double tls = IdleConnectionBytes(program, options, cert, idle, true);
    std::printf("\nIdle server connection in a socket set, heap bytes each (%d connections)\n", idle);
    std::printf("%-10s %12.0f\n%-10s %12.0f\n%-10s %12.0f  (target at most %d)\n", "plain", plain, "TLS", tls,
                "TLS layer", tls - plain, 32 * 1024);
    Run("rm -rf " + dir);
    return 0;
}
