// Round trips per second of a 100-byte echo over loopback, 64 connections:
// served by a SocketSet_t with 6 waiting threads, against one blocking thread
// per connection. Both modes face the same clients, use TCP_NODELAY on both
// ends, and echo through streams taken once per connection; the first
// WarmUpSeconds are not counted. Prints both rates and their ratio. Argument:
// seconds counted per mode (default 3); a second argument "set" or "threads"
// runs that mode alone.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

bool ReadMessage(const KaPaxIo::InputStream_t& in, char* buf) {
    int got = 0;
    while (got < MessageSize) {
        const int r = in.Read(buf + got, MessageSize - got);
        if (r < 0) return false;
        got += r;
    }
    return true;
}

// One per connection, holding its streams like a server thread does.
class EchoHandler_t : public SocketHandler_t {
public:
    explicit EchoHandler_t(const Socket_t& s) : in_(s.GetInputStream()), out_(s.GetOutputStream()) {}
    void Process(KaPaxIo::Connection_t& c) override {
        char buf[MessageSize];
        if (ReadMessage(in_, buf))
            out_.Write(buf, MessageSize);
        else
            c.Close();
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
// second counted over `seconds` after the warm-up.
double RunClients(const std::vector<Pair_t>& pairs, double seconds) {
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
    const auto sum = [&] {
        long long total = 0;
        for (const Counter_t& k : counters) total += k.n.load(std::memory_order_relaxed);
        return total;
    };
    std::this_thread::sleep_for(std::chrono::duration<double>(WarmUpSeconds));
    const long long before = sum();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const long long after = sum();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    stop = true;
    for (auto& t : clients) t.join();
    return static_cast<double>(after - before) / elapsed.count();
}

double SocketSetRate(double seconds) {
    ServerSocket_t listener(0, 128, "127.0.0.1");
    std::vector<Pair_t> pairs = Connect(listener);
    SocketSet_t set(Connections);
    std::vector<std::unique_ptr<EchoHandler_t>> handlers;
    for (const Pair_t& p : pairs) {
        handlers.push_back(std::make_unique<EchoHandler_t>(p.server));
        set.Add(p.server, handlers.back().get());
    }
    std::vector<std::thread> waiters;
    for (int i = 0; i < SetThreads; ++i)
        waiters.emplace_back([set] {
            try {
                while (set.Wait()) {
                }
            } catch (const std::exception& e) {
                std::fprintf(stderr, "Wait: %s\n", e.what());
            }
        });
    const double rate = RunClients(pairs, seconds);
    set.Close();
    for (auto& t : waiters) t.join();
    return rate;
}

double ThreadPerConnectionRate(double seconds) {
    ServerSocket_t listener(0, 128, "127.0.0.1");
    std::vector<Pair_t> pairs = Connect(listener);
    std::vector<std::thread> servers;
    for (const Pair_t& p : pairs)
        servers.emplace_back([server = p.server] {
            char buf[MessageSize];
            KaPaxIo::InputStream_t in = server.GetInputStream();
            KaPaxIo::OutputStream_t out = server.GetOutputStream();
            try {
                while (ReadMessage(in, buf)) out.Write(buf, MessageSize);
            } catch (const std::exception&) {
            }
        });
    const double rate = RunClients(pairs, seconds);
    for (const Pair_t& p : pairs) p.client.ShutdownOutput();
    for (auto& t : servers) t.join();
    return rate;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    if (seconds <= 0 || seconds > 600) {
        std::fprintf(stderr, "usage: %s [seconds per mode, 0..600]\n", argv[0]);
        return 2;
    }
    const std::string only = argc > 2 ? argv[2] : "";
    const double set = only == "threads" ? 0 : SocketSetRate(seconds);
    const double threads = only == "set" ? 0 : ThreadPerConnectionRate(seconds);
    std::printf("100-byte echo, %d connections, loopback, %.1f s per mode after %.1f s warm-up\n", Connections, seconds,
                WarmUpSeconds);
    std::printf("SocketSet_t, %d threads:         %12.0f round trips/s\n", SetThreads, set);
    std::printf("blocking thread per connection: %12.0f round trips/s\n", threads);
    std::printf("ratio socket set / thread per connection: %.3f\n", threads > 0 ? set / threads : 0.0);
    return 0;
}
