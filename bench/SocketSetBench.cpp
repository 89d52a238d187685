// Round trips per second of a 100-byte echo over loopback, 64 connections:
// served by a SocketSet_t with 6 waiting threads, against one blocking thread
// per connection. Both modes face the same clients, use TCP_NODELAY on both
// ends, and echo through streams taken once per connection; the first
// WarmUpSeconds are not counted. Rounds alternate the modes; prints each
// round's rates, the serving threads' CPU time per round trip, and the medians
// and their ratios (rate, and CPU per round trip). Arguments: seconds counted
// per mode (default 3), "set", "threads" or "both" (default), rounds (default
// 3). Threads are named ("echo-client", "set-wait", "echo-conn") for perf and
// top.
//
// The clients run in a child process of their own session, as a server's
// clients are other programs: the system shares CPU time between sessions
// (autogroups) first and between the threads of a session second, so clients
// in the serving process would take CPU from its serving threads in
// proportion to their numbers: 64 clients against 6 set threads, but only
// against half of 64 per-connection threads.
//
// Environment: SERVER_CPUS and CLIENT_CPUS ("0-3", "4,5") keep the serving
// threads of both modes and the clients on those CPUs; unset, the serving
// threads take the last two CPUs and the clients the others (on a machine of
// 4 CPUs or more); set but empty, nothing is pinned. ECHO_READ=exact makes the
// server read exactly one message per read instead of what has arrived.
// SET_THREADS (1..64) sets the number of the set's waiting threads. The set is made while the
// making thread runs on the serving CPUs only, as in a server started on those CPUs (taskset):
// a set takes the number of CPUs it may use from that moment.
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <time.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#include "KaPaxNet/ServerSocket_t.h"
#include "KaPaxNet/SocketSet_t.h"
#include "KaPaxNet/Socket_t.h"

namespace {

using namespace KaPaxNet;

constexpr int Connections = 64;
constexpr int DefaultSetThreads = 6;
// SET_THREADS (1..Connections) waiting threads serve the set; DefaultSetThreads when unset.
const int SetThreads = [] {
    const char* v = std::getenv("SET_THREADS");
    const int n = v ? std::atoi(v) : DefaultSetThreads;
    return n >= 1 && n <= Connections ? n : DefaultSetThreads;
}();
constexpr int MessageSize = 100;
constexpr double WarmUpSeconds = 0.5;
constexpr int MaxRounds = 50;
// A command or answer between the bench and its client process, with its newline.
constexpr size_t MaxLine = 64;
// How long the bench waits for an answer of its client process.
constexpr int AnswerTimeoutSeconds = 30;

// What one mode measured over the counted seconds; all but the rate are of
// the serving threads.
struct Figures_t {
    double rate = 0;              // round trips per second
    double cpuPerTripUs = 0;      // CPU time per round trip
    double busyCpus = 0;          // CPUs kept busy on average
    double runnableWaiting = 0;   // threads ready to run but waiting for a CPU, on average
    double sleepsPerTrip = 0;     // voluntary context switches per round trip
    double preemptedPerTrip = 0;  // involuntary context switches per round trip
};

// What the system counted for the serving threads so far.
struct Sched_t {
    long long cpuNs = 0;
    long long waitNs = 0;
    long long sleeps = 0;
    long long preempted = 0;
};

// The serving threads' ids, written by each thread as it starts.
class Tids_t {
public:
    void Add() {
        std::lock_guard<std::mutex> lock(mutex_);
        tids_.push_back(static_cast<pid_t>(::syscall(SYS_gettid)));
    }
    Sched_t Read() const {
        std::lock_guard<std::mutex> lock(mutex_);
        Sched_t s;
        for (const pid_t tid : tids_) {
            const std::string dir = "/proc/self/task/" + std::to_string(tid) + "/";
            long long run = 0, wait = 0;
            if (std::FILE* f = std::fopen((dir + "schedstat").c_str(), "r")) {
                if (std::fscanf(f, "%lld %lld", &run, &wait) == 2) s.cpuNs += run, s.waitNs += wait;
                std::fclose(f);
            }
            if (std::FILE* f = std::fopen((dir + "status").c_str(), "r")) {
                char line[256];
                long long n = 0;
                while (std::fgets(line, sizeof line, f)) {
                    if (std::sscanf(line, "voluntary_ctxt_switches: %lld", &n) == 1) s.sleeps += n;
                    if (std::sscanf(line, "nonvoluntary_ctxt_switches: %lld", &n) == 1) s.preempted += n;
                }
                std::fclose(f);
            }
        }
        return s;
    }

private:
    mutable std::mutex mutex_;
    std::vector<pid_t> tids_;
};

// The CPUs a CPU list ("4,5" or "4-7") names; `set` false when it names none.
cpu_set_t ParseCpus(const std::string& list, bool& set) {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    set = false;
    size_t pos = 0;
    while (pos < list.size()) {
        size_t end = list.find(',', pos);
        if (end == std::string::npos) end = list.size();
        const std::string item = list.substr(pos, end - pos);
        const size_t dash = item.find('-');
        const int lo = std::atoi(item.c_str());
        const int hi = dash == std::string::npos ? lo : std::atoi(item.c_str() + dash + 1);
        for (int c = lo; c <= hi && c >= 0 && c < CPU_SETSIZE; ++c) CPU_SET(c, &cpus), set = true;
        pos = end + 1;
    }
    return cpus;
}

// The CPU list of SERVER_CPUS or CLIENT_CPUS; unset, the last two CPUs serve and the others
// run the clients (on 4 CPUs or more); empty: no pinning.
std::string CpuList(const char* variable) {
    if (const char* v = std::getenv(variable)) return v;
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (online < 4) return "";
    const bool server = std::string(variable) == "SERVER_CPUS";
    return server ? std::to_string(online - 2) + "-" + std::to_string(online - 1) : "0-" + std::to_string(online - 3);
}

// Runs `make` while the calling thread may use only the CPUs of the variable (when it lists
// any), and gives the thread its CPUs back afterwards.
template <class F>
auto OnCpus(const char* cpuVariable, F make) {
    bool set = false;
    const cpu_set_t cpus = ParseCpus(CpuList(cpuVariable), set);
    cpu_set_t old;
    CPU_ZERO(&old);
    const bool pinned = set && pthread_getaffinity_np(pthread_self(), sizeof old, &old) == 0 &&
                        pthread_setaffinity_np(pthread_self(), sizeof cpus, &cpus) == 0;
    auto made = make();
    if (pinned) pthread_setaffinity_np(pthread_self(), sizeof old, &old);
    return made;
}

// Names the thread and, when the variable lists CPUs, keeps it on them.
void Place(std::thread& t, const char* name, const char* cpuVariable) {
    pthread_setname_np(t.native_handle(), name);
    bool set = false;
    const cpu_set_t cpus = ParseCpus(CpuList(cpuVariable), set);
    if (set) pthread_setaffinity_np(t.native_handle(), sizeof cpus, &cpus);
}

bool ReadMessage(const KaPaxIo::InputStream_t& in, char* buf) {
    int got = 0;
    while (got < MessageSize) {
        const int r = in.Read(buf + got, MessageSize - got);
        if (r < 0) return false;
        got += r;
    }
    return true;
}

// The server's side of the echo, in both modes: one read of what has arrived
// (up to EchoBufferSize), written back, as a server reading through a buffer
// does; with ECHO_READ=exact, one read of exactly one message, which leaves the
// socket set unsure whether the socket still holds input. False at the end.
constexpr int EchoBufferSize = 4096;
const bool ExactReads = [] {
    const char* v = std::getenv("ECHO_READ");
    return v && std::string(v) == "exact";
}();

bool EchoOnce(const KaPaxIo::InputStream_t& in, const KaPaxIo::OutputStream_t& out) {
    char buf[EchoBufferSize];
    if (ExactReads) {
        if (!ReadMessage(in, buf)) return false;
        out.Write(buf, MessageSize);
        return true;
    }
    const int n = in.Read(buf, EchoBufferSize);
    if (n < 0) return false;
    out.Write(buf, n);
    return true;
}

// One per connection, holding its streams like a server thread does.
class EchoHandler_t : public SocketHandler_t {
public:
    explicit EchoHandler_t(const Socket_t& s) : in_(s.GetInputStream()), out_(s.GetOutputStream()) {}
    void Process(KaPaxIo::Connection_t& c) override {
        if (!EchoOnce(in_, out_)) c.Close();
    }

private:
    KaPaxIo::InputStream_t in_;
    KaPaxIo::OutputStream_t out_;
};

// One line ("word [number]\n") over the stream socket between the bench and its client process.
void SendLine(int fd, const std::string& line) {
    const std::string l = line + "\n";
    size_t done = 0;
    while (done < l.size()) {
        const ssize_t n = ::write(fd, l.data() + done, l.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("the client process has gone");
        done += static_cast<size_t>(n);
    }
}

// The next line without its newline; empty at the end of the stream. Throws when a line is
// longer than MaxLine.
std::string ReadLine(int fd) {
    std::string line;
    char c;
    for (;;) {
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {};
        if (c == '\n') return line;
        line += c;
        if (line.size() >= MaxLine) throw std::runtime_error("overlong line between bench and clients");
    }
}

// The client process: connects, runs and counts round trips, and stops as the bench says.
// Commands: "connect PORT", "go", "count" (answer: the round trips so far), "stop"; each is
// answered with a line once done. Ends when the bench's end of the stream closes.
class Clients_t {
public:
    explicit Clients_t(int fd) : fd_(fd) {}
    void Serve() {
        for (;;) {
            const std::string line = ReadLine(fd_);
            if (line.empty()) break;
            if (line.rfind("connect ", 0) == 0) {
                Connect(std::atoi(line.c_str() + 8));
                SendLine(fd_, "connected");
            } else if (line == "go") {
                Go();
                SendLine(fd_, "going");
            } else if (line == "count") {
                SendLine(fd_, std::to_string(Count()));
            } else if (line == "stop") {
                Stop();
                SendLine(fd_, "stopped");
            } else {
                throw std::runtime_error("unknown command: " + line);
            }
        }
        Stop();
    }

private:
    struct alignas(64) Counter_t {
        std::atomic<long long> n{0};
    };

    void Connect(int port) {
        for (int i = 0; i < Connections; ++i) {
            Socket_t client("127.0.0.1", port);
            client.SetTcpNoDelay(true);
            client.SetSoTimeout(10000);
            sockets_.push_back(client);
        }
    }
    void Go() {
        stop_ = false;
        counters_ = std::vector<Counter_t>(sockets_.size());
        for (size_t c = 0; c < sockets_.size(); ++c)
            threads_.emplace_back([this, c, client = sockets_[c]] {
                char req[MessageSize], resp[MessageSize];
                for (int i = 0; i < MessageSize; ++i) req[i] = static_cast<char>('a' + i % 26);
                try {
                    KaPaxIo::InputStream_t in = client.GetInputStream();
                    KaPaxIo::OutputStream_t out = client.GetOutputStream();
                    while (!stop_.load(std::memory_order_relaxed)) {
                        out.Write(req, MessageSize);
                        if (!ReadMessage(in, resp)) break;
                        counters_[c].n.fetch_add(1, std::memory_order_relaxed);
                    }
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "echo client: %s\n", e.what());
                }
            });
        for (std::thread& t : threads_) Place(t, "echo-client", "CLIENT_CPUS");
    }
    long long Count() const {
        long long total = 0;
        for (const Counter_t& k : counters_) total += k.n.load(std::memory_order_relaxed);
        return total;
    }
    void Stop() {
        stop_ = true;
        for (std::thread& t : threads_) t.join();
        threads_.clear();
        for (const Socket_t& s : sockets_) s.Close();
        sockets_.clear();
    }

    const int fd_;
    std::atomic<bool> stop_{false};
    std::vector<Socket_t> sockets_;
    std::vector<Counter_t> counters_;
    std::vector<std::thread> threads_;
};

// The bench's side of the client process.
class ClientProcess_t {
public:
    ClientProcess_t() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::runtime_error("socketpair failed");
        // Forked before the bench starts a thread: the child is a plain copy.
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            ::close(fds[0]);
            // A session of its own, and so a CPU share of its own; it ends with the bench.
            ::setsid();
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            ::prctl(PR_SET_NAME, "echo-clients");
            int rc = 0;
            try {
                Clients_t(fds[1]).Serve();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "echo clients: %s\n", e.what());
                rc = 1;
            }
            std::fflush(nullptr);
            ::_exit(rc);
        }
        ::close(fds[1]);
        fd_ = fds[0];
        // Every answer within AnswerTimeoutSeconds, or the bench stops.
        timeval tv{AnswerTimeoutSeconds, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~ClientProcess_t() {
        ::close(fd_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    ClientProcess_t(const ClientProcess_t&) = delete;
    ClientProcess_t& operator=(const ClientProcess_t&) = delete;

    // Sends the command and returns its answer.
    std::string Ask(const std::string& command) {
        Send(command);
        return Answer(command);
    }
    void Send(const std::string& command) { SendLine(fd_, command); }
    // The answer to the command sent last.
    std::string Answer(const std::string& command) {
        const std::string answer = ReadLine(fd_);
        if (answer.empty()) throw std::runtime_error("no answer from the client process to " + command);
        return answer;
    }
    long long Count() { return std::atoll(Ask("count").c_str()); }

private:
    int fd_ = -1;
    pid_t pid_ = -1;
};

// Accepts the client process's connections to the listener.
std::vector<Socket_t> Accept(ClientProcess_t& clients, const ServerSocket_t& listener) {
    const std::string command = "connect " + std::to_string(listener.GetLocalPort());
    clients.Send(command);
    std::vector<Socket_t> sockets;
    for (int i = 0; i < Connections; ++i) {
        Socket_t s = listener.Accept();
        s.SetTcpNoDelay(true);
        s.SetSoTimeout(10000);
        sockets.push_back(s);
    }
    clients.Answer(command);
    return sockets;
}

// The clients run request/response round trips over the accepted connections;
// returns the round trips per second counted over `seconds` after the warm-up,
// and the CPU time per round trip and the scheduling figures of the serving
// threads over the same seconds.
Figures_t RunClients(ClientProcess_t& clients, double seconds, const Tids_t& servers) {
    clients.Ask("go");
    std::this_thread::sleep_for(std::chrono::duration<double>(WarmUpSeconds));
    // Each count and each reading of the serving threads' figures is timed on its own: on a
    // loaded machine either may take a while, and a shared window would credit one with the other's.
    using SteadyClock = std::chrono::steady_clock;
    const long long before = clients.Count();
    const auto countedBefore = SteadyClock::now();
    const auto readBefore = SteadyClock::now();
    const Sched_t schedBefore = servers.Read();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const long long after = clients.Count();
    const auto countedAfter = SteadyClock::now();
    const auto readAfter = SteadyClock::now();
    const Sched_t schedAfter = servers.Read();
    const std::chrono::duration<double> counted = countedAfter - countedBefore;
    const std::chrono::duration<double> elapsed = readAfter - readBefore;
    clients.Ask("stop");
    Figures_t f;
    const long long trips = after - before;
    f.rate = static_cast<double>(trips) / counted.count();
    const double t = trips > 0 ? static_cast<double>(trips) : 1.0;
    f.cpuPerTripUs = static_cast<double>(schedAfter.cpuNs - schedBefore.cpuNs) / 1000.0 / t;
    f.busyCpus = static_cast<double>(schedAfter.cpuNs - schedBefore.cpuNs) / 1e9 / elapsed.count();
    f.runnableWaiting = static_cast<double>(schedAfter.waitNs - schedBefore.waitNs) / 1e9 / elapsed.count();
    f.sleepsPerTrip = static_cast<double>(schedAfter.sleeps - schedBefore.sleeps) / t;
    f.preemptedPerTrip = static_cast<double>(schedAfter.preempted - schedBefore.preempted) / t;
    return f;
}

Figures_t SocketSetRate(ClientProcess_t& clients, double seconds) {
    ServerSocket_t listener(0, 128, "127.0.0.1");
    const std::vector<Socket_t> servers = Accept(clients, listener);
    const SocketSet_t set = OnCpus("SERVER_CPUS", [] { return SocketSet_t(Connections); });
    std::vector<std::unique_ptr<EchoHandler_t>> handlers;
    for (const Socket_t& s : servers) {
        handlers.push_back(std::make_unique<EchoHandler_t>(s));
        set.Add(s, handlers.back().get());
    }
    std::vector<std::thread> waiters;
    Tids_t tids;
    for (int i = 0; i < SetThreads; ++i)
        waiters.emplace_back([set, &tids] {
            tids.Add();
            try {
                while (set.Wait()) {
                }
            } catch (const std::exception& e) {
                std::fprintf(stderr, "Wait: %s\n", e.what());
            }
        });
    for (std::thread& t : waiters) Place(t, "set-wait", "SERVER_CPUS");
    const Figures_t f = RunClients(clients, seconds, tids);
    set.Close();
    for (auto& t : waiters) t.join();
    return f;
}

Figures_t ThreadPerConnectionRate(ClientProcess_t& clients, double seconds) {
    ServerSocket_t listener(0, 128, "127.0.0.1");
    const std::vector<Socket_t> sockets = Accept(clients, listener);
    std::vector<std::thread> servers;
    Tids_t tids;
    for (const Socket_t& s : sockets)
        servers.emplace_back([server = s, &tids] {
            tids.Add();
            KaPaxIo::InputStream_t in = server.GetInputStream();
            KaPaxIo::OutputStream_t out = server.GetOutputStream();
            try {
                while (EchoOnce(in, out)) {
                }
            } catch (const std::exception&) {
            }
        });
    for (std::thread& t : servers) Place(t, "echo-conn", "SERVER_CPUS");
    // The clients have closed their ends: each serving thread reads the end.
    const Figures_t f = RunClients(clients, seconds, tids);
    for (auto& t : servers) t.join();
    return f;
}

void Print(const char* mode, const Figures_t& f) {
    std::printf(
        "  %-22s %9.0f/s, serving threads: %6.2f us CPU per round trip, %4.2f CPUs busy, %5.2f waiting for a "
        "CPU, %5.3f sleeps and %5.3f preemptions per round trip\n",
        mode, f.rate, f.cpuPerTripUs, f.busyCpus, f.runnableWaiting, f.sleepsPerTrip, f.preemptedPerTrip);
}

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    const std::string only = argc > 2 ? argv[2] : "both";
    const int rounds = argc > 3 ? std::atoi(argv[3]) : 3;
    if (seconds <= 0 || seconds > 600 || (only != "both" && only != "set" && only != "threads") || rounds < 1 ||
        rounds > MaxRounds) {
        std::fprintf(stderr, "usage: %s [seconds per mode, 0..600] [set|threads|both] [rounds, 1..%d]\n", argv[0],
                     MaxRounds);
        return 2;
    }
    // Before any thread starts.
    ClientProcess_t clients;
    const std::string serverCpus = CpuList("SERVER_CPUS"), clientCpus = CpuList("CLIENT_CPUS");
    std::printf(
        "100-byte echo, %d connections, loopback, %.1f s per mode after %.1f s warm-up, %d rounds; serving "
        "threads on CPUs %s, clients (a process of their own session) on CPUs %s\n",
        Connections, seconds, WarmUpSeconds, rounds, serverCpus.empty() ? "any" : serverCpus.c_str(),
        clientCpus.empty() ? "any" : clientCpus.c_str());
    std::vector<double> setRates, setCpu, threadRates, threadCpu, ratios, cpuRatios;
    try {
        for (int r = 0; r < rounds; ++r) {
            Figures_t set, threads;
            // Alternating which mode goes first evens out a drift of the machine's load.
            const bool setFirst = r % 2 == 0;
            if (setFirst && only != "threads") set = SocketSetRate(clients, seconds);
            if (only != "set") threads = ThreadPerConnectionRate(clients, seconds);
            if (!setFirst && only != "threads") set = SocketSetRate(clients, seconds);
            std::printf("round %d\n", r + 1);
            Print("SocketSet_t", set);
            Print("thread per connection", threads);
            std::fflush(stdout);
            setRates.push_back(set.rate);
            setCpu.push_back(set.cpuPerTripUs);
            threadRates.push_back(threads.rate);
            threadCpu.push_back(threads.cpuPerTripUs);
            if (threads.rate > 0) ratios.push_back(set.rate / threads.rate);
            if (set.cpuPerTripUs > 0) cpuRatios.push_back(threads.cpuPerTripUs / set.cpuPerTripUs);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "SocketSetBench: %s\n", e.what());
        return 1;
    }
    std::printf("SocketSet_t, %2d threads:        %12.0f round trips/s, %6.2f us CPU per round trip (medians)\n",
                SetThreads, Median(setRates), Median(setCpu));
    std::printf("blocking thread per connection: %12.0f round trips/s, %6.2f us CPU per round trip (medians)\n",
                Median(threadRates), Median(threadCpu));
    std::printf(
        "ratio socket set / thread per connection: %.3f round trips/s, %.3f CPU per round trip (thread "
        "per connection's over the set's; medians of rounds)\n",
        Median(ratios), Median(cpuRatios));
    return 0;
}
