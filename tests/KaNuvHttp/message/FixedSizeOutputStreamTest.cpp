/*
 * Checks that FixedSizeOutputStream, over a recording fake stream, accepts no more and no fewer
 * bytes than its announced length. A write past the length is refused whole, Close before the end
 * closes the wrapped stream and then throws, and a closed stream refuses writes and flushes.
 */
#include <gtest/gtest.h>

#include <string>

#include "KaNuvHttp/FixedSizeOutputStream.h"
#include "support/StreamFakes.h"
#include "support/MessageNumber.h"

using namespace KaNuvTest;
using KaNuvHttp::FixedSizeOutputStream;
using KaNuvTest::MessageNumber;

namespace {

TEST(FixedSizeOutputStream, RefusesMoreThanAnnounced) {
    RecordingOutputStream wire;
    FixedSizeOutputStream out(wire, 4);
    out.Write("abc", 3);
    try {
        // With 3 of 4 bytes written, 2 more would make 5, so the whole write is refused with
        // message 36, while a later 1-byte write still fits.
        out.Write("de", 2);
        FAIL() << "writing past the length must fail";
    } catch (const KaPaxMsg::IllegalArgumentError_t& e) {
        EXPECT_EQ(MessageNumber(e), 36);
    }
    EXPECT_EQ(wire.Impl().bytes, "abc") << "nothing of a refused write goes out";
    out.Write("d", 1);
    EXPECT_NO_THROW(out.Close());
    EXPECT_EQ(wire.Impl().bytes, "abcd");
}

TEST(FixedSizeOutputStream, CloseBeforeTheEndClosesAndComplains) {
    RecordingOutputStream wire;
    FixedSizeOutputStream out(wire, 4);
    out.Write("abc", 3);
    try {
        // Closing at 3 of 4 bytes throws message 37 only after closing the wrapped stream; a
        // second Close stays quiet.
        out.Close();
        FAIL() << "closing short must fail";
    } catch (const KaPaxMsg::IllegalStateError_t& e) {
        EXPECT_EQ(MessageNumber(e), 37);
    }
    EXPECT_EQ(wire.Impl().closes, 1);
    EXPECT_NO_THROW(out.Close());
    EXPECT_EQ(wire.Impl().closes, 1);
    try {
        out.Write("d", 1);
        FAIL();
    } catch (const KaPaxIo::IOException_t& e) {
        EXPECT_EQ(e.GetMessageList().Get(0).GetText(), "FixedSizeOutputStream is already closed.");
    }
    EXPECT_THROW(out.Flush(), KaPaxIo::IOException_t);
}

TEST(FixedSizeOutputStream, EmptyBodyClosesAtOnce) {
    RecordingOutputStream wire;
    FixedSizeOutputStream out(wire, 0);
    // With a length of 0 the body is complete at once, so Close succeeds without any write.
    EXPECT_NO_THROW(out.Close());
    EXPECT_EQ(wire.Impl().closes, 1);
}

TEST(FixedSizeOutputStream, FlushReachesTheWrappedStream) {
    RecordingOutputStream wire;
    FixedSizeOutputStream out(wire, 2);
    out.Flush();
    EXPECT_EQ(wire.Impl().flushes, 1);
}

}  // namespace
