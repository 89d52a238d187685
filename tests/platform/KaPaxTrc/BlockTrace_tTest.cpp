/*
 * Checks BlockTrace_t, a scope guard that writes an entry line when built and a leaving line when
 * destroyed, each with its mask, file and line, only when every bit of its mask is set on the
 * trace object. The exit follows the entry's decision, so lines come in pairs, and it is written
 * even when an exception unwinds the scope. TraceCapture_t collects the lines.
 */
#include <gtest/gtest.h>
#include <stdexcept>
#include "KaPaxTrc/BlockTrace_t.h"
#include "KaPaxTrc/TraceCapture_t.h"
#include "KaPaxTrc/TraceRegistry_t.h"

using KaPaxTrc::BlockTrace_t;
using KaPaxTrc::TraceCapture_t;
using KaPaxTrc::TraceObj_t;

namespace {
// One registry object shared by every test here, so each sets its mask and clears it back to 0 at
// the end.
TraceObj_t& Obj() { return KaPaxTrc::TraceRegistry_t::Instance().GetObject("block.test", 3); }
}  // namespace

TEST(BlockTrace_t, WritesEntryAndExitWhenEnabled) {
    Obj().SetMask(25);
    TraceCapture_t cap;
    {
        BlockTrace_t b(Obj(), "Impl::Run()", 25, "Impl.cpp", 10);
        EXPECT_EQ(cap.Lines().size(), 1u);
    }
    auto lines = cap.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "Entering Impl::Run()");
    EXPECT_EQ(lines[1].text, "Leaving Impl::Run()");
    for (const auto& l : lines) {
        EXPECT_EQ(l.mask, 25u);
        EXPECT_EQ(l.file, "Impl.cpp");
        EXPECT_EQ(l.line, 10u);
    }
    Obj().SetMask(0);
}

TEST(BlockTrace_t, WritesNothingWhenAnyBitIsMissing) {
    // 24 lacks the lowest bit of 25, so the required mask is not fully set.
    Obj().SetMask(24);
    TraceCapture_t cap;
    { BlockTrace_t b(Obj(), "Impl::Run()", 25, "Impl.cpp", 10); }
    EXPECT_TRUE(cap.Lines().empty());
    Obj().SetMask(0);
}

TEST(BlockTrace_t, ExitIsWrittenWhenAnExceptionLeavesTheScope) {
    Obj().SetMask(25);
    TraceCapture_t cap;
    EXPECT_THROW(
        {
            BlockTrace_t b(Obj(), "Impl::Fail()", 25, "Impl.cpp", 20);
            throw std::runtime_error("x");
        },
        std::runtime_error);
    auto lines = cap.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].text, "Leaving Impl::Fail()");
    Obj().SetMask(0);
}

TEST(BlockTrace_t, ExitLinesPairWithEntryLines) {
    TraceCapture_t cap;
    Obj().SetMask(25);
    {
        BlockTrace_t b(Obj(), "A()", 25, "f", 1);
        Obj().SetMask(0);  // turned off inside: the exit still comes
    }
    Obj().SetMask(0);
    {
        BlockTrace_t b(Obj(), "B()", 25, "f", 2);
        // The exit follows the entry, which was skipped while the mask was 0.
        Obj().SetMask(25);  // turned on inside: no exit without an entry
    }
    Obj().SetMask(0);
    auto lines = cap.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "Entering A()");
    EXPECT_EQ(lines[1].text, "Leaving A()");
}
