/*
 * Checks that a trace object is enabled for a mask, and writes a line, only when every bit of that
 * mask is set in its own mask. It also checks that a capture records the object's name, kind,
 * mask, text, file and line. Each test takes its object from the registry singleton, sets a mask,
 * and lets a TraceCapture_t collect what is traced. It then sets the mask back to 0, because the
 * registry keeps the object for later tests.
 */
#include <gtest/gtest.h>
#include "KaPaxTrc/TraceCapture_t.h"
#include "KaPaxTrc/TraceRegistry_t.h"
#include "support/CaseName.h"

using KaPaxTrc::TraceCapture_t;
using KaPaxTrc::TraceObj_t;

// word is the object's mask, mask is the bits asked for, and enabled is the expected answer; for
// example word 17 (0x11) with mask 18 (0x12) is false, since bit 0x2 is not in the word.
struct EnabledCase {
    unsigned word;
    unsigned mask;
    bool enabled;
};

// Lets gtest show a failing case as word&mask rather than as raw bytes.
void PrintTo(const EnabledCase& c, std::ostream* os) { *os << c.word << '&' << c.mask; }

class TraceObjEnabled : public ::testing::TestWithParam<EnabledCase> {};

TEST_P(TraceObjEnabled, EveryBitOfTheMaskMustBeSet) {
    const EnabledCase& c = GetParam();
    TraceObj_t& obj = KaPaxTrc::TraceRegistry_t::Instance().GetObject("obj.enabled", 2);
    obj.SetMask(c.word);
    EXPECT_EQ(obj.IsEnabled(c.mask), c.enabled);
    TraceCapture_t cap;
    obj.Trace(c.mask, "t", "f", 1);
    EXPECT_EQ(cap.Lines().size(), c.enabled ? 1u : 0u);
    // The registry keeps "obj.enabled" for the next case, so the mask is cleared here.
    obj.SetMask(0);
}

INSTANTIATE_TEST_SUITE_P(Table, TraceObjEnabled,
                         ::testing::Values(EnabledCase{17, 17, true}, EnabledCase{17, 1, true},
                                           EnabledCase{17, 16, true}, EnabledCase{17, 18, false},
                                           EnabledCase{1, 17, false}, EnabledCase{0, 2, false},
                                           EnabledCase{0xffffffff, 25, true}, EnabledCase{24, 25, false}),
                         [](const auto& info) {
                             // Each instance is named after its index and its word and mask
                             // values.
                             return KaNuvTest::CaseName(info.index, "word", std::to_string(info.param.word), "mask",
                                                        std::to_string(info.param.mask));
                         });

TEST(TraceObj_t, CaptureSeesObjectMaskTextAndPlace) {
    TraceObj_t& obj = KaPaxTrc::TraceRegistry_t::Instance().GetObject("obj.capture", 3);
    obj.SetMask(2);
    TraceCapture_t cap;
    obj.Trace(2, "text", "file.cpp", 99);
    // Null text and null file are accepted; the captured text then comes out empty.
    obj.Trace(2, nullptr, nullptr, 100);
    auto lines = cap.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].object, "obj.capture");
    EXPECT_EQ(lines[0].kind, 3);
    EXPECT_EQ(lines[0].mask, 2u);
    EXPECT_EQ(lines[0].text, "text");
    EXPECT_EQ(lines[0].file, "file.cpp");
    EXPECT_EQ(lines[0].line, 99u);
    EXPECT_EQ(lines[1].text, "");
    obj.SetMask(0);
}
