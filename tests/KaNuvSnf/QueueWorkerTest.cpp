// Queue workers sending through the real forwarder to a target on loopback: bodies arrive whole and
// in order, and a stop during a large send returns once that send has reached the target.
#include <gtest/gtest.h>
#include <memory>
#include <random>
#include <string>
#include <vector>
#include "KaNuvHttp/support/ClientTestSupport.h"
#include "KaNuvSnf/DeliveryQueueHandler.h"
#include "KaNuvSnf/HttpForwarder.h"
#include "KaNuvSnf/support/SnfFacadeSupport.h"
#include "KaNuvSnf/support/SnfTargetPeer.h"

namespace {

using namespace KaNuvSnfTest;

std::string RandomBody(size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(random() % 64 + 32);
    return out;
}

class QueueWorkerTest : public KaNuvHttpTest::ClientFixture {
protected:
    void SetUp() override {
        ClientFixture::SetUp();
        cfg_ = StoreConfig(dir_.path);
        cfg_.SetAttrValue("DELIVERY_INTERVAL", "20");
        store_ = std::make_unique<KaNuvSnf::SnfStore>(cfg_);
        handler_ = std::make_unique<KaNuvSnf::DeliveryQueueHandler>(store_.get(), cfg_);
        store_->SetDeliveryOrders(handler_->GetOrderSink());
        forwarder_ = std::make_unique<KaNuvSnf::HttpForwarder>(MakeClient(true));
    }
    void TearDown() override {
        handler_.reset();
        store_.reset();
        forwarder_.reset();
        ClientFixture::TearDown();
    }

    BufferDir dir_;
    KaPaxConfig::Configuration_t cfg_;
    std::unique_ptr<KaNuvSnf::SnfStore> store_;
    std::unique_ptr<KaNuvSnf::DeliveryQueueHandler> handler_;
    std::unique_ptr<KaNuvSnf::HttpForwarder> forwarder_;
};

TEST_F(QueueWorkerTest, BufferedBodiesReachTheTargetWholeAndInOrder) {
    TargetPeer peer("204 No Content");
    const std::string target = peer.Uri().ToString().Std();
    const std::vector<std::string> bodies = {"", "one", RandomBody(200000, 1), RandomBody(5000, 2)};
    for (const auto& b : bodies) Buffer(*store_, {target}, b);
    ASSERT_TRUE(handler_->Start(forwarder_.get()));
    ASSERT_TRUE(WaitFor([&] { return store_->GetRequestCount() == 0; }, 30000));
    EXPECT_EQ(peer.Bodies(), bodies);
}

TEST_F(QueueWorkerTest, AStopDuringALargeSendReturnsAfterTheBodyReachedTheTarget) {
    TargetPeer peer("200 OK");
    const std::string target = peer.Uri().ToString().Std();
    const std::string large = RandomBody(16u << 20, 3);
    Buffer(*store_, {target}, large);
    Buffer(*store_, {target}, "after the stop");
    ASSERT_TRUE(handler_->Start(forwarder_.get()));
    ASSERT_TRUE(WaitFor([&] { return !peer.Heads().empty(); }, 30000));
    EXPECT_TRUE(handler_->Stop(false));
    // The worker finished the order it was sending, and took no other.
    std::vector<std::string> bodies = peer.Bodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_TRUE(bodies[0] == large);
    EXPECT_EQ(store_->GetRequestCount(), 1u);
    ASSERT_TRUE(handler_->Start(forwarder_.get()));
    ASSERT_TRUE(WaitFor([&] { return store_->GetRequestCount() == 0; }, 30000));
    bodies = peer.Bodies();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[1], "after the stop");
}

}  // namespace
