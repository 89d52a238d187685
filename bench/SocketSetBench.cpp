// Round trips per second of a 100-byte echo over loopback, 64 connections:
// served by a SocketSet_t with 6 waiting threads, against one blocking thread
// per connection. Both modes face the same clients, use TCP_NODELAY on both
// ends, and echo through streams taken once per connection; the first
// WarmUpSeconds are not counted. Rounds alternate the modes; prints each
// round's rates, the serving threads' CPU time per round trip, and the medians
// and their ratio. Arguments: seconds counted per mode (default 3), "set",
// "threads" or "both" (default), rounds (default 3). Threads are named
// ("echo-client", "set-wait", "echo-conn") for perf and top. Environment:
// SERVER_CPUS and CLIENT_CPUS ("0-3", "4,5") keep the serving threads and the
// clients on those CPUs; ECHO_READ=exact makes the server read exactly one
// message per read instead of what has arrived.
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <time.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include "KaPaxNet/ServerSocket_t.h"
#include "KaPaxNet/SocketSet_t.h"
#include "KaPaxNet/Socket_t.h"

namespace {

using namespace KaPaxNet;

constexpr int Connections = 64;
constexpr int SetThreads = 6;
constexpr int MessageSize = 100;
constexpr double WarmUpSeconds = 0.5;
constexpr int MaxRounds = 50;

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

// The CPUs of SERVER_CPUS or CLIENT_CPUS ("4,5" or "4-7"); empty when unset.
cpu_set_t CpusOf(const char* variable, bool& set) {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    set = false;
    const char* v = std::getenv(variable);
    if (!v) return cpus;
    std::string list(v);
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

// Names the thread and, when the variable lists CPUs, keeps it on them.
void Place(std::thread& t, const char* name, const char* cpuVariable) {
    pthread_setname_np(t.native_handle(), name);
    bool set = false;
    const cpu_set_t cpus = CpusOf(cpuVariable, set);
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

struct Pair_t {
    Socket_t client;
    Socket_t server;
};

std::vector<Pair_t> Connect(const ServerSocket_t& listener) {
    std::vector<Pair_t> pairs;
    for (int i = 0; i < Connections; ++i) {
        Pair_t p{Socket_t("127.0.0.1", listener.GetLocalPort()), Socket_t()};
        p.server = listener.Accept();
        p.client.SetTcpNoDelay(true);
        p.server.SetTcpNoDelay(true);
        p.client.SetSoTimeout(10000);
        p.server.SetSoTimeout(10000);
        pairs.push_back(p);
    }
    return pairs;
}

// Every client runs request/response round trips; returns the round trips per
// second counted over `seconds` after the warm-up, and the CPU time per round
// trip and the scheduling figures of the serving threads over the same seconds.
Figures_t RunClients(const std::vector<Pair_t>& pairs, double seconds, const Tids_t& servers) {
    struct alignas(64) Counter_t {
        std::atomic<long long> n{0};
    };
    std::atomic<bool> stop{false};
    std::vector<Counter_t> counters(pairs.size());
    std::vector<std::thread> clients;
    for (size_t c = 0; c < pairs.size(); ++c)
        clients.emplace_back([&, c, client = pairs[c].client] {
            char req[MessageSize], resp[MessageSize];
            for (int i = 0; i < MessageSize; ++i) req[i] = static_cast<char>('a' + i % 26);
            KaPaxIo::InputStream_t in = client.GetInputStream();
            KaPaxIo::OutputStream_t out = client.GetOutputStream();
            while (!stop.load(std::memory_order_relaxed)) {
                out.Write(req, MessageSize);
                if (!ReadMessage(in, resp)) break;
                counters[c].n.fetch_add(1, std::memory_order_relaxed);
            }
        });
    for (std::thread& t : clients) Place(t, "echo-client", "CLIENT_CPUS");
    const auto sum = [&] {
        long long total = 0;
        for (const Counter_t& k : counters) total += k.n.load(std::memory_order_relaxed);
        return total;
    };
    std::this_thread::sleep_for(std::chrono::duration<double>(WarmUpSeconds));
    const long long before = sum();
    const Sched_t schedBefore = servers.Read();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const long long after = sum();
    const Sched_t schedAfter = servers.Read();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    stop = true;
    for (auto& t : clients) t.join();
    Figures_t f;
    const long long trips = after - before;
    f.rate = static_cast<double>(trips) / elapsed.count();
    const double t = trips > 0 ? static_cast<double>(trips) : 1.0;
    f.cpuPerTripUs = static_cast<double>(schedAfter.cpuNs - schedBefore.cpuNs) / 1000.0 / t;
    f.busyCpus = static_cast<double>(schedAfter.cpuNs - schedBefore.cpuNs) / 1e9 / elapsed.count();
    f.runnableWaiting = static_cast<double>(schedAfter.waitNs - schedBefore.waitNs) / 1e9 / elapsed.count();
    f.sleepsPerTrip = static_cast<double>(schedAfter.sleeps - schedBefore.sleeps) / t;
    f.preemptedPerTrip = static_cast<double>(schedAfter.preempted - schedBefore.preempted) / t;
    return f;
}

Figures_t SocketSetRate(double seconds) {
    ServerSocket_t listener(0, 128, "127.0.0.1");
    std::vector<Pair_t> pairs = Connect(listener);
    SocketSet_t set(Connections);
    std::vector<std::unique_ptr<EchoHandler_t>> handlers;
    for (const Pair_t& p : pairs) {
        handlers.push_back(std::make_unique<EchoHandler_t>(p.server));
        set.Add(p.server, handlers.back().get());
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
    const Figures_t f = RunClients(pairs, seconds, tids);
    set.Close();
    for (auto& t : waiters) t.join();
    return f;
}

Figures_t ThreadPerConnectionRate(double seconds) {
    ServerSocket_t listener(0, 128, "127.0.0.1");
    std::vector<Pair_t> pairs = Connect(listener);
    std::vector<std::thread> servers;
    Tids_t tids;
    for (const Pair_t& p : pairs)
        servers.emplace_back([server = p.server, &tids] {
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
    const Figures_t f = RunClients(pairs, seconds, tids);
    for (const Pair_t& p : pairs) p.client.ShutdownOutput();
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
    std::printf("100-byte echo, %d connections, loopback, %.1f s per mode after %.1f s warm-up, %d rounds\n",
                Connections, seconds, WarmUpSeconds, rounds);
    std::vector<double> setRates, setCpu, threadRates, threadCpu, ratios;
    for (int r = 0; r < rounds; ++r) {
        Figures_t set, threads;
        // Alternating which mode goes first evens out a drift of the machine's load.
        const bool setFirst = r % 2 == 0;
        if (setFirst && only != "threads") set = SocketSetRate(seconds);
        if (only != "set") threads = ThreadPerConnectionRate(seconds);
        if (!setFirst && only != "threads") set = SocketSetRate(seconds);
        std::printf("round %d\n", r + 1);
        Print("SocketSet_t", set);
        Print("thread per connection", threads);
        setRates.push_back(set.rate);
        setCpu.push_back(set.cpuPerTripUs);
        threadRates.push_back(threads.rate);
        threadCpu.push_back(threads.cpuPerTripUs);
        if (threads.rate > 0) ratios.push_back(set.rate / threads.rate);
    }
    std::printf("SocketSet_t, %d threads:         %12.0f round trips/s, %6.2f us CPU per round trip (medians)\n",
                SetThreads, Median(setRates), Median(setCpu));
    std::printf("blocking thread per connection: %12.0f round trips/s, %6.2f us CPU per round trip (medians)\n",
                Median(threadRates), Median(threadCpu));
    std::printf("ratio socket set / thread per connection: %.3f (median of rounds)\n", Median(ratios));
    return 0;
}
