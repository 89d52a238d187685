// The fixture of the broker client tests: the addressing fixture's private
// configuration store and name service (own host "node0.lab"), keys of "nuv.cb" and
// "nuv.cb.ports" set for one test and removed after it, and a fresh port table; and a
// stand-in broker on a loopback port that records each request and the registration
// file it names, and answers as the test says.
#pragma once
#include <sys/stat.h>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include "KaNuvCb/CBPort.h"
#include "KaNuvHttp/address/PortTableFixture.h"
#include "KaNuvHttp/support/HttpTestPeer.h"
#include "KaPaxConfig/ConfigUpdate_t.h"

namespace KaNuvCbTest {

// Polls `condition` every millisecond for at most `ms`; whether it became true.
template <class F>
bool WaitFor(F condition, int ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class CbFixture : public KaNuvHttpTest::PortTableFixture<&KaNuvCb::CBClearPortCache> {
protected:
    void SetCb(const std::string& key, const std::string& value) { Set("nuv.cb", key, value); }
    void SetPortsKey(const std::string& key, const std::string& value) { Set("nuv.cb.ports", key, value); }
    void SetPorts(const std::string& value) { SetPortsKey("PORTS", value); }
};

// One request as the stand-in broker received it.
struct BrokerRequest {
    std::string method;
    std::string path;
    std::string head;
    std::string body;
    // The file the body's "File=" line names, as it was when the request came.
    std::string fileName;
    std::string fileText;
    bool fileRegular = false;
    unsigned fileMode = 0;
};

// A response with `code`, its reason and `body`.
inline std::string Answer(int code, const std::string& body = std::string(), const std::string& extra = std::string()) {
    const char* reason = code == 200 ? "OK" : code == 404 ? "Not Found" : code == 503 ? "Service Unavailable" : "Other";
    return "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n" + extra + "\r\n" + body;
}

// The value of `key` in the "key=value" CR LF lines of `text`.
inline std::string LineValue(const std::string& text, const std::string& key) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    }
    return std::string();
}

class FakeBroker {
public:
    using Script = std::function<std::string(const BrokerRequest&)>;

    explicit FakeBroker(Script script)
        : script_(std::move(script)), peer_([this](KaPaxNet::Socket_t& s, int) { Serve(s); }) {}

    int Port() const { return peer_.Port(); }
    std::vector<BrokerRequest> Requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    int Count(const std::string& method) {
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        for (const auto& r : requests_) n += r.method == method;
        return n;
    }

private:
    void Serve(KaPaxNet::Socket_t& s) {
        using KaNuvHttpTest::HttpTestPeer;
        for (std::string head; !(head = HttpTestPeer::ReadHead(s)).empty();) {
            BrokerRequest r;
            r.head = head;
            r.method = head.substr(0, head.find(' '));
            const size_t pathAt = head.find(' ') + 1;
            r.path = head.substr(pathAt, head.find(' ', pathAt) - pathAt);
            const std::string length = HttpTestPeer::Field(head, "content-length");
            if (!length.empty() && std::stoul(length) > 0) r.body = HttpTestPeer::ReadExactly(s, std::stoul(length));
            r.fileName = LineValue(r.body, "File");
            if (!r.fileName.empty()) {
                struct stat info {};
                if (lstat(r.fileName.c_str(), &info) == 0) {
                    r.fileRegular = S_ISREG(info.st_mode);
                    r.fileMode = info.st_mode & 07777;
                    std::ifstream file(r.fileName, std::ios::binary);
                    r.fileText.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
                }
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(r);
            }
            const std::string answer = script_(r);
            if (answer.empty()) return;
            HttpTestPeer::Send(s, answer);
        }
    }

    Script script_;
    std::mutex mutex_;
    std::vector<BrokerRequest> requests_;
    KaNuvHttpTest::HttpTestPeer peer_;
};

// A broker that answers "Locate" with a port and everything else with a 200 whose chunked body
// never ends (bounded only so that a client that drains it fails a test rather than holding it for
// ever). Shut() tells whether a client shut such an answer's connection.
class EndlessBroker {
public:
    EndlessBroker()
        : peer_([this](KaPaxNet::Socket_t& s, int) {
              using KaNuvHttpTest::HttpTestPeer;
              const std::string head = HttpTestPeer::ReadHead(s);
              const std::string length = HttpTestPeer::Field(head, "content-length");
              if (!length.empty() && std::stoul(length) > 0) HttpTestPeer::ReadExactly(s, std::stoul(length));
              if (head.rfind("Locate ", 0) == 0) {
                  HttpTestPeer::Send(s, Answer(200, "Protocol=HTTPS\r\nPort=4711\r\n"));
                  return;
              }
              const std::string block = "10000\r\n" + std::string(65536, 'x') + "\r\n";
              HttpTestPeer::Send(s, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
              for (int blocks = 0; blocks < 100000; ++blocks) {
                  try {
                      HttpTestPeer::Send(s, block);
                  } catch (...) {
                      shut_ = true;
                      return;
                  }
              }
          }) {}
    int Port() const { return peer_.Port(); }
    // Waits up to `ms` for a shut connection and forgets it.
    bool WaitShut(int ms = 30000) {
        return WaitFor([this] { return shut_.exchange(false); }, ms);
    }

private:
    std::atomic<bool> shut_{false};
    KaNuvHttpTest::HttpTestPeer peer_;
};

}  // namespace KaNuvCbTest
