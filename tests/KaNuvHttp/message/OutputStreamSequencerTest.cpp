#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "KaNuvHttp/OutputStreamSequencer.h"
#include "support/StreamFakes.h"
#include "support/MessageNumber.h"
#include "support/Waiting.h"

using namespace KaNuvTest;
using KaNuvHttp::OutputStreamSequencer;
using KaNuvTest::MessageNumber;
using KaNuvTest::StillBlocked;
using namespace std::chrono_literals;

namespace {

TEST(OutputStreamSequencer, WritesGoOutInCreationOrder) {
    RecordingOutputStream wire;
    OutputStreamSequencer seq(wire, 5000);
    KaPaxIo::OutputStream_t one = seq.Create();
    KaPaxIo::OutputStream_t two = seq.Create();
    auto second = std::async(std::launch::async, [two]() mutable {
        two.Write("second", 6);
        two.Flush();
        two.Close();
    });
    ASSERT_TRUE(StillBlocked(second));
    EXPECT_EQ(wire.Impl().bytes, "");
    one.Write("first,", 6);
    one.Close();
    ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(wire.Impl().bytes, "first,second");
    EXPECT_EQ(wire.Impl().closes, 0);
    seq.Close();
    EXPECT_EQ(wire.Impl().closes, 1);
}

TEST(OutputStreamSequencer, AbortedAndClosedSubStreams) {
    RecordingOutputStream wire;
    OutputStreamSequencer seq(wire, 200);
    KaPaxIo::OutputStream_t one = seq.Create();
    KaPaxIo::OutputStream_t two = seq.Create();
    one.Write("x", 1);
    auto closer = std::async(std::launch::async, [&seq] { seq.Close(); });
    ASSERT_EQ(closer.wait_for(30s), std::future_status::ready);
    try {
        two.Write("y", 1);
        FAIL();
    } catch (const KaPaxIo::IOException_t& e) {
        EXPECT_EQ(MessageNumber(e), 113);
        EXPECT_EQ(e.GetMessageList().Get(0).GetText(), "OutputStreamSequencer: Substream is already closed.");
    }
    one.Close();
    EXPECT_THROW(one.Write("z", 1), KaPaxIo::IOException_t);
    EXPECT_THROW(seq.Create(), KaPaxIo::IOException_t);
}

TEST(OutputStreamSequencer, CloseFailuresAreNotReported) {
    class FailingClose : public KaPaxIo::OutputStreamImpl_t {
        void Write(const char*, int) override {}
        void Close() override { throw KaPaxIo::IOException_t("close failed"); }
    };
    OutputStreamSequencer seq{KaPaxIo::OutputStream_t(new FailingClose)};
    EXPECT_NO_THROW(seq.Close());
    OutputStreamSequencer empty;
    EXPECT_THROW(empty.Create(), KaPaxMsg::IllegalStateError_t);
}

}  // namespace
