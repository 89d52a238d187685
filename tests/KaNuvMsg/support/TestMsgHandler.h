// A message handler for tests: a fixed path and flags, counts of its calls, and a Process
// that runs a function the test sets.
#pragma once
#include <atomic>
#include <functional>
#include <string>
#include "KaNuvMsg/MsgHandler.h"

namespace KaNuvMsgTest {

// The counters are atomic because server threads call the overrides. The std::function hooks have
// no locking, so they are set before the handler is handed over.
class TestMsgHandler : public KaNuvMsg::MsgHandler {
public:
    explicit TestMsgHandler(std::string path, bool threadSafe = false, bool memoryBased = true,
                            bool authRequired = false)
        : path_(std::move(path)), threadSafe_(threadSafe), memoryBased_(memoryBased), authRequired_(authRequired) {}

    bool IsAuthRequired() override { return authRequired_; }
    // Counts every call, then runs onProcess if one is set; with none set, the message is left
    // untouched.
    void Process(KaNuvMsg::IncomingMsg& msg) override {
        ++processes;
        if (onProcess) onProcess(msg);
    }
    const char* GetBasePath() override { return path_.c_str(); }
    // IsThreadSafe is const yet counts its calls, which is why threadSafeAsked is mutable.
    bool IsThreadSafe() const override {
        ++threadSafeAsked;
        return threadSafe_;
    }
    bool IsMemoryBased() const override { return memoryBased_; }
    void Attach() override {
        ++attaches;
        if (onAttach) onAttach();
    }
    void Detach() override {
        ++detaches;
        if (onDetach) onDetach();
    }

    std::function<void(KaNuvMsg::IncomingMsg&)> onProcess;
    std::function<void()> onAttach;
    std::function<void()> onDetach;
    std::atomic<int> processes{0};
    std::atomic<int> attaches{0};
    std::atomic<int> detaches{0};
    mutable std::atomic<int> threadSafeAsked{0};

private:
    std::string path_;
    bool threadSafe_;
    bool memoryBased_;
    bool authRequired_;
};

}  // namespace KaNuvMsgTest
