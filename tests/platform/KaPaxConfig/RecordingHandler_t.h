// A change handler for tests: records every change it gets and lets a test wait for them.
#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>
#include "KaPaxConfig/ConfigChangeHandler_i.h"

class RecordingHandler_t : public KaPaxConfig::ConfigChangeHandler_i {
public:
    struct Change_t {
        std::string ns;
        std::set<std::string> changed;
        KaPaxConfig::Configuration_t state;
    };

    void Update(const KaPaxConfig::ChangedConfiguration_t& change) override {
        std::lock_guard lock(mutex_);
        changes_.push_back(Change_t{change.GetNamespace().Std(), change.GetChangedKeys(), change});
        cv_.notify_all();
    }

    // True when at least `count` changes arrived within `timeout`.
    bool WaitFor(size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return changes_.size() >= count; });
    }
    std::vector<Change_t> Changes() {
        std::lock_guard lock(mutex_);
        return changes_;
    }
    size_t Count() {
        std::lock_guard lock(mutex_);
        return changes_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Change_t> changes_;
};
