/*
 * Checks that ExceptionTracer::TraceThrow writes exactly one line, on the trace object tied to the
 * exception's code, and writes nothing while mask bit 2 is off. The fixture sets one mask on every
 * name in kNames and clears the registry after each test so masks do not leak. Each case opens a
 * fresh TraceCapture_t, traces a catalog message with one argument and checks object, kind, mask,
 * text, file and line.
 */
#include <gtest/gtest.h>
#include <string>
#include "KaNuvCore/ExceptionTracer.h"
#include "KaPaxMsg/CreateMessage_t.h"
#include "KaPaxTrc/TraceCapture_t.h"
#include "KaPaxTrc/TraceRegistry_t.h"

using KaNuvCore::ExceptionTracer;

namespace {
// The trace objects the cases below expect, with nuv.exception as the one for codes outside the
// named range.
const char* const kNames[] = {
    "nuv.exception", "nuv.http.client",     "nuv.cb",           "nuv.rcp",        "nuv.http.rc",
    "nuv.http",      "nuv.http.dispatcher", "nuv.http.server",  "nuv.fx",         "nuv.fx.client",
    "nuv.fx.server", "nuv.messenger",       "nuv.rpc",          "nuv.rpc.client", "nuv.rpc.server",
    "nuv.snf",       "nuv.snf.buffer",      "nuv.snf.delivery", "nuv.soap"};

class ExceptionTracerTest : public ::testing::Test {
protected:
    // Hands the registry a null configuration after each test, so masks set by EnableAll do not
    // carry into later tests.
    void TearDown() override { KaPaxTrc::TraceRegistry_t::Instance().Configure(nullptr); }
    // Gives every listed object the same mask, so a line can only be missed through its mask bit
    // and not through an object left out.
    static void EnableAll(unsigned mask) {
        for (const char* n : kNames) KaPaxTrc::TraceRegistry_t::Instance().SetMask(n, mask);
    }
};
}  // namespace

// Codes 0, 20 and -3 fall outside the named codes and land on nuv.exception; codes 1 and 6 share
// nuv.http.client.
TEST_F(ExceptionTracerTest, EachCodeTracesOnItsComponentsObject) {
    struct Case {
        int code;
        const char* object;
    } cases[] = {{1, "nuv.http.client"},
                 {2, "nuv.cb"},
                 {3, "nuv.rcp"},
                 {4, "nuv.http.rc"},
                 {5, "nuv.http"},
                 {6, "nuv.http.client"},
                 {7, "nuv.http.dispatcher"},
                 {8, "nuv.http.server"},
                 {9, "nuv.fx"},
                 {10, "nuv.fx.client"},
                 {11, "nuv.fx.server"},
                 {12, "nuv.messenger"},
                 {13, "nuv.rpc"},
                 {14, "nuv.rpc.client"},
                 {15, "nuv.rpc.server"},
                 {16, "nuv.snf"},
                 {17, "nuv.snf.buffer"},
                 {18, "nuv.snf.delivery"},
                 {19, "nuv.soap"},
                 {0, "nuv.exception"},
                 {20, "nuv.exception"},
                 {-3, "nuv.exception"}};
    // Only bit 2 is enabled, so the captured line's mask of 2 shows that TraceThrow traces with
    // that bit.
    EnableAll(2);
    KaPaxMsg::MessageCatalog_t cat("nuv");
    for (const Case& c : cases) {
        // A capture per case, so Lines holds that case's output alone and the size check catches a
        // second line.
        KaPaxTrc::TraceCapture_t cap;
        KaPaxMsg::CreateError_t m(cat, 42, "boom %1");
        // The code fills %1: for code 7 the text is "boom 7", and the expected line adds the
        // catalog name and number as "nuv-42: ".
        m << c.code;
        ExceptionTracer::TraceThrow(static_cast<ExceptionTracer::E>(c.code), "ProtocolException", m, "Thrower.cpp",
                                    321);
        auto lines = cap.Lines();
        ASSERT_EQ(lines.size(), 1u) << c.code;
        EXPECT_EQ(lines[0].object, c.object) << c.code;
        EXPECT_EQ(lines[0].kind, 2) << c.code;
        EXPECT_EQ(lines[0].mask, 2u);
        EXPECT_EQ(lines[0].text, "Throwing exception 'ProtocolException': nuv-42: boom " + std::to_string(c.code));
        EXPECT_EQ(lines[0].file, "Thrower.cpp");
        EXPECT_EQ(lines[0].line, 321u);
    }
}

TEST_F(ExceptionTracerTest, NothingWhenMask2IsNotEnabled) {
    // Every bit but 2 is on, and none of the 21 codes from 0 to 20 may produce a line.
    EnableAll(0xffffffffu & ~2u);
    KaPaxTrc::TraceCapture_t cap;
    for (int code = 0; code <= 20; ++code) {
        ExceptionTracer::TraceThrow(static_cast<ExceptionTracer::E>(code), "X", KaPaxMsg::Message_t("m"), "f", 1);
    }
    EXPECT_TRUE(cap.Lines().empty());
}
