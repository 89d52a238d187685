// A forwarder for the delivery tests: no network; each call of the two body-file slots is recorded
// (target host and port, body file, thread name, start and end), answers what the test's script
// says for it, and can be held inside the call until the test lets it go.
#pragma once
#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>
#include "KaNuvSnf/IForward.h"
#include "KaPaxThread/Thread_t.h"

namespace KaNuvSnfTest {

class FakeForward : public KaNuvSnf::IForward {
public:
    struct Call {
        std::string key;
        std::string file;
        std::string thread;
        bool withResponse = false;
        int result = 0;
        // Order numbers of the call's start and end among all starts and ends.
        int started = 0;
        int ended = 0;
    };

    // The answer for a call to `key` ("host:port") with this body file; 0 when not set.
    std::function<int(const std::string& key, const std::string& file)> script;
    // Calls to keys in this set wait inside until Release(key) or ReleaseAll.
    void Hold(const std::string& key) {
        std::lock_guard<std::mutex> lock(mutex_);
        held_[key] = 0;
    }
    // Lets `n` calls of a held key through (those inside and those to come).
    void Release(const std::string& key, int n = 1) {
        std::lock_guard<std::mutex> lock(mutex_);
        held_[key] += n;
        changed_.notify_all();
    }
    void ReleaseAll() {
        std::lock_guard<std::mutex> lock(mutex_);
        held_.clear();
        changed_.notify_all();
    }
    std::vector<Call> Calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }
    int CallsTo(const std::string& key) {
        std::lock_guard<std::mutex> lock(mutex_);
        return static_cast<int>(
            std::count_if(calls_.begin(), calls_.end(), [&](const Call& c) { return c.key == key; }));
    }
    int Active() {
        std::lock_guard<std::mutex> lock(mutex_);
        return active_;
    }
    int MaxActive() {
        std::lock_guard<std::mutex> lock(mutex_);
        return maxActive_;
    }
    // Calls that ran at once for one key (compared without case), at most.
    int MaxActivePerKey() {
        std::lock_guard<std::mutex> lock(mutex_);
        return maxPerKey_;
    }
    int Releases() {
        std::lock_guard<std::mutex> lock(mutex_);
        return releases_;
    }

    int Forward(const KaPaxNet::URI_t& target, const KaPaxStr::String_t&, const KaPaxStr::String_t& filename, bool,
                const KaNuvSnf::SnfOutputRequest::Options&, KaNuvHttp::HttpInputResponse&) override {
        return Run(target, filename, true);
    }
    int Forward(const KaPaxNet::URI_t& target, const KaPaxStr::String_t&, const KaPaxStr::String_t& filename, bool,
                const KaNuvSnf::SnfOutputRequest::Options&) override {
        return Run(target, filename, false);
    }
    int Forward(const KaPaxNet::URI_t&, const KaPaxArray::CharArray_t&, bool,
                const KaNuvSnf::SnfOutputRequest::Options&, KaNuvHttp::HttpInputResponse&) override {
        return Unused();
    }
    int Forward(const KaPaxNet::URI_t&, const KaPaxIo::InputStream_t&, int, bool,
                const KaNuvSnf::SnfOutputRequest::Options&) override {
        return Unused();
    }
    int Forward(const KaPaxNet::URI_t&, const KaPaxIo::InputStream_t&, bool,
                const KaNuvSnf::SnfOutputRequest::Options&) override {
        return Unused();
    }
    int Forward(const KaPaxNet::URI_t&, const char*, int, bool, const KaNuvSnf::SnfOutputRequest::Options&) override {
        return Unused();
    }
    int Forward(const KaPaxNet::URI_t&, const KaPaxArray::CharArray_t&, bool,
                const KaNuvSnf::SnfOutputRequest::Options&) override {
        return Unused();
    }
    void ReleaseConnections() override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++releases_;
    }
    bool GetKeepConnections() override { return false; }

private:
    static std::string Lower(std::string s) {
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    }
    int Unused() {
        ADD_FAILURE() << "the queue workers send only stored body files";
        return SNF_FW_CONNECTION_FAILED;
    }
    int Run(const KaPaxNet::URI_t& target, const KaPaxStr::String_t& filename, bool withResponse) {
        Call call;
        call.key = target.GetHost().Std() + ":" + target.GetPort().Std();
        call.file = filename.Std();
        call.thread = KaPaxThread::Thread_t::CurrentName().Std();
        call.withResponse = withResponse;
        size_t index = 0;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            call.started = ++events_;
            index = calls_.size();
            calls_.push_back(call);
            maxActive_ = std::max(maxActive_, ++active_);
            maxPerKey_ = std::max(maxPerKey_, ++perKey_[Lower(call.key)]);
            // Bounded: a test that forgets to let a call go fails instead of hanging.
            changed_.wait_for(lock, std::chrono::seconds(60), [&] {
                const auto it = held_.find(call.key);
                return it == held_.end() || it->second > 0;
            });
            if (const auto it = held_.find(call.key); it != held_.end() && it->second > 0) --it->second;
        }
        int result = -1;
        try {
            result = script ? script(call.key, call.file) : SNF_FW_SUCCEEDED;
        } catch (...) {
            Ended(index, call.key, result);
            throw;
        }
        Ended(index, call.key, result);
        return result;
    }
    void Ended(size_t index, const std::string& key, int result) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_[index].result = result;
        calls_[index].ended = ++events_;
        --active_;
        --perKey_[Lower(key)];
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::string, int> held_;
    std::vector<Call> calls_;
    std::map<std::string, int> perKey_;
    int active_ = 0;
    int maxActive_ = 0;
    int maxPerKey_ = 0;
    int events_ = 0;
    int releases_ = 0;
};

}  // namespace KaNuvSnfTest
