// A small file-transfer server for the client tests: one file held in memory, served by GET
// (with the "Range" forms the clients send), measured by HEAD and written by PUT in the mode its
// query names. It stalls a given number of times: a GET after half of its body, a PUT after the
// body was read and before the reply, each time keeping silent until the client gives the
// connection up. Every request head is recorded.
#pragma once
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>
#include "KaNuvHttp/support/HttpTestPeer.h"

namespace KaNuvFxTest {

class FxStallPeer {
public:
    explicit FxStallPeer(int stalls = 0)
        : stallsLeft_(stalls), peer_([this](KaPaxNet::Socket_t& s, int) { Serve(s); }) {}

    std::string Url(const std::string& path = "/nuvfxserver/file") const { return peer_.Url(path); }
    int Connections() const { return peer_.Connections(); }

    void SetFile(const std::string& content, bool exists = true) {
        std::lock_guard<std::mutex> lock(mutex_);
        file_ = content;
        exists_ = exists;
    }
    std::string File() {
        std::lock_guard<std::mutex> lock(mutex_);
        return file_;
    }
    bool Exists() {
        std::lock_guard<std::mutex> lock(mutex_);
        return exists_;
    }
    std::vector<std::string> Heads() {
        std::lock_guard<std::mutex> lock(mutex_);
        return heads_;
    }
    std::vector<std::string> Bodies() {
        std::lock_guard<std::mutex> lock(mutex_);
        return bodies_;
    }
    // The recorded heads whose request line starts with `method`.
    std::vector<std::string> Heads(const std::string& method) {
        std::vector<std::string> out;
        for (const std::string& h : Heads())
            if (h.starts_with(method + " ")) out.push_back(h);
        return out;
    }
    // Answers every request with this status and no body, when not empty.
    void AnswerAll(const std::string& status) {
        std::lock_guard<std::mutex> lock(mutex_);
        answerAll_ = status;
    }
    void SetSenderId(const std::string& id) {
        std::lock_guard<std::mutex> lock(mutex_);
        senderId_ = id;
    }

    // The bytes a GET gets for `range` from a file of `size` bytes: [from, to).
    static void Select(const std::string& range, size_t size, size_t& from, size_t& to) {
        from = 0;
        to = size;
        if (range.rfind("bytes=", 0) != 0) return;
        const std::string spec = range.substr(6);
        const size_t dash = spec.find('-');
        if (dash == std::string::npos) return;
        const std::string a = spec.substr(0, dash), b = spec.substr(dash + 1);
        if (a.empty()) {
            const size_t last = std::strtoul(b.c_str(), nullptr, 10);
            if (last < size) from = size - last;
            return;
        }
        from = std::min<size_t>(std::strtoul(a.c_str(), nullptr, 10), size);
        if (!b.empty()) to = std::min<size_t>(std::strtoul(b.c_str(), nullptr, 10) + 1, size);
        if (to < from) to = from;
    }

private:
    using Peer = KaNuvHttpTest::HttpTestPeer;

    bool TakeStall() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stallsLeft_ <= 0) return false;
        --stallsLeft_;
        return true;
    }
    // Silent until the client closes its end.
    static void Stall(KaPaxNet::Socket_t& s) {
        char buffer[4096];
        KaPaxIo::InputStream_t in = s.GetInputStream();
        while (in.Read(buffer, sizeof buffer) >= 0) {
        }
    }
    std::string Extra() {
        std::lock_guard<std::mutex> lock(mutex_);
        return senderId_.empty() ? std::string() : "SenderID: " + senderId_ + "\r\n";
    }

    void Serve(KaPaxNet::Socket_t& s) {
        for (std::string head; !(head = Peer::ReadHead(s)).empty();) {
            const std::string line = head.substr(0, head.find("\r\n"));
            const std::string method = line.substr(0, line.find(' '));
            const std::string target = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
            const size_t question = target.find('?');
            const std::string query = question == std::string::npos ? "" : target.substr(question + 1);
            std::string body;
            if (method == "PUT") {
                const std::string length = Peer::Field(head, "content-length");
                body = length.empty() ? Peer::ReadChunked(s) : Peer::ReadExactly(s, std::stoul(length));
            }
            std::string answerAll;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                heads_.push_back(head);
                bodies_.push_back(body);
                answerAll = answerAll_;
            }
            if (!answerAll.empty()) {
                Peer::Send(s, "HTTP/1.1 " + answerAll + "\r\n" + Extra() + "Content-Length: 0\r\n\r\n");
                continue;
            }
            if (method == "GET") {
                std::string content;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    content = file_;
                }
                size_t from = 0, to = 0;
                Select(Peer::Field(head, "range"), content.size(), from, to);
                const std::string bytes = content.substr(from, to - from);
                const std::string reply =
                    "HTTP/1.1 200 OK\r\n" + Extra() + "Content-Length: " + std::to_string(bytes.size()) + "\r\n\r\n";
                if (TakeStall()) {
                    Peer::Send(s, reply + bytes.substr(0, bytes.size() / 2));
                    Stall(s);
                    return;
                }
                Peer::Send(s, reply + bytes);
            } else if (method == "HEAD") {
                std::lock_guard<std::mutex> lock(mutex_);
                Peer::Send(s, exists_
                                  ? "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(file_.size()) + "\r\n\r\n"
                                  : std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"));
            } else if (method == "PUT") {
                const bool stall = TakeStall();
                std::string status = "200 OK";
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    if (query == "Create") {
                        // A stalled try of a creating upload stores nothing: the next try creates.
                        if (exists_) {
                            status = "409 Conflict";
                        } else if (!stall) {
                            file_ = body;
                            exists_ = true;
                        }
                    } else if (query == "Append" || query == "Resume") {
                        file_ += body;
                        exists_ = true;
                    } else {
                        file_ = body;
                        exists_ = true;
                    }
                }
                if (stall) {
                    Stall(s);
                    return;
                }
                Peer::Send(s, "HTTP/1.1 " + status + "\r\n" + Extra() + "Content-Length: 0\r\n\r\n");
            } else {
                Peer::Send(s, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
            }
        }
    }

    std::mutex mutex_;
    std::string file_;
    bool exists_ = false;
    int stallsLeft_;
    std::string answerAll_;
    std::string senderId_;
    std::vector<std::string> heads_;
    std::vector<std::string> bodies_;
    Peer peer_;
};

}  // namespace KaNuvFxTest
