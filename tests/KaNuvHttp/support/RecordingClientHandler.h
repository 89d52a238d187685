// A ClientHandler for the tests of client requests sent through a dispatcher: it records its calls
// in order ("A" Attach, "P" Process, "D" Detach), what its responses brought and the thread they
// came on, and lets a test wait (bounded) until its requests are no longer in flight.
#pragma once
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include "KaNuvHttp/ClientHandler.h"
#include "KaNuvHttp/HttpInputResponse.h"
#include "KaPaxThread/Thread_t.h"

namespace KaNuvDisTest {

class RecordingClientHandler : public KaNuvHttp::ClientHandler {
public:
    explicit RecordingClientHandler(bool threadAware = false) : threadAware_(threadAware) {}

    void Process(const KaNuvHttp::HttpInputResponse& response) const override {
        KaNuvHttp::HttpInputResponse readable = response;
        std::string body;
        char buffer[16384];
        for (int n; (n = readable.Read(buffer, sizeof buffer)) >= 0;) body.append(buffer, static_cast<size_t>(n));
        std::string comm;
        std::ifstream in("/proc/self/task/" + std::to_string(KaPaxThread::Thread_t::CurrentID()) + "/comm");
        std::getline(in, comm);
        std::lock_guard<std::mutex> lock(mutex_);
        events_ += "P";
        status_ = response.GetStatus().GetCode();
        body_ = std::move(body);
        threadName_ = KaPaxThread::Thread_t::CurrentName().Std();
        osName_ = comm;
        thread_ = std::this_thread::get_id();
    }
    bool GetThreadAwareFlag() const override { return threadAware_; }
    void Attach() override { Note('A'); }
    void Detach() override { Note('D'); }

    // True once both Detach calls of each of `requests` requests came (the handler then knows that
    // none of its requests is in flight), false after `limit`.
    bool WaitIdle(int requests, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return Count('D') >= 2 * requests; });
    }
    std::string Events() const { return Locked(events_); }
    int Calls(char event) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return Count(event);
    }
    std::string Status() const { return Locked(status_); }
    std::string Body() const { return Locked(body_); }
    // The thread's full name in the platform's record, and what the kernel kept of it.
    std::string ThreadName() const { return Locked(threadName_); }
    std::string OsName() const { return Locked(osName_); }
    std::thread::id Thread() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return thread_;
    }

private:
    void Note(char event) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_ += event;
        changed_.notify_all();
    }
    int Count(char event) const { return static_cast<int>(std::count(events_.begin(), events_.end(), event)); }
    std::string Locked(const std::string& field) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return field;
    }

    const bool threadAware_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    mutable std::string events_;
    mutable std::string status_;
    mutable std::string body_;
    mutable std::string threadName_;
    mutable std::string osName_;
    mutable std::thread::id thread_;
};

}  // namespace KaNuvDisTest
