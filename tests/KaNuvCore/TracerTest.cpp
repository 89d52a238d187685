/*
 * Tests Tracer's trace objects and the trace macros that write to them. Each getter must return
 * one fixed object with a fixed name and kind. NUV_TRACE must build its text only when the object
 * enables the mask and must record the caller's line. Exceptions raised while building the text
 * must not escape. NUV_METHOD_TRACE writes a pair of entry and exit lines.
 */
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include "KaNuvCore/TraceSite.h"
#include "KaNuvCore/Tracer.h"
#include "KaPaxTrc/TraceCapture_t.h"
#include "KaPaxTrc/TraceRegistry_t.h"

using KaNuvCore::Tracer;

namespace {

struct GetterCase {
    KaPaxTrc::TraceObj_t& (*getter)();
    const char* name;
    int kind;
};

// Each Proc getter has kind 3, the kind NUV_METHOD_TRACE lines carry below. GetCbProcTracer shares
// the name nuv.http with the Http getters.
const GetterCase kGetters[] = {
    {&Tracer::GetNuvTracer, "nuv", 2},
    {&Tracer::GetExTracer, "nuv.exception", 2},
    {&Tracer::GetHttpProcTracer, "nuv.http", 3},
    {&Tracer::GetHttpTracer, "nuv.http", 2},
    {&Tracer::GetHttpClientTracer, "nuv.http.client", 2},
    {&Tracer::GetHttpDispTracer, "nuv.http.dispatcher", 2},
    {&Tracer::GetHttpServerTracer, "nuv.http.server", 2},
    {&Tracer::GetHttpOutputTracer, "nuv.http.output", 2},
    {&Tracer::GetCbProcTracer, "nuv.http", 3},
    {&Tracer::GetCbTracer, "nuv.cb", 2},
    {&Tracer::GetFxProcTracer, "nuv.fx", 3},
    {&Tracer::GetFxTracer, "nuv.fx", 2},
    {&Tracer::GetFxClientTracer, "nuv.fx.client", 2},
    {&Tracer::GetFxServerTracer, "nuv.fx.server", 2},
    {&Tracer::GetRpcProcTracer, "nuv.rpc", 3},
    {&Tracer::GetRpcTracer, "nuv.rpc", 2},
    {&Tracer::GetRpcClientTracer, "nuv.rpc.client", 2},
    {&Tracer::GetRpcServerTracer, "nuv.rpc.server", 2},
    {&Tracer::GetSOAPProcTracer, "nuv.soap", 3},
    {&Tracer::GetSOAPTracer, "nuv.soap", 2},
    {&Tracer::GetSnfProcTracer, "nuv.snf", 3},
    {&Tracer::GetSnfTracer, "nuv.snf", 2},
    {&Tracer::GetSnfBufTracer, "nuv.snf.buffer", 2},
    {&Tracer::GetSnfDelModTracer, "nuv.snf.delivery", 2},
    {&Tracer::GetMsgProcTracer, "nuv.messenger", 3},
    {&Tracer::GetMsgTracer, "nuv.messenger", 2},
    {&Tracer::GetRcProcTracer, "nuv.http.rc", 3},
    {&Tracer::GetRcTracer, "nuv.http.rc", 2},
    {&Tracer::GetRcpProcTracer, "nuv.rcp", 3},
    {&Tracer::GetRcpTracer, "nuv.rcp", 2},
};

class TracerTest : public ::testing::Test {
protected:
    void TearDown() override { KaPaxTrc::TraceRegistry_t::Instance().Configure(nullptr); }
};

// Count raises built each time a trace text is actually built, so a test can tell whether a
// disabled point evaluated its stream.
int built = 0;
int Count() { return ++built; }
// Used inside a trace text to check that an exception thrown while building it does not escape the
// macro.
int Throw() { throw std::runtime_error("while tracing"); }

}  // namespace

TEST_F(TracerTest, ThirtyGettersWithTheirNamesAndKinds) {
    ASSERT_EQ(sizeof kGetters / sizeof kGetters[0], 30u);
    for (const GetterCase& c : kGetters) {
        KaPaxTrc::TraceObj_t& obj = c.getter();
        EXPECT_STREQ(obj.GetName(), c.name);
        EXPECT_EQ(obj.GetKind(), c.kind) << c.name;
        // The same object comes back on every call of a getter.
        EXPECT_EQ(&c.getter(), &obj) << c.name;
    }
}

TEST_F(TracerTest, TracePointWritesTheTextWhenTheObjectEnablesTheMask) {
    KaPaxTrc::TraceRegistry_t::Instance().SetMask("nuv", 17);
    KaPaxTrc::TraceCapture_t cap;
    built = 0;
    // The trace records the line of the NUV_TRACE use, which is the next line.
    constexpr int kLine = __LINE__ + 1;
    NUV_TRACE(GetNuvTracer, 17, "value=" << 5 << " " << KaPaxStr::String_t("s") << Count());
    // Mask 18 is not enabled on "nuv", so the whole stream expression, Count() included, must be
    // skipped.
    NUV_TRACE(GetNuvTracer, 18, "not enabled" << Count());
    auto lines = cap.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].object, "nuv");
    EXPECT_EQ(lines[0].mask, 17u);
    EXPECT_EQ(lines[0].text, "value=5 s1");
    EXPECT_EQ(lines[0].line, static_cast<unsigned long>(kLine));
    EXPECT_EQ(built, 1);  // the disabled point built no text
}

TEST_F(TracerTest, ExceptionsWhileTracingAreSwallowed) {
    KaPaxTrc::TraceRegistry_t::Instance().SetMask("nuv.cb", 1);
    KaPaxTrc::TraceCapture_t cap;
    // Both macros catch the exception from building the text and write no line.
    EXPECT_NO_THROW(NUV_TRACE(GetCbTracer, 1, "x" << Throw()));
    EXPECT_NO_THROW(NUV_TRACE_NOSTDERR(GetCbTracer, 1, "x" << Throw()));
    EXPECT_TRUE(cap.Lines().empty());
}

TEST_F(TracerTest, MethodTraceWritesEntryAndExitWithMask25) {
    KaPaxTrc::TraceRegistry_t::Instance().SetMask("nuv.rpc", 25);
    KaPaxTrc::TraceCapture_t cap;
    { NUV_METHOD_TRACE(GetRpcProcTracer, "RpcClientImpl::Call()"); }
    auto lines = cap.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].kind, 3);
    EXPECT_EQ(lines[0].mask, 25u);
    EXPECT_EQ(lines[0].text, "Entering RpcClientImpl::Call()");
    EXPECT_EQ(lines[1].text, "Leaving RpcClientImpl::Call()");
}

TEST_F(TracerTest, PointWithoutStandardErrorStillReachesTheObject) {
    KaPaxTrc::TraceRegistry_t::Instance().SetMask("nuv.http.output", 17);
    KaPaxTrc::TraceCapture_t cap;
    KaPaxArray::CharArray_t bytes("HTTP/1.1 200 OK\r\n");
    // The byte array takes the binary form, so the CR is kept and the LF becomes a dot.
    NUV_TRACE_NOSTDERR(GetHttpOutputTracer, 17, bytes);
    auto lines = cap.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "{HTTP/1.1 200 OK\r.}");
}
