// Test support for the addressing classes: a name service of fixed tables that
// counts its calls, a clock the test moves, and a private configuration root,
// so that no test depends on the machine's DNS, time or configuration.
#pragma once
#include <gtest/gtest.h>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>
#include <stdlib.h>
#include <string>
#include "KaNuvHttp/AddressText.h"
#include "KaNuvHttp/IPCache.h"
#include "KaNuvHttp/address/IPCacheImpl.h"
#include "KaNuvHttp/Resolver.h"
#include "KaPaxConfig/ConfigUpdate_t.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxRuntime/Dir_t.h"
#include "support/MessageNumber.h"

namespace KaNuvHttpTest {

class StubResolver : public KaNuvHttp::Resolver {
public:
    // Short names are also found with this domain appended, as a search domain would.
    std::string searchDomain = "dept.corp";
    std::string localName = "node0.dept.corp";

    void AddHost(const std::string& name, const std::string& address) {
        std::lock_guard<std::mutex> lock(mutex_);
        forward_[name] = address;
        reverse_[address] = name;
    }
    void AddForward(const std::string& name, const std::string& address) {
        std::lock_guard<std::mutex> lock(mutex_);
        forward_[name] = address;
    }

    KaPaxStr::String_t GetHostAddress(const KaPaxStr::String_t& name) override {
        ++forwardCalls;
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = forward_.find(name.Std());
        if (it == forward_.end() && name.Find('.') < 0) it = forward_.find(name.Std() + "." + searchDomain);
        if (it == forward_.end()) throw KaPaxMsg::RuntimeException_t("unknown host");
        return KaPaxStr::String_t(it->second);
    }
    KaPaxStr::String_t GetHostName(const KaPaxStr::String_t& address) override {
        ++reverseCalls;
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = reverse_.find(address.Std());
        if (it == reverse_.end()) throw KaPaxMsg::RuntimeException_t("unknown address");
        return KaPaxStr::String_t(it->second);
    }
    KaPaxStr::String_t GetLocalHostName() override { return KaPaxStr::String_t(localName); }

    int Calls() const { return forwardCalls + reverseCalls; }

    std::atomic<int> forwardCalls{0};
    std::atomic<int> reverseCalls{0};

private:
    std::mutex mutex_;
    std::map<std::string, std::string, KaNuvHttp::AddressText::LessNoCase> forward_;
    std::map<std::string, std::string, KaNuvHttp::AddressText::LessNoCase> reverse_;
};

// The configuration store of the test process lives in a directory of its own.
inline const std::string& TestRoot() {
    static const std::string root = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "kanuv-addr-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        struct Remover {
            std::string path;
            ~Remover() {
                std::error_code ignored;
                std::filesystem::remove_all(path, ignored);
            }
        };
        static Remover remover{pattern};
        return pattern;
    }();
    return root;
}

inline std::atomic<long long>& FakeSeconds() {
    static std::atomic<long long> now{1000};
    return now;
}

inline long long FakeClock() { return FakeSeconds().load(); }

// Installs a fresh stub resolver and the fake clock over an empty cache, and
// restores the system's resolver, the real clock and the configuration afterwards.
class AddressFixture : public ::testing::Test {
protected:
    void SetUp() override {
        KaPaxRuntime::Dir_t::SetRoot(TestRoot().c_str());
        resolver = std::make_shared<StubResolver>();
        previous_ = KaNuvHttp::Resolver::Set(resolver);
        KaNuvHttp::IPCacheImpl::Instance().SetClock(&FakeClock);
        KaNuvHttp::IPCache::ClearIPCache();
        resolver->forwardCalls = 0;
        resolver->reverseCalls = 0;
    }
    void TearDown() override {
        for (const auto& key : httpKeys_) {
            KaPaxConfig::ConfigUpdate_t update;
            update.RemoveAttr("nuv.http", key.c_str());
            update.Apply(false);
        }
        KaNuvHttp::IPCacheImpl::Instance().SetClock(nullptr);
        KaNuvHttp::Resolver::Set(previous_);
        KaNuvHttp::IPCache::ClearIPCache();
    }
    // Sets a key of "nuv.http" in this process only, and clears the cache so that it is read.
    void SetHttpKey(const std::string& key, const std::string& value) {
        KaPaxConfig::ConfigUpdate_t update;
        update.SetAttr("nuv.http", key.c_str(), value.c_str());
        update.Apply(false);
        httpKeys_.push_back(key);
        KaNuvHttp::IPCache::ClearIPCache();
    }
    static void Advance(long long seconds) { FakeSeconds() += seconds; }

    static std::string IP(const std::string& name) {
        KaPaxArray::CharArray_t ip;
        KaNuvHttp::IPCache::GetIPAddress(KaPaxArray::CharArray_t(name), ip);
        return ip.ToStdString();
    }
    static std::string Node(const std::string& ip) {
        KaPaxArray::CharArray_t name;
        KaNuvHttp::IPCache::GetNodeName(KaPaxArray::CharArray_t(ip), name);
        return name.ToStdString();
    }

    std::shared_ptr<StubResolver> resolver;

private:
    std::shared_ptr<KaNuvHttp::Resolver> previous_;
    std::vector<std::string> httpKeys_;
};

using KaNuvTest::MessageNumber;

}  // namespace KaNuvHttpTest
