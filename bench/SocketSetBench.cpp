// Round trips per second of a 100-byte echo over loopback, 64 connections:
// served by a SocketSet_t with 6 waiting threads, against one blocking thread
// per connection. Prints both rates and their ratio. Argument: seconds per mode
// (default 3); a second argument "set" or "threads" runs that mode alone.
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

bool ReadMessage(const KaPaxIo::InputStream_t& in, char* buf) {
    int got = 0;
    while (got < MessageSize) {
        const int r = in.Read(buf + got, MessageSize - got);
        if (r < 0) return false;
        got += r;
    }
    return true;
}

class EchoHandler_t : public SocketHandler_t {
public:
    void Process(KaPaxIo::Connection_t& c) override {
        char buf[MessageSize];
        if (ReadMessage(c.GetInputStream(), buf)) c.GetOutputStream().Write(buf, MessageSize);
        else c.Close();
    }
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

// Every client runs request/response round trips for `seconds`; returns round trips per second.
double RunClients(const std::vector<Pair_t>& pairs, double seconds) {
    std::atomic<bool> stop{false};
    std::atomic<long long> total{0};
    std::vector<std::thread> clients;
    const auto start = std::chrono::steady_clock::now();
    for (const Pair_t& p : pairs)
        clients.emplace_back([&, client = p.client] {
            char req[MessageSize], resp[MessageSize];
            for (int i = 0; i < MessageSize; ++i) req[i] = static_cast<char>('a' + i % 26);
            KaPaxIo::InputStream_t in = client.GetInputStream();
            KaPaxIo::OutputStream_t out = client.GetOutputStream();
            long long n = 0;
            while (!stop.load(std::memory_order_relaxed)) {
                out.Write(req, MessageSize);
                if (!ReadMessage(in, resp)) break;
                ++n;
            }
            total += n;
        });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& t : clients) t.join();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return static_cast<double>(total.load()) / elapsed.count();
}

double SocketSetRate(double seconds) {
    ServerSocket_t listener(0, 128, "127.0.0.1");
    std::vector<Pair_t> pairs = Connect(listener);
    SocketSet_t set(Connections);
    EchoHandler_t handler;
    for (const Pair_t& p : pairs) set.Add(p.server, &handler);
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

} // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    if (seconds <= 0 || seconds > 600) {
        std::fprintf(stderr, "usage: %s [seconds per mode, 0..600]\n", argv[0]);
        return 2;
    }
    const std::string only = argc > 2 ? argv[2] : "";
    const double set = only == "threads" ? 0 : SocketSetRate(seconds);
    const double threads = only == "set" ? 0 : ThreadPerConnectionRate(seconds);
    std::printf("100-byte echo, %d connections, loopback, %.1f s per mode\n", Connections, seconds);
    std::printf("SocketSet_t, %d threads:         %12.0f round trips/s\n", SetThreads, set);
    std::printf("blocking thread per connection: %12.0f round trips/s\n", threads);
    std::printf("ratio socket set / thread per connection: %.3f\n", threads > 0 ? set / threads : 0.0);
    return 0;
}
