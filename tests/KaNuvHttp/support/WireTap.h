// A loopback relay that keeps the bytes of each connection it carries in both directions, so that
// tests see what the wire carried.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace KaNuvServerTest {

// A loopback relay: it listens on a port the kernel picks, connects each accepted client to
// `target_` on loopback, and starts two pump threads per connection that copy the bytes each way
// and append them to that connection's `Link`, under `mutex_`.
class WireTap {
public:
    explicit WireTap(int targetPort) : target_(targetPort) {
        // `a` is value-initialised, so `sin_port` is 0 and bind takes any free loopback port;
        // getsockname then reads back the port the kernel chose.
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length) != 0)
            throw std::runtime_error("relay cannot listen");
        port_ = ntohs(a.sin_port);
        // The acceptor starts only after `port_` is set, since it reads `listener_` and `target_`.
        acceptor_ = std::thread([this] { Accept(); });
    }
    // Order matters: shutting the listener makes accept fail so the acceptor returns and adds no
    // more links; shutting both sockets of each link ends every pump's recv; descriptors are
    // closed only after the joins, so no pump touches a closed or reused one.
    ~WireTap() {
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        ::close(listener_);
        std::deque<std::thread> pumps;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto& l : links_) {
                ::shutdown(l.client, SHUT_RDWR);
                ::shutdown(l.server, SHUT_RDWR);
            }
            // The pump threads are swapped out under the lock and joined outside it, because each
            // Pump takes `mutex_` to append bytes and to mark its end.
            pumps.swap(pumps_);
        }
        for (auto& t : pumps) t.join();
        for (auto& l : links_) {
            ::close(l.client);
            ::close(l.server);
        }
    }
    WireTap(const WireTap&) = delete;
    WireTap& operator=(const WireTap&) = delete;

    int Port() const { return port_; }
    int Connections() {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<int>(links_.size());
    }
    // What the client sent on connection `i`, and what it got back.
    std::string Sent(size_t i) {
        std::lock_guard<std::mutex> lock(mutex_);
        return links_.at(i).sent;
    }
    std::string Received(size_t i) {
        std::lock_guard<std::mutex> lock(mutex_);
        return links_.at(i).received;
    }
    // Whether the server side of connection `i` has ended.
    bool ServerClosed(size_t i) {
        std::lock_guard<std::mutex> lock(mutex_);
        return links_.at(i).serverClosed;
    }

private:
    // One relayed connection: `sent` holds the client-to-server bytes, `received` the
    // server-to-client bytes, and `serverClosed` is set once the server-to-client pump reaches the
    // end.
    struct Link {
        int client = -1;
        int server = -1;
        std::string sent;
        std::string received;
        bool serverClosed = false;
    };
    void Accept() {
        for (;;) {
            const int client = ::accept(listener_, nullptr, nullptr);
            if (client < 0) return;
            const int server = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(target_));
            // When the target refuses, both sockets are dropped and no Link is added, so
            // Connections() counts only connections that reached the target.
            if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                ::close(client);
                ::close(server);
                continue;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            // `links_` is a deque, so push_back keeps references to earlier elements valid and the
            // `link` pointer held by each pump stays good.
            links_.push_back(Link{client, server, {}, {}, false});
            Link* link = &links_.back();
            // Both pumps start while the lock is held, so the destructor's swap always sees either
            // both threads of a link or neither.
            pumps_.emplace_back([this, link] { Pump(link->client, link->server, link->sent, nullptr); });
            pumps_.emplace_back(
                [this, link] { Pump(link->server, link->client, link->received, &link->serverClosed); });
        }
    }
    // Copies from `from` to `to` until recv gives 0 or an error, recording each chunk before it is
    // forwarded; at the end it marks `ended` and half-closes `to`, so the peer sees the end while
    // the other direction still runs.
    void Pump(int from, int to, std::string& sink, bool* ended) {
        char buffer[16384];
        for (;;) {
            const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                sink.append(buffer, static_cast<size_t>(n));
            }
            for (ssize_t done = 0; done < n;) {
                // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising
                // SIGPIPE in the test process.
                const ssize_t w = ::send(to, buffer + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
                // When the send fails the pump returns at once, without setting `ended` or
                // half-closing `to`.
                if (w <= 0) return;
                done += w;
            }
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (ended) *ended = true;
        ::shutdown(to, SHUT_WR);
    }

    int target_;
    int listener_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    std::mutex mutex_;
    std::deque<Link> links_;
    std::deque<std::thread> pumps_;
};

}  // namespace KaNuvServerTest
