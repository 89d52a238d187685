// A watched write asks its watch for input held above the socket each time it would wait for room:
// a watch that holds an answer ends the write at once, though the socket shows nothing to read and
// the write's own time-out is far away; one that holds nothing costs the write nothing.
#include "KaPaxNet/WriteWatch_i.h"
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include "KaPaxIo/IOException_t.h"
#include "KaPaxNet/SocketImpl_t.h"
#include "NetTestUtil.h"

namespace {

class HeldWatch : public KaPaxNet::WriteWatch_i {
public:
    explicit HeldWatch(Verdict_t held) : held_(held) {}
    Verdict_t PeerSent() override { return Verdict_t::Nothing; }
    void TookNothing(int) override {}
    Verdict_t HeldInput() override {
        ++asked;
        return held_;
    }
    std::atomic<int> asked{0};

private:
    const Verdict_t held_;
};

constexpr int BodyBytes = 64 << 20;
// Far beyond the bound the test waits: a write that does not ask its watch waits this long.
constexpr int WriteTimeoutMs = 600000;
constexpr int BoundMs = 30000;

// Writes `BodyBytes` to `pair.client` under `watch` on a thread of its own; the outcome's text ("" when
// the write went through).
std::future<std::string> WriteWatched(const NetTest::Pair_t& pair, HeldWatch& watch, const std::string& body) {
    pair.client.SetSoTimeout(WriteTimeoutMs);
    pair.client.SetWriteTimeout(WriteTimeoutMs);
    return std::async(std::launch::async, [&pair, &watch, &body] {
        KaPaxNet::WriteWatch_i::Scope_t scope(pair.client.GetSocketImpl(), watch);
        try {
            pair.client.GetOutputStream().Write(body.data(), BodyBytes);
            return std::string();
        } catch (const KaPaxIo::IOException_t& e) {
            return std::string(e.what());
        }
    });
}

TEST(WriteWatch_iTest, HeldInputThatEndsTheWriteEndsItAtItsFirstWait) {
    KaPaxNet::ServerSocket_t listener(0, 5, KaPaxStr::String_t("127.0.0.1"));
    const NetTest::Pair_t pair = NetTest::MakePair(listener);
    const std::string body(BodyBytes, 'h');
    HeldWatch watch(KaPaxNet::WriteWatch_i::Verdict_t::GiveUp);
    // The peer reads nothing and sends nothing: only the watch can end the write before its time-out.
    std::future<std::string> outcome = WriteWatched(pair, watch, body);
    if (outcome.wait_for(std::chrono::milliseconds(BoundMs)) != std::future_status::ready) {
        ADD_FAILURE() << "the write waited on without asking its watch";
        pair.client.Interrupt();
    }
    EXPECT_NE(outcome.get().find("the peer answered"), std::string::npos);
    EXPECT_EQ(watch.asked.load(), 1);
}

TEST(WriteWatch_iTest, NoHeldInputLeavesTheWriteToItsPeer) {
    KaPaxNet::ServerSocket_t listener(0, 5, KaPaxStr::String_t("127.0.0.1"));
    const NetTest::Pair_t pair = NetTest::MakePair(listener);
    const std::string body(BodyBytes, 'n');
    HeldWatch watch(KaPaxNet::WriteWatch_i::Verdict_t::Nothing);
    std::future<std::string> outcome = WriteWatched(pair, watch, body);
    // The peer starts to read once the write waited for room, so that the watch was asked.
    ASSERT_TRUE(NetTest::WaitFor([&] { return watch.asked.load() > 0; }, BoundMs));
    EXPECT_EQ(NetTest::ReadExactly(pair.server.GetInputStream(), BodyBytes).size(), static_cast<size_t>(BodyBytes));
    ASSERT_EQ(outcome.wait_for(std::chrono::milliseconds(BoundMs)), std::future_status::ready);
    EXPECT_EQ(outcome.get(), "");
}

}  // namespace
