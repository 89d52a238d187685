/*
 * Tests the KANUV_TRACE switch: whether the variable is set at the first trace point decides
 * whether ordinary trace points also write a line to standard error, and later changes to it do
 * not count. Because that decision holds for the whole process, the checks run in child processes:
 * each NUVTrace test starts a disabled NUVTraceChild test through TestChild::RunSelf with a chosen
 * environment and checks the child's output. Each trace point's expected line number is taken with
 * __LINE__ just above it.
 */
#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>
#include "KaNuvCore/ExceptionTracer.h"
#include "KaNuvCore/NUVTrace.h"
#include "KaNuvCore/TraceSite.h"
#include "KaPaxMsg/CreateMessage_t.h"
#include "KaPaxTrc/TraceCapture_t.h"
#include "KaPaxTrc/TraceRegistry_t.h"
#include "platform/KaPaxTrc/ChildProcess.h"

namespace {

// __LINE__ + 1 is the line of the function below, which the trace line must report.
constexpr int kFirstLine = __LINE__ + 1;
// The streamed parts are joined into "first 1 point".
void FirstPoint() { NUV_TRACE(GetNuvTracer, 17, "first " << 1 << " " << KaPaxStr::String_t("point")); }

constexpr int kSecondLine = __LINE__ + 1;
void SecondPoint() { NUV_TRACE(GetHttpClientTracer, 2, "second"); }

constexpr int kThreadLine = __LINE__ + 1;
void ThreadPoint() { NUV_TRACE(GetSOAPTracer, 9, "on a thread"); }

// Exception, method and NOSTDERR tracing; the SetSwitch child expects these on their trace objects
// only and never on standard error.
void QuietSites() {
    KaPaxMsg::MessageCatalog_t cat("nuv");
    KaNuvCore::ExceptionTracer::TraceThrow(KaNuvCore::ExceptionTracer::Http, "X_t",
                                           KaPaxMsg::CreateError_t(cat, 1, "m"), __FILE__, __LINE__);
    { NUV_METHOD_TRACE(GetHttpProcTracer, "Child::Method()"); }
    NUV_TRACE_NOSTDERR(GetHttpOutputTracer, 17, "raw bytes");
}

// The exact standard error line of a trace point, e.g. Line(1234, "second", kSecondLine) for the
// second point on thread 1234.
std::string Line(unsigned long tid, const char* text, int line) {
    return "NUV_TRC:  '" + std::to_string(tid) + "' '" + text + "' in '" + __FILE__ + "' line " + std::to_string(line) +
           "\n";
}

}  // namespace

// Child, started with KANUV_TRACE set (to ""): every ordinary trace point goes to
// standard error, whatever the objects enable; the variable is not read again.
TEST(NUVTraceChild, DISABLED_SetSwitch) {
    // DISABLED_ keeps this test out of ordinary runs, and InChild skips it if it is started some
    // other way.
    if (!TestChild::InChild()) GTEST_SKIP();
    KaPaxTrc::TraceCapture_t cap;  // keeps object lines off standard error
    FirstPoint();
    EXPECT_TRUE(KaNuvCore::NUVTrace::doNUVTrace());
    // Unset after the first point; the later points must still be written, which shows the
    // variable was read once.
    unsetenv("KANUV_TRACE");
    // "*" enables every object, so the sites also write their lines to the capture.
    KaPaxTrc::TraceRegistry_t::Instance().SetMask("*", 0xffffffffu);
    SecondPoint();
    QuietSites();
    unsigned long tid = 0;
    // Records the thread's own id, which its trace line has to carry in place of the main
    // thread's.
    std::thread t([&tid] {
        tid = static_cast<unsigned long>(gettid());
        ThreadPoint();
    });
    t.join();
    // The ids go to standard output for the parent to parse.
    std::printf("MAIN=%ld THREAD=%lu\n", static_cast<long>(gettid()), tid);
    // With the objects enabled the sites write to them as well.
    std::string texts;
    for (const auto& l : cap.Lines()) texts += l.object + ":" + l.text + "|";
    EXPECT_EQ(texts,
              "nuv.http.client:second|nuv.http:Throwing exception 'X_t': nuv-1: m|nuv.http:Entering Child::Method()|"
              "nuv.http:Leaving Child::Method()|nuv.http.output:raw bytes|nuv.soap:on a thread|");
    // Clears the masks enabled above.
    KaPaxTrc::TraceRegistry_t::Instance().Configure(nullptr);
}

// Child, started without KANUV_TRACE: setting it later changes nothing.
TEST(NUVTraceChild, DISABLED_UnsetSwitch) {
    if (!TestChild::InChild()) GTEST_SKIP();
    FirstPoint();
    EXPECT_FALSE(KaNuvCore::NUVTrace::doNUVTrace());
    // Set only after the first point, so doNUVTrace must stay false.
    setenv("KANUV_TRACE", "1", 1);
    SecondPoint();
    EXPECT_FALSE(KaNuvCore::NUVTrace::doNUVTrace());
}

TEST(NUVTrace, SetToEmptyWritesExactlyTheTracePoints) {
    // An empty value still counts as set; std::nullopt keeps the other two trace variables out of
    // the child's environment.
    auto r = TestChild::RunSelf(
        "NUVTraceChild.DISABLED_SetSwitch",
        {{"KANUV_TRACE", ""}, {"KANUV_TRACE_CFG", std::nullopt}, {"KANUV_TRACE_FILE", std::nullopt}});
    ASSERT_TRUE(r.Passed()) << r.out << r.err;
    long mainTid = 0;
    unsigned long threadTid = 0;
    size_t at = r.out.find("MAIN=");
    ASSERT_NE(at, std::string::npos) << r.out;
    ASSERT_EQ(std::sscanf(r.out.c_str() + at, "MAIN=%ld THREAD=%lu", &mainTid, &threadTid), 2);
    // On Linux the main thread's id equals the process id.
    EXPECT_EQ(mainTid, static_cast<long>(r.pid));
    // Exact equality: the quiet sites and object lines add nothing to standard error, and the
    // lines keep call order.
    EXPECT_EQ(r.err, Line(static_cast<unsigned long>(mainTid), "first 1 point", kFirstLine) +
                         Line(static_cast<unsigned long>(mainTid), "second", kSecondLine) +
                         Line(threadTid, "on a thread", kThreadLine));
}

TEST(NUVTrace, UnsetAtTheFirstPointStaysOff) {
    auto r = TestChild::RunSelf(
        "NUVTraceChild.DISABLED_UnsetSwitch",
        {{"KANUV_TRACE", std::nullopt}, {"KANUV_TRACE_CFG", std::nullopt}, {"KANUV_TRACE_FILE", std::nullopt}});
    ASSERT_TRUE(r.Passed()) << r.out << r.err;
    // With the switch off at the first point, nothing at all reaches standard error.
    EXPECT_EQ(r.err, "");
}
