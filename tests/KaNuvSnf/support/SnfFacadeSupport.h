// Pieces the store facade tests share: a plain request in place of an output request, a recorder
// of delivery orders in place of the delivery queues, a recording notification handler, and a
// request buffered as an output request buffers one (add, body file, size, valid mark).
#pragma once
#include <gtest/gtest.h>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>
#include "KaNuvSnf/DeliveryQueueMember.h"
#include "KaNuvSnf/IAddDeliveryOrder.h"
#include "KaNuvSnf/INotify.h"
#include "KaNuvSnf/ISnfRequestData.h"
#include "KaNuvSnf/RequestStatus.h"
#include "KaNuvSnf/SnfBufferStores.h"
#include "KaNuvSnf/SnfBufferedRequest.h"
#include "KaNuvSnf/SnfStore.h"
#include "KaNuvSnf/support/SnfStoreSupport.h"
#include "KaPaxConfig/Configuration_t.h"

namespace KaNuvSnfTest {

struct PlainRequest : KaNuvSnf::ISnfRequestData {
    std::vector<std::pair<std::string, std::string>> targets;
    int priority = 1;
    int timeout = 0;
    bool keep = false;
    uint64_t bytes = 0;

    void GetTargets(KaNuvSnf::StringList& texts, KaNuvSnf::StringList& ids) const override {
        for (const auto& [uri, id] : targets) {
            texts.Add(KaPaxStr::String_t(uri));
            ids.Add(KaPaxStr::String_t(id));
        }
    }
    int GetPriority() const override { return priority; }
    int GetTimeout() const override { return timeout; }
    bool GetKeepStatus() const override { return keep; }
    uint64_t GetBufferedBytes() const override { return bytes; }
};

class RecordingOrders : public KaNuvSnf::IAddDeliveryOrder {
public:
    void AddDeliveryOrder(KaNuvSnf::DeliveryQueueMember& order) override {
        std::lock_guard<std::mutex> lock(mutex_);
        orders_.push_back(order);
    }
    std::vector<KaNuvSnf::DeliveryQueueMember> Orders() {
        std::lock_guard<std::mutex> lock(mutex_);
        return orders_;
    }
    void Reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        orders_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<KaNuvSnf::DeliveryQueueMember> orders_;
};

// One call of a notification slot: the slot, the RID, the view's states and, for slots 2 and 3,
// the body read back and the target.
struct Notice {
    int slot = 0;
    unsigned int rid = 0;
    std::vector<int> states;
    std::string body;
    std::string target;
};

class RecordingNotify : public KaNuvSnf::INotify {
public:
    // Runs inside slot 1, after the call was recorded.
    std::function<void(unsigned int, KaNuvSnf::RequestStatus&)> onFinished;
    bool throwInTimedOut = false;

    void RequestProcessingFinished(unsigned int rid, KaNuvSnf::RequestStatus& status) override {
        Record(1, rid, status, nullptr, nullptr);
        if (onFinished) onFinished(rid, status);
    }
    void RequestTimedOut(unsigned int rid, KaNuvSnf::RequestStatus& status, KaNuvSnf::SnfBufferedRequest& request,
                         KaPaxNet::URI_t const& target) override {
        Record(2, rid, status, &request, &target);
    }
    void RequestTimedOut(unsigned int rid, KaNuvSnf::RequestStatus& status,
                         KaNuvSnf::SnfBufferedRequest& request) override {
        Record(3, rid, status, &request, nullptr);
        if (throwInTimedOut) throw std::runtime_error("handler fails");
    }
    std::vector<Notice> Notices() {
        std::lock_guard<std::mutex> lock(mutex_);
        return notices_;
    }

private:
    void Record(int slot, unsigned int rid, KaNuvSnf::RequestStatus& status, KaNuvSnf::SnfBufferedRequest* request,
                const KaPaxNet::URI_t* target) {
        Notice n;
        n.slot = slot;
        n.rid = rid;
        for (status.Reset(); !status.IsAtEnd(); status.Next()) n.states.push_back(status.GetCurrent()->status);
        status.Reset();
        if (request && slot == 3) {
            char buffer[4096];
            int got;
            while ((got = request->Read(buffer, sizeof buffer)) > 0) n.body.append(buffer, static_cast<size_t>(got));
        }
        if (target) n.target = target->ToString().Std();
        std::lock_guard<std::mutex> lock(mutex_);
        notices_.push_back(n);
    }

    std::mutex mutex_;
    std::vector<Notice> notices_;
};

// A configuration naming `dir` as BUFFER_PATH, with the limit and the boundary when given.
inline KaPaxConfig::Configuration_t StoreConfig(const std::string& dir, const char* limit = nullptr,
                                                const char* boundary = nullptr) {
    KaPaxConfig::Configuration_t cfg;
    cfg.SetAttrValue("BUFFER_PATH", dir.c_str());
    cfg.SetAttrValue("APP_NAME", "snftest");
    if (limit) cfg.SetAttrValue("MAX_FILE_BUFFER_SIZE", limit);
    if (boundary) cfg.SetAttrValue("PRIORITY_BOUNDARY", boundary);
    return cfg;
}

struct BufferOptions {
    int priority = 1;
    bool keep = false;
    int timeout = 0;
    // The size the index counts for the body; the bytes written when not set.
    int64_t countedBytes = -1;
    // When set: gets the full path of the body file.
    KaPaxStr::String_t* bodyFile = nullptr;
};

// Buffers a request to `uris` with `body` as an output request does, up to its valid mark.
inline unsigned int Buffer(KaNuvSnf::SnfStore& store, const std::vector<std::string>& uris,
                           const std::string& body = "body", BufferOptions o = BufferOptions()) {
    PlainRequest r;
    for (const auto& u : uris) r.targets.emplace_back(u, "");
    r.priority = o.priority;
    r.keep = o.keep;
    r.timeout = o.timeout;
    KaPaxStr::String_t full;
    KaPaxStr::String_t relative;
    const unsigned int rid = store.AddRequest(r, full, relative, KaNuvSnf::SnfOutputRequest::Options());
    if (o.bodyFile) *o.bodyFile = full;
    {
        auto stores = KaNuvSnf::SnfBufferStores::Open(store.GetBufferPath());
        KaPaxIo::OutputStream_t out = stores->Requests().GetFileHandler().CreateBodyStream(full, relative);
        out.Write(body.data(), static_cast<int>(body.size()));
        out.Close();
    }
    store.UpdateFileSize(rid, o.countedBytes >= 0 ? static_cast<uint64_t>(o.countedBytes) : body.size());
    store.SetValidFlag(rid);
    return rid;
}

inline std::vector<unsigned int> Keys(const KaNuvSnf::SnfStore& store) {
    std::vector<unsigned int> out;
    KaNuvSnf::KeyList keys = store.GetKeyList();
    for (keys.Reset(); !keys.IsAtEnd(); keys.Next()) out.push_back(keys.GetCurrentKey());
    return out;
}

inline unsigned int Uid(const KaNuvSnf::SnfStore& store, const char* uri) {
    return store.GetTargetStore()->GetUriID(KaPaxNet::URI_t(uri));
}

inline int State(const KaNuvSnf::SnfStore& store, unsigned int rid, const char* uri) {
    return store.GetRequestSnfStatus(rid, KaPaxNet::URI_t(uri));
}

// The state stored for (rid, uid), also for a target the target store no longer knows.
inline int StoredState(const KaNuvSnf::SnfStore& store, unsigned int rid, unsigned int uid) {
    return store.GetRequestStore()->GetSnfStatus(rid, uid);
}

// Waits (bounded) until `condition` holds; false when it did not within `limitMs`.
inline bool WaitFor(const std::function<bool()>& condition, int limitMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace KaNuvSnfTest
