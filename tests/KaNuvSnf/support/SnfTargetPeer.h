// A scripted HTTP target of the store-and-forward tests on loopback (over the client tests'
// HttpTestPeer), and body files written as the store writes them.
#pragma once
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>
#include "KaNuvHttp/support/ClientTestSupport.h"
#include "KaNuvHttp/support/HttpTestPeer.h"
#include "KaNuvHttp/support/InflateZlib.h"
#include "KaNuvSnf/FileHandler.h"
#include "KaPaxIo/FsFileOutputStreamImpl_t.h"
#include "KaPaxNet/URI_t.h"
#include "KaSecIo/XORBufferedOutputStream.h"

namespace KaNuvSnfTest {

// Writes `body` to the body file `path` + `relative`, scrambled with the key of `relative`.
inline void StoreBodyFile(const KaPaxStr::String_t& path, const KaPaxStr::String_t& relative, const std::string& body) {
    const KaPaxStr::String_t full = path + relative;
    KaPaxIo::OutputStream_t file(new KaPaxIo::FsFileOutputStreamImpl_t(full.c_str(), 0600, false));
    KaSecIo::XORBufferedOutputStream out(file, KaNuvSnf::FileHandler::KeyOf(relative));
    out.Write(body.data(), static_cast<int>(body.size()));
    out.Close();
}

// A target that answers every request with one status line: after it has read the whole body
// (answering "100 Continue" when asked), then waits for the next request on the connection; or at
// once after the head, before "100 Continue", and closes (Early); or closes after the head without
// an answer (Never). It records each head and each body it read whole, de-chunked and inflated.
class TargetPeer {
public:
    enum class When { AfterBody, Early, Never };

    explicit TargetPeer(std::string status, When when = When::AfterBody, std::string extra = "")
        : status_(std::move(status)), when_(when), extra_(std::move(extra)), peer_([this](KaPaxNet::Socket_t& s, int) {
              struct Ended {
                  std::atomic<int>& count;
                  ~Ended() { ++count; }
              } ended{finished_};
              Serve(s);
          }) {}
    ~TargetPeer() = default;

    const KaNuvHttpTest::HttpTestPeer& Peer() const { return peer_; }
    // Called with the number of bodies read before (0 for the first) once a body was read whole,
    // before it is answered. Set before the first request comes.
    void BeforeAnswer(std::function<void(size_t index)> hook) { beforeAnswer_ = std::move(hook); }
    KaPaxNet::URI_t Uri(const std::string& path = "/snf") const { return KaPaxNet::URI_t(peer_.Url(path).c_str()); }
    int Connections() const { return peer_.Connections(); }
    // Waits until `n` connections were served to their end.
    bool WaitFinished(int n) const {
        return KaNuvHttpTest::WaitFor([&] { return finished_.load() >= n; }, 20000);
    }
    std::vector<std::string> Heads() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return heads_;
    }
    std::vector<std::string> Bodies() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return bodies_;
    }

private:
    void Serve(const KaPaxIo::Connection_t& s) {
        for (;;) {
            const std::string head = KaNuvHttpTest::HttpTestPeer::ReadHead(s);
            if (head.empty()) return;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                heads_.push_back(head);
            }
            // A status that begins with "HTTP/" is the whole status line, written as given.
            const std::string line = status_.rfind("HTTP/", 0) == 0 ? status_ : "HTTP/1.1 " + status_;
            const std::string answer = line + "\r\n" + extra_ + "Content-Length: 0\r\n\r\n";
            if (when_ == When::Early) {
                KaNuvHttpTest::HttpTestPeer::Send(s, answer);
                return;
            }
            if (when_ == When::Never) return;
            if (KaNuvHttpTest::HttpTestPeer::Field(head, "expect") == "100-continue")
                KaNuvHttpTest::HttpTestPeer::Send(s, "HTTP/1.1 100 Continue\r\n\r\n");
            std::string raw;
            if (KaNuvHttpTest::HttpTestPeer::Field(head, "transfer-encoding") == "chunked") {
                raw = KaNuvHttpTest::HttpTestPeer::ReadChunked(s);
            } else {
                const std::string length = KaNuvHttpTest::HttpTestPeer::Field(head, "content-length");
                raw = KaNuvHttpTest::HttpTestPeer::ReadExactly(s, length.empty() ? 0 : std::stoul(length));
            }
            const std::string body = KaNuvHttpTest::HttpTestPeer::Field(head, "content-encoding") == "deflate"
                                         ? KaNuvHttpTest::InflateZlib(raw)
                                         : raw;
            size_t index = 0;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                index = bodies_.size();
                bodies_.push_back(body);
            }
            if (beforeAnswer_) beforeAnswer_(index);
            KaNuvHttpTest::HttpTestPeer::Send(s, answer);
        }
    }

    const std::string status_;
    const When when_;
    const std::string extra_;
    mutable std::mutex mutex_;
    std::vector<std::string> heads_;
    std::vector<std::string> bodies_;
    std::atomic<int> finished_{0};
    std::function<void(size_t)> beforeAnswer_;
    KaNuvHttpTest::HttpTestPeer peer_;
};

}  // namespace KaNuvSnfTest
