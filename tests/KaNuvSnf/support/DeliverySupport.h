// The delivery tests' frame: a store on a fresh buffer directory, its delivery queues fed by the
// store, a fake forwarder and a recording notification handler, and the threads of this process
// by the name the system keeps.
#pragma once
#include <map>
#include <memory>
#include <string>
#include "KaNuvSnf/DeliveryQueueHandler.h"
#include "KaNuvSnf/support/FakeForward.h"
#include "KaNuvSnf/support/SnfFacadeSupport.h"
#include "support/ThreadCount.h"

namespace KaNuvSnfTest {

// Threads of this process whose system name (the first 15 bytes of the full one) is `name`'s.
inline int ThreadsNamed(const std::string& name) { return KaNuvTest::CountThreadsNamed(name); }

class DeliveryFixture : public testing::Test {
protected:
    using Settings = std::map<std::string, std::string>;

    void Open(const Settings& settings = {}) {
        handler_.reset();
        store_.reset();
        cfg_ = StoreConfig(dir_.path);
        for (const auto& [key, value] : settings) cfg_.SetAttrValue(key.c_str(), value.c_str());
        store_ = std::make_unique<KaNuvSnf::SnfStore>(cfg_);
        handler_ = std::make_unique<KaNuvSnf::DeliveryQueueHandler>(store_.get(), cfg_);
        store_->SetDeliveryOrders(handler_->GetOrderSink());
    }
    void TearDown() override {
        forward_.ReleaseAll();
        handler_.reset();
        store_.reset();
    }
    bool Finished(unsigned int rid) {
        for (const Notice& n : notify_.Notices())
            if (n.rid == rid) return true;
        return false;
    }
    KaPaxArray::CharArray_t Key(const char* text) { return KaPaxArray::CharArray_t(text); }

    BufferDir dir_;
    KaPaxConfig::Configuration_t cfg_;
    FakeForward forward_;
    RecordingNotify notify_;
    std::unique_ptr<KaNuvSnf::SnfStore> store_;
    std::unique_ptr<KaNuvSnf::DeliveryQueueHandler> handler_;
};

}  // namespace KaNuvSnfTest
