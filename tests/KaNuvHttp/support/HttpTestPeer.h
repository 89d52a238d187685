// A small HTTP/1.1 peer on a loopback port for the client tests: each accepted
// connection runs the test's script on a thread of its own. Helpers read a head,
// a chunked or fixed body, and write raw bytes, so that a script can answer
// correctly, slowly, wrongly or not at all.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#include "KaPaxIo/Connection_t.h"
#include "KaPaxIo/IOException_t.h"
#include "KaPaxNet/ServerSocket_t.h"
#include "KaPaxNet/Socket_t.h"

namespace KaNuvHttpTest {

class HttpTestPeer {
public:
    // Bound on every read of a script, so that a test never hangs on a silent client.
    static constexpr int ReadTimeoutMs = 10000;

    using Script = std::function<void(KaPaxNet::Socket_t& socket, int connection)>;

    explicit HttpTestPeer(Script script)
        : listener_(0, 50, KaPaxStr::String_t("127.0.0.1")), script_(std::move(script)) {
        acceptor_ = std::thread([this] { AcceptLoop(); });
    }
    ~HttpTestPeer() {
        stopping_ = true;
        try {
            listener_.Close();
        } catch (...) {
        }
        acceptor_.join();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto& s : sockets_) {
                try {
                    s.Interrupt();
                } catch (...) {
                }
            }
        }
        for (auto& t : threads_) t.join();
    }
    HttpTestPeer(const HttpTestPeer&) = delete;
    HttpTestPeer& operator=(const HttpTestPeer&) = delete;

    int Port() const { return listener_.GetLocalPort(); }
    int Connections() const { return accepted_.load(); }
    std::string Url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(Port()) + path; }

    // The head up to and including its empty line; "" when the client closed first.
    static std::string ReadHead(const KaPaxIo::Connection_t& s) {
        std::string head;
        KaPaxIo::InputStream_t in = s.GetInputStream();
        while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
            int c = in.Read();
            if (c < 0) return std::string();
            head += static_cast<char>(c);
            if (head.size() > 65536) throw std::runtime_error("head too long");
        }
        return head;
    }
    static std::string ReadExactly(const KaPaxIo::Connection_t& s, size_t n) {
        std::string out(n, '\0');
        size_t got = 0;
        KaPaxIo::InputStream_t in = s.GetInputStream();
        while (got < n) {
            int r = in.Read(out.data() + got, static_cast<int>(n - got));
            if (r < 0) throw std::runtime_error("end of stream in body");
            got += static_cast<size_t>(r);
        }
        return out;
    }
    static std::string ReadLine(const KaPaxIo::Connection_t& s) {
        std::string line;
        KaPaxIo::InputStream_t in = s.GetInputStream();
        for (int c; (c = in.Read()) >= 0;) {
            line += static_cast<char>(c);
            if (line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0) return line;
        }
        throw std::runtime_error("end of stream in line");
    }
    // The decoded bytes of a chunked body, trailer included up to its empty line.
    static std::string ReadChunked(const KaPaxIo::Connection_t& s, std::string* raw = nullptr) {
        std::string body;
        for (;;) {
            std::string line = ReadLine(s);
            if (raw) *raw += line;
            size_t size = std::stoul(line, nullptr, 16);
            if (size == 0) {
                std::string end = ReadLine(s);
                if (raw) *raw += end;
                return body;
            }
            std::string data = ReadExactly(s, size + 2);
            if (raw) *raw += data;
            body += data.substr(0, size);
        }
    }
    static void Send(const KaPaxIo::Connection_t& s, const std::string& bytes) {
        s.GetOutputStream().Write(bytes.data(), static_cast<int>(bytes.size()));
        s.GetOutputStream().Flush();
    }
    // The bytes in two writes split at `at`, so that the reader meets the split.
    static void SendSplit(const KaPaxIo::Connection_t& s, const std::string& bytes, size_t at) {
        Send(s, bytes.substr(0, at));
        Send(s, bytes.substr(at));
    }
    static std::string Field(const std::string& head, const std::string& lowerName) {
        size_t at = head.find("\r\n" + lowerName + ": ");
        if (at == std::string::npos) return std::string();
        at += lowerName.size() + 4;
        return head.substr(at, head.find("\r\n", at) - at);
    }
    static std::string Ok(const std::string& body, const std::string& extra = "") {
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
    }

private:
    void AcceptLoop() {
        for (int index = 0; !stopping_; ++index) {
            KaPaxNet::Socket_t s;
            try {
                s = listener_.Accept();
            } catch (...) {
                return;
            }
            s.SetSoTimeout(ReadTimeoutMs);
            ++accepted_;
            std::lock_guard<std::mutex> lock(mutex_);
            sockets_.push_back(s);
            threads_.emplace_back([this, s, index]() mutable {
                try {
                    script_(s, index);
                } catch (...) {
                    // A script ends when its client goes away.
                }
                try {
                    s.Close();
                } catch (...) {
                }
            });
        }
    }

    KaPaxNet::ServerSocket_t listener_;
    Script script_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::mutex mutex_;
    std::vector<KaPaxNet::Socket_t> sockets_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace KaNuvHttpTest
