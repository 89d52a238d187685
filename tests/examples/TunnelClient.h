// Test support for the reverse-channel proxy example: a client of the proxy on loopback, plain TCP,
// that asks for a CONNECT tunnel and then speaks HTTP through it.
#pragma once
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>
#include <cerrno>
#include <string>

namespace KaNuvExampleTest {

// Descriptors that process `pid` holds open; -1 when it is gone.
inline int DescriptorsOf(pid_t pid) {
    DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!dir) return -1;
    int n = 0;
    while (dirent* e = ::readdir(dir))
        if (e->d_name[0] != '.') ++n;
    ::closedir(dir);
    return n;
}

// What each descriptor of process `pid` names ("socket:[...]", "anon_inode:[eventfd]", a path), for
// failure messages.
inline std::string DescriptorNamesOf(pid_t pid) {
    const std::string base = "/proc/" + std::to_string(pid) + "/fd/";
    DIR* dir = ::opendir(base.c_str());
    if (!dir) return "gone";
    std::string names;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        char target[256];
        const ssize_t n = ::readlink((base + e->d_name).c_str(), target, sizeof target - 1);
        names += std::string(e->d_name) + "=" + (n > 0 ? std::string(target, static_cast<size_t>(n)) : "?") + " ";
    }
    ::closedir(dir);
    return names;
}

// One connection to a proxy on 127.0.0.1, from `source` (a loopback address; empty: the system's
// choice); every read waits at most the time-out given.
class TunnelClient {
public:
    explicit TunnelClient(int proxyPort, int timeoutMs = 20000, const std::string& source = "") {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        SetTimeout(timeoutMs);
        int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (!source.empty()) {
            sockaddr_in from{};
            from.sin_family = AF_INET;
            ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return;
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(proxyPort));
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~TunnelClient() { Close(); }
    TunnelClient(const TunnelClient&) = delete;
    TunnelClient& operator=(const TunnelClient&) = delete;

    bool Connected() const { return connected_; }
    void SetTimeout(int timeoutMs) {
        timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    void Close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    bool Send(const std::string& bytes) {
        for (size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // A response head (up to and with the empty line), read byte by byte so that nothing after it
    // is taken; "" when the connection ended or the time-out passed first.
    std::string ReadHead() {
        std::string head;
        char c;
        while (head.size() < 65536) {
            const ssize_t n = ::recv(fd_, &c, 1, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n != 1) return "";
            head += c;
            if (head.ends_with("\r\n\r\n")) return head;
        }
        return "";
    }
    // The status line of the proxy's answer to a CONNECT for `target`; "" when none came.
    std::string Connect(const std::string& target) {
        if (!connected_ || !Send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n")) return "";
        const std::string head = ReadHead();
        return head.substr(0, head.find("\r\n"));
    }
    // A GET of `path` through the tunnel: the status line and the body (of Content-Length);
    // "" when no whole answer came.
    std::string Get(const std::string& host, const std::string& path, std::string* body = nullptr) {
        if (!Send("GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n")) return "";
        const std::string head = ReadHead();
        if (head.empty()) return "";
        const std::string lower = Lower(head);
        const size_t length = lower.find("\r\ncontent-length:");
        if (length == std::string::npos) return "";
        const std::string got = ReadBytes(std::stoul(head.substr(length + 17)));
        if (body) *body = got;
        return head.substr(0, head.find("\r\n"));
    }
    // Reads `n` bytes (fewer at the end or the time-out).
    std::string ReadBytes(size_t n) {
        std::string out(n, '\0');
        size_t got = 0;
        for (ssize_t r; got < n && (r = ::recv(fd_, out.data() + got, n - got, 0)) != 0;) {
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) break;
            got += static_cast<size_t>(r);
        }
        out.resize(got);
        return out;
    }
    // Whether the peer ends the connection (an end or a reset) within the time-out, dropping what
    // comes before.
    bool Ended() {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n > 0) continue;
            if (n < 0 && errno == EINTR) continue;
            return n == 0 || errno == ECONNRESET;
        }
    }

private:
    static std::string Lower(std::string text) {
        for (char& c : text)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return text;
    }

    int fd_ = -1;
    bool connected_ = false;
};

}  // namespace KaNuvExampleTest
