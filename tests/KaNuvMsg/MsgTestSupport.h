// Pieces of the messaging tests: a send-only messenger toward plain HTTP peers, and a dispatcher
// whose default handler hands every request to a test's function as an IncomingMsg.
#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cctype>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include "KaNuvHttp/Dispatcher.h"
#include "KaNuvHttp/DispatcherImpl.h"
#include "KaNuvHttp/HttpInputRequest.h"
#include "KaNuvHttp/HttpServer.h"
#include "KaNuvHttp/URIHandler.h"
#include "KaNuvHttp/support/ServerTestSupport.h"
#include "KaNuvMsg/IncomingMsg.h"
#include "KaNuvMsg/IncomingMsgImpl.h"
#include "KaNuvMsg/Messenger.h"
#include "KaPaxConfig/Configuration_t.h"
#include "support/MessageNumber.h"

namespace KaNuvMsgTest {

// A messenger that only sends, and treats its peers as plain HTTP servers (no body encoding).
inline KaNuvMsg::Messenger SendOnlyMessenger(std::vector<std::pair<std::string, std::string>> keys = {}) {
    KaPaxConfig::Configuration_t config;
    config.SetAttrValue("NUV_SERVER", "false");
    config.SetAttrValue("APP_NAME", "msgtest");
    for (const auto& [k, v] : keys) config.SetAttrValue(k.c_str(), v.c_str());
    return KaNuvMsg::Messenger(config, KaNuvMsg::Messenger::Options().SendOnly(true).RegisterWithCb(false));
}

inline std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// A field of a raw head, by its lower-case name ("" when absent).
inline std::string Field(const std::string& head, const std::string& lowerName) {
    const std::string lower = Lower(head);
    size_t at = lower.find("\r\n" + lowerName + ":");
    if (at == std::string::npos) return std::string();
    at += lowerName.size() + 3;
    while (at < head.size() && head[at] == ' ') ++at;
    return head.substr(at, head.find("\r\n", at) - at);
}

// A dispatcher on a loopback server whose default handler wraps each request in an IncomingMsg
// and runs `body` with it; the message is released while the body's failure is on its way out.
class MsgServer : public KaNuvHttp::URIHandler {
public:
    using Body = std::function<void(KaNuvMsg::IncomingMsg&)>;

    explicit MsgServer(Body body)
        : body_(std::move(body)),
          dispatcher_(KaPaxConfig::Configuration_t(), true, false),
          server_(KaNuvServerTest::MakeServer()) {
        dispatcher_->Register(this, true);
        dispatcher_.AddServer(server_, false);
    }
    ~MsgServer() override {
        dispatcher_.RemoveAllServers();
        dispatcher_->Register(static_cast<KaNuvHttp::URIHandler*>(nullptr), true);
    }
    MsgServer(const MsgServer&) = delete;
    MsgServer& operator=(const MsgServer&) = delete;

    void Process(KaNuvHttp::HttpInputRequest& request, const KaPaxNet::URI_t& uri) override {
        try {
            KaNuvMsg::IncomingMsg msg = KaNuvMsg::IncomingMsgImpl::New(request, uri);
            body_(msg);
        } catch (const KaPaxMsg::Exception_t& e) {
            Record(KaNuvTest::MessageNumber(e));
        }
        ++processed_;
    }
    const char* GetURI() override { return "/"; }
    bool GetThreadAwareFlag() const override { return true; }
    bool GetMemoryBasedFlag() const override { return false; }

    int Port() { return server_.GetPort(); }
    int Processed() const { return processed_.load(); }
    // True once `n` messages have been processed to the end (waits up to 10 s): an answer can
    // reach the client before its handler has finished.
    bool WaitProcessed(int n) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (processed_.load() < n) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    // Catalog numbers of the failures the body let out, in order.
    std::vector<int> Failures() {
        std::lock_guard<std::mutex> lock(mutex_);
        return failures_;
    }

private:
    void Record(int number) {
        std::lock_guard<std::mutex> lock(mutex_);
        failures_.push_back(number);
    }

    Body body_;
    KaNuvHttp::Dispatcher dispatcher_;
    KaNuvHttp::HttpServer server_;
    std::atomic<int> processed_{0};
    std::mutex mutex_;
    std::vector<int> failures_;
};

}  // namespace KaNuvMsgTest
