// Pieces the store-and-forward client tests share: a loopback peer that records every request body
// it takes and answers as the test says (at once, or once a gate opens), a client configuration on
// a fresh buffer directory toward plain HTTP peers, and small writers of output requests.
#pragma once
#include <gtest/gtest.h>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>
#include "KaNuvHttp/support/HttpTestPeer.h"
#include "KaNuvSnf/INotify.h"
#include "KaNuvSnf/RequestStatus.h"
#include "KaNuvSnf/SnfClient.h"
#include "KaNuvSnf/support/SnfFacadeSupport.h"
#include "KaNuvSnf/support/SnfTestSupport.h"
#include "KaPaxConfig/Configuration_t.h"
#include "KaPaxNet/URI_t.h"

namespace KaNuvSnfTest {

// One request as the peer took it.
struct Taken {
    std::string method;
    std::string path;
    std::string body;
    std::string contentType;
};

class RecordingPeer {
public:
    // The status line's code and text for the n-th request (0-based) and its body.
    using Answer = std::function<std::string(int index, const std::string& body)>;

    explicit RecordingPeer(Answer answer = nullptr)
        : answer_(answer ? std::move(answer) : [](int, const std::string&) { return std::string("204 No Content"); }),
          peer_([this](KaPaxNet::Socket_t& s, int) { Serve(s); }) {}
    ~RecordingPeer() { Open(); }

    std::string Url(const std::string& path = "/snf") const { return peer_.Url(path); }
    KaPaxNet::URI_t Uri(const std::string& path = "/snf") const { return KaPaxNet::URI_t(Url(path).c_str()); }

    std::vector<Taken> Requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return taken_;
    }
    std::vector<std::string> Bodies() {
        std::vector<std::string> out;
        for (const Taken& t : Requests()) out.push_back(t.body);
        return out;
    }
    // Connections accepted so far.
    int Connections() const { return peer_.Connections(); }
    size_t Count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return taken_.size();
    }
    // Requests whose body was read but whose answer waits for Open (while the gate is closed).
    int Waiting() const { return waiting_.load(); }
    // From now on answers wait until Open.
    void Close() {
        std::lock_guard<std::mutex> lock(mutex_);
        gateOpen_ = false;
    }
    void Open() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            gateOpen_ = true;
        }
        gate_.notify_all();
    }

private:
    void Serve(KaPaxNet::Socket_t& s) {
        for (;;) {
            const std::string head = KaNuvHttpTest::HttpTestPeer::ReadHead(s);
            if (head.empty()) return;
            Taken t;
            t.method = head.substr(0, head.find(' '));
            const size_t pathAt = head.find(' ') + 1;
            t.path = head.substr(pathAt, head.find(' ', pathAt) - pathAt);
            t.contentType = KaNuvHttpTest::HttpTestPeer::Field(head, "content-type");
            const std::string length = KaNuvHttpTest::HttpTestPeer::Field(head, "content-length");
            if (!length.empty()) {
                t.body = KaNuvHttpTest::HttpTestPeer::ReadExactly(s, std::stoul(length));
            } else if (KaNuvHttpTest::HttpTestPeer::Field(head, "transfer-encoding") == "chunked") {
                t.body = KaNuvHttpTest::HttpTestPeer::ReadChunked(s);
            }
            int index;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                index = static_cast<int>(taken_.size());
                taken_.push_back(t);
            }
            {
                std::unique_lock<std::mutex> lock(mutex_);
                ++waiting_;
                // Bounded: a test that forgets to open the gate fails instead of hanging.
                gate_.wait_for(lock, std::chrono::seconds(30), [&] { return gateOpen_; });
                --waiting_;
            }
            const std::string status = answer_(index, t.body);
            KaNuvHttpTest::HttpTestPeer::Send(s, "HTTP/1.1 " + status + "\r\nContent-Length: 0\r\n\r\n");
            if (KaNuvHttpTest::HttpTestPeer::Field(head, "connection") == "close") return;
        }
    }

    Answer answer_;
    std::mutex mutex_;
    std::condition_variable gate_;
    bool gateOpen_ = true;
    std::atomic<int> waiting_{0};
    std::vector<Taken> taken_;
    KaNuvHttpTest::HttpTestPeer peer_;
};

// Counts, per request ID, the notifications that end a request.
class EndCounter : public KaNuvSnf::INotify {
public:
    void RequestProcessingFinished(unsigned int rid, KaNuvSnf::RequestStatus&) override { Count(rid); }
    void RequestTimedOut(unsigned int rid, KaNuvSnf::RequestStatus&, KaNuvSnf::SnfBufferedRequest&) override {
        Count(rid);
    }
    std::map<unsigned int, int> Counts() {
        std::lock_guard<std::mutex> lock(mutex_);
        return counts_;
    }

private:
    void Count(unsigned int rid) {
        std::lock_guard<std::mutex> lock(mutex_);
        ++counts_[rid];
    }
    std::mutex mutex_;
    std::map<unsigned int, int> counts_;
};

// A client configuration on `dir` toward plain HTTP peers: bodies go with their length and without
// "Expect: 100-continue", and the scheduler scans every 20 ms.
inline KaPaxConfig::Configuration_t ClientConfig(const std::string& dir) {
    KaPaxConfig::Configuration_t cfg = StoreConfig(dir);
    cfg.SetAttrValue("NUV_SERVER", "false");
    cfg.SetAttrValue("DISABLE_EXPECT_100", "true");
    cfg.SetAttrValue("DELIVERY_INTERVAL", "20");
    cfg.SetAttrValue("RESPONSE_TIMEOUT", "10");
    return cfg;
}

// Writes `body` in one call (none for an empty body) and sends.
inline unsigned int SendBody(const KaNuvSnf::SnfOutputRequest& request, const std::string& body) {
    if (!body.empty()) request.Write(body.data(), static_cast<int>(body.size()));
    return request.Send();
}

inline unsigned int SendTo(const KaNuvSnf::SnfClient& client, const KaPaxNet::URI_t& target, const std::string& body,
                           bool buffered = false) {
    KaNuvSnf::SnfOutputRequest::Options options;
    options.SendDirectly(!buffered);
    return SendBody(client.CreateSnfOutputRequest(target, options), body);
}

// The body files under the buffer directory.
inline int BodyFiles(const std::string& dir) {
    int n = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        if (e.is_regular_file() && e.path().filename().string().rfind("snf", 0) == 0 &&
            e.path().parent_path().filename().string().rfind("snfd", 0) == 0)
            ++n;
    return n;
}

}  // namespace KaNuvSnfTest
