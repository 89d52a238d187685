// A loopback port in front of another one for the establisher tests: while open it passes the bytes
// of each connection both ways to the target port; while shut it resets each connection at once.
// The port stays the same whatever the mode, so that a proxy entry naming it can fail and then
// succeed.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <thread>
#include <vector>

namespace KaNuvRcTest {

class TcpGate {
public:
    explicit TcpGate(int targetPort) : targetPort_(targetPort) {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address = Loopback(0);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 16);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { Accept(); });
    }
    ~TcpGate() {
        stop_ = true;
        acceptor_.join();
        for (std::thread& t : relays_) t.join();
        ::close(listener_);
    }
    TcpGate(const TcpGate&) = delete;
    TcpGate& operator=(const TcpGate&) = delete;

    int Port() const { return port_; }
    void SetOpen(bool open) { open_ = open; }
    // Connections accepted so far, in either mode.
    int Accepted() const { return accepted_; }

private:
    static constexpr int PollSliceMs = 20;

    static sockaddr_in Loopback(int port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }

    static void Reset(int fd) {
        linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        ::close(fd);
    }

    void Accept() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, PollSliceMs) <= 0) continue;
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) continue;
            ++accepted_;
            if (!open_) {
                Reset(fd);
                continue;
            }
            relays_.emplace_back([this, fd] { Relay(fd); });
        }
    }

    void Relay(int client) {
        const int target = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = Loopback(targetPort_);
        if (::connect(target, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(target);
            Reset(client);
            return;
        }
        char buffer[16384];
        bool done = false;
        while (!stop_ && !done) {
            pollfd p[2] = {{client, POLLIN, 0}, {target, POLLIN, 0}};
            if (::poll(p, 2, PollSliceMs) <= 0) continue;
            for (int i = 0; i < 2 && !done; ++i) {
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t n = ::read(p[i].fd, buffer, sizeof buffer);
                if (n <= 0) {
                    done = true;
                    break;
                }
                for (ssize_t off = 0; off < n;) {
                    const ssize_t w = ::send(p[1 - i].fd, buffer + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
                    if (w <= 0) {
                        done = true;
                        break;
                    }
                    off += w;
                }
            }
        }
        ::close(client);
        ::close(target);
    }

    const int targetPort_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> open_{false};
    std::atomic<int> accepted_{0};
    std::thread acceptor_;
    // Touched by the acceptor thread only, and joined after it.
    std::vector<std::thread> relays_;
};

}  // namespace KaNuvRcTest
