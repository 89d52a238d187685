/*
 * Tests the registry that maps a base path plus a handler's own path to a message handler.
 * Register builds the key, attaches the handler and stores an entry. FindMsgHandler resolves dot
 * segments, takes the longest registered key that matches whole segments, and rewrites the URI to
 * what follows the key. MsgDelivery enters an entry, holding its mutex when asked to serialise,
 * and Deregister and Close remove entries and detach handlers only after the deliveries inside
 * them have ended. The last tests fix the exact text and HTML info pages.
 */
#include <gtest/gtest.h>
#include <future>
#include <string>
#include <thread>

#include "KaNuvMsg/MsgHandlerReg.h"
#include "KaPaxIo/IOException_t.h"
#include "KaNuvMsg/support/TestMsgHandler.h"
#include "support/StreamFakes.h"
#include "support/Waiting.h"

using KaNuvMsg::MsgDelivery;
using KaNuvMsg::MsgHandler;
using KaNuvMsg::MsgHandlerReg;
using KaNuvMsg::RegSet;
using KaNuvMsgTest::TestMsgHandler;
using KaPaxStr::String_t;

namespace {

// Key joins the two parts with one slash between them and always ends with a slash, so "/app" and
// "rpc" give "/app/rpc/".
std::string KeyOf(const char* base, const char* own) { return MsgHandlerReg::Key(base, own).Std(); }

// GetUpperPath edits its argument in place, so the helper copies the input into a String_t and
// returns the edited copy.
std::string Upper(const char* path) {
    String_t p(path);
    MsgHandlerReg::GetUpperPath(p);
    return p.Std();
}

// The handler found for `uri` and the URI it then sees, "" when none is found.
struct Found {
    // Stays null when FindMsgHandler finds nothing.
    MsgHandler* handler = nullptr;
    std::string uri;
};
// On a miss the helper also checks that FindMsgHandler left the entry empty and the URI unchanged,
// so every failed lookup in these tests checks that a miss has no side effects.
Found Find(const MsgHandlerReg& reg, const char* uri) {
    KaPaxNet::URI_t u(uri);
    RegSet entry;
    Found f;
    if (reg.FindMsgHandler(u, entry)) {
        f.handler = entry.handler;
        f.uri = u.ToString().Std();
    } else {
        EXPECT_EQ(nullptr, entry.handler);
        EXPECT_EQ(nullptr, entry.mutex);
        EXPECT_EQ(uri, u.ToString().Std());
    }
    return f;
}

// The recording stream keeps every byte written, so the page is compared exactly as WriteInfo
// produced it.
std::string Page(MsgHandlerReg& reg, bool html) {
    KaNuvTest::RecordingOutputStream out;
    reg.WriteInfo(out, html);
    return out.Impl().bytes;
}

// Slashes at the join collapse to one whether they come from the base path, the handler path or
// both, and an empty handler path gives the base path alone.
TEST(MsgHandlerReg, KeysJoinTheBasePathAndTheHandlerPath) {
    EXPECT_EQ("/app/rpc/", KeyOf("/app", "rpc"));
    EXPECT_EQ("/app/rpc/", KeyOf("/app/", "/rpc/"));
    EXPECT_EQ("/app/", KeyOf("/app", ""));
    EXPECT_EQ("/x/", KeyOf("/", "x"));
    EXPECT_EQ("/", KeyOf("/", ""));
    EXPECT_EQ("/app/a/b/", KeyOf("/app", "a/b"));
    // Only one trailing "/" of the base path goes.
    EXPECT_EQ("/app//rpc/", KeyOf("/app//", "rpc"));
    // A null handler path behaves like "".
    EXPECT_EQ("/app/", KeyOf("/app", nullptr));
}

// The parent keeps its trailing slash, and "/a/b" without one gives the same "/a/" as "/a/b/".
// "/", "" and a path without a leading slash have no parent and give "".
TEST(MsgHandlerReg, UpperPathIsTheParentEndingWithASlash) {
    EXPECT_EQ("/a/", Upper("/a/b/"));
    EXPECT_EQ("/", Upper("/a/"));
    EXPECT_EQ("", Upper("/"));
    EXPECT_EQ("", Upper(""));
    EXPECT_EQ("", Upper("a/"));
    EXPECT_EQ("/a/", Upper("/a/b"));
    // CheckBasePath appends a slash only when one is missing, so a second call leaves "x/" as it
    // is.
    String_t p("x");
    MsgHandlerReg::CheckBasePath(p);
    EXPECT_EQ("x/", p.Std());
    MsgHandlerReg::CheckBasePath(p);
    EXPECT_EQ("x/", p.Std());
}

// Register returns the key and attaches once. The entry found carries the registered mode and, for
// a handler that is not thread-safe, a mutex.
TEST(MsgHandlerReg, RegisterAttachesAndDeregisterDetaches) {
    TestMsgHandler h("rpc");
    MsgHandlerReg reg;
    EXPECT_EQ("/app/rpc/", reg.Register(&h, MsgHandler::REMOTE, "/app").Std());
    EXPECT_EQ(1, h.attaches);
    EXPECT_EQ(0, h.detaches);
    RegSet entry;
    KaPaxNet::URI_t uri("/app/rpc/");
    ASSERT_TRUE(reg.FindMsgHandler(uri, entry));
    EXPECT_EQ(&h, entry.handler);
    EXPECT_EQ(MsgHandler::REMOTE, entry.mode);
    EXPECT_NE(nullptr, entry.mutex);
    entry = RegSet();
    // The base path given here has a trailing slash and that given at registration has none, yet
    // both give the same key, so Deregister finds the entry.
    EXPECT_EQ("/app/rpc/", reg.Deregister(&h, "/app/").Std());
    EXPECT_EQ(1, h.detaches);
    EXPECT_EQ(nullptr, Find(reg, "/app/rpc/").handler);
    // Not registered any more: nothing changes, the key still comes back.
    EXPECT_EQ("/app/rpc/", reg.Deregister(&h, "/app").Std());
    EXPECT_EQ(1, h.detaches);
}

// With "" under "/app" (key "/app/") and "rpc" (key "/app/rpc/"), "/app/rpcx/" does not match
// rpc's key because a match must cover whole segments, so it falls back to app and the handler
// sees "/rpcx/".
TEST(MsgHandlerReg, OnlyAWholeCandidateMatchesLongestFirst) {
    TestMsgHandler app("");
    TestMsgHandler rpc("rpc");
    MsgHandlerReg reg;
    reg.Register(&app, MsgHandler::NONE, "/app");
    reg.Register(&rpc, MsgHandler::NONE, "/app");
    EXPECT_EQ(&app, Find(reg, "/app/rpcx/").handler);
    EXPECT_EQ("/rpcx/", Find(reg, "/app/rpcx/").uri);
    EXPECT_EQ(&rpc, Find(reg, "/app/rpc/x").handler);
    EXPECT_EQ("/x", Find(reg, "/app/rpc/x").uri);
    EXPECT_EQ("/a/b", Find(reg, "/app/rpc/a/b").uri);
    EXPECT_EQ("/", Find(reg, "/app/rpc/").uri);
    EXPECT_EQ(&app, Find(reg, "/app/other").handler);
    // Case-sensitive.
    EXPECT_EQ(nullptr, Find(reg, "/APP/RPC/").handler);
    EXPECT_EQ(nullptr, Find(reg, "/other/").handler);
    // The key without its last "/": the handler sees "/".
    EXPECT_EQ(&rpc, Find(reg, "/app/rpc").handler);
    EXPECT_EQ("/", Find(reg, "/app/rpc").uri);
}

// "/app/rpc/../x" resolves to "/app/x" before the lookup, so rpc never sees it and app gets "/x".
// An escaped character in a segment still matches rpc's key, while the remainder handed on keeps
// its escape ("/a%20b").
TEST(MsgHandlerReg, DotSegmentsAndEscapesAreResolvedBeforeTheLookup) {
    TestMsgHandler app("");
    TestMsgHandler rpc("rpc");
    MsgHandlerReg reg;
    reg.Register(&app, MsgHandler::NONE, "/app");
    reg.Register(&rpc, MsgHandler::NONE, "/app");
    EXPECT_EQ(&app, Find(reg, "/app/rpc/../x").handler);
    EXPECT_EQ("/x", Find(reg, "/app/rpc/../x").uri);
    EXPECT_EQ(&app, Find(reg, "/app/rpc/../admin/x").handler);
    EXPECT_EQ("/admin/x", Find(reg, "/app/rpc/../admin/x").uri);
    EXPECT_EQ(&rpc, Find(reg, "/app/%72pc/a%20b").handler);
    EXPECT_EQ("/a%20b", Find(reg, "/app/%72pc/a%20b").uri);
    // An escaped slash never splits a segment.
    EXPECT_EQ(&app, Find(reg, "/app/rpc%2Fx").handler);
    EXPECT_EQ("/rpc%2Fx", Find(reg, "/app/rpc%2Fx").uri);
    // Above the root: nothing.
    EXPECT_EQ(nullptr, Find(reg, "/../app/rpc/").handler);
}

// Only the path is replaced. Scheme, user info, host, port (including a bracketed IPv6 host),
// query and fragment come through unchanged.
TEST(MsgHandlerReg, TheRewriteKeepsSchemeHostQueryAndFragment) {
    TestMsgHandler rpc("rpc");
    MsgHandlerReg reg;
    reg.Register(&rpc, MsgHandler::NONE, "/app");
    EXPECT_EQ("http://u@h:81/x?q=1#f", Find(reg, "http://u@h:81/app/rpc/x?q=1#f").uri);
    EXPECT_EQ("http://[::1]:81/x", Find(reg, "http://[::1]:81/app/rpc/x").uri);
    EXPECT_EQ("/x?q=1", Find(reg, "/app/rpc/x?q=1").uri);
    EXPECT_EQ("https://h/", Find(reg, "https://h/app/rpc/").uri);
}

// An empty handler path under "/" gets the key "/" and catches every path that no longer key
// matches. "/x/y" still goes to x.
TEST(MsgHandlerReg, AnEmptyPathUnderTheRootTakesEveryOtherPath) {
    TestMsgHandler all("");
    TestMsgHandler x("x");
    MsgHandlerReg reg;
    EXPECT_EQ("/", reg.Register(&all, MsgHandler::NONE, "/").Std());
    reg.Register(&x, MsgHandler::NONE, "/");
    EXPECT_EQ(&all, Find(reg, "/anything/else").handler);
    EXPECT_EQ("/anything/else", Find(reg, "/anything/else").uri);
    EXPECT_EQ(&x, Find(reg, "/x/y").handler);
    // An empty path is the root.
    RegSet entry;
    KaPaxNet::URI_t uri("/q");
    // This overload looks up the path given as its first argument, with an empty string standing
    // for the root, and rewrites the URI passed in. "/q" becomes "/" because nothing follows the
    // key "/" in that path.
    ASSERT_TRUE(reg.FindMsgHandler(std::string(), uri, entry));
    EXPECT_EQ(&all, entry.handler);
    EXPECT_EQ("/", uri.ToString().Std());
}

// "rpc" and "/rpc/" give the same key, so the second registration overwrites the entry. The first
// handler is not detached on replacement, and deregistering through it detaches the handler
// actually stored.
TEST(MsgHandlerReg, ASecondHandlerUnderTheSameKeyReplacesTheFirstWithoutDetach) {
    TestMsgHandler first("rpc");
    TestMsgHandler second("/rpc/");
    MsgHandlerReg reg;
    reg.Register(&first, MsgHandler::NONE, "/app");
    reg.Register(&second, MsgHandler::NONE, "/app");
    EXPECT_EQ(0, first.detaches);
    EXPECT_EQ(1, second.attaches);
    EXPECT_EQ(&second, Find(reg, "/app/rpc/").handler);
    // Either handler names the entry; the one stored in it is detached.
    reg.Deregister(&first, "/app");
    EXPECT_EQ(0, first.detaches);
    EXPECT_EQ(1, second.detaches);
    EXPECT_EQ(nullptr, Find(reg, "/app/rpc/").handler);
}

// IsThreadSafe is asked once, at registration. Later lookups reuse the stored answer, and for a
// thread-safe handler the entry has no mutex.
TEST(MsgHandlerReg, AThreadSafeHandlerHasNoMutexAndIsAskedOnce) {
    TestMsgHandler h("t", true);
    MsgHandlerReg reg;
    reg.Register(&h, MsgHandler::NONE, "/app");
    EXPECT_EQ(1, h.threadSafeAsked);
    for (int i = 0; i < 3; ++i) {
        RegSet entry;
        KaPaxNet::URI_t uri("/app/t/");
        ASSERT_TRUE(reg.FindMsgHandler(uri, entry));
        EXPECT_EQ(nullptr, entry.mutex);
    }
    EXPECT_EQ(1, h.threadSafeAsked);
}

TEST(MsgHandlerReg, CloseDetachesEveryHandler) {
    TestMsgHandler a("a");
    TestMsgHandler b("b");
    MsgHandlerReg reg;
    reg.Register(&a, MsgHandler::NONE, "/app");
    reg.Register(&b, MsgHandler::NONE, "/app");
    reg.Close();
    EXPECT_EQ(1, a.detaches);
    EXPECT_EQ(1, b.detaches);
    EXPECT_EQ(nullptr, Find(reg, "/app/a/").handler);
}

TEST(MsgHandlerReg, DestructionDetachesTheHandlersStillRegistered) {
    TestMsgHandler a("a");
    {
        MsgHandlerReg reg;
        reg.Register(&a, MsgHandler::NONE, "/app");
    }
    EXPECT_EQ(1, a.attaches);
    EXPECT_EQ(1, a.detaches);
}

// Detach on a throws, yet Close still reaches b, and the exception comes out of Close.
TEST(MsgHandlerReg, AFailingDetachInCloseStillDetachesTheOthers) {
    TestMsgHandler a("a");
    TestMsgHandler b("b");
    MsgHandlerReg reg;
    a.onDetach = [] { throw KaPaxIo::IOException_t("detach failed"); };
    reg.Register(&a, MsgHandler::NONE, "/app");
    reg.Register(&b, MsgHandler::NONE, "/app");
    EXPECT_THROW(reg.Close(), KaPaxIo::IOException_t);
    EXPECT_EQ(1, b.detaches);
}

// A delivery that has entered makes Deregister wait. The entry leaves the lookup table at once,
// but the handler is not detached until the delivery ends.
TEST(MsgHandlerReg, ADeregisterWaitsForTheDeliveryFoundThroughTheEntry) {
    TestMsgHandler h("rpc");
    MsgHandlerReg reg;
    reg.Register(&h, MsgHandler::NONE, "/app");
    RegSet entry;
    KaPaxNet::URI_t uri("/app/rpc/x");
    ASSERT_TRUE(reg.FindMsgHandler(uri, entry));
    auto delivery = std::make_unique<MsgDelivery>(entry, false);
    ASSERT_TRUE(delivery->Entered());
    auto deregistered = std::async(std::launch::async, [&] { reg.Deregister(&h, "/app"); });
    EXPECT_TRUE(KaNuvTest::StillBlocked(deregistered));
    EXPECT_EQ(0, h.detaches);
    // Once gone from the registry, the path finds nothing, and the mutex is still there to unlock.
    EXPECT_EQ(nullptr, Find(reg, "/app/rpc/x").handler);
    // The delivery was made with false, so it does not hold the mutex and TryLock succeeds. The
    // unlock restores the state before the delivery ends.
    ASSERT_TRUE(entry.mutex->TryLock());
    entry.mutex->Unlock();
    delivery.reset();
    deregistered.get();
    EXPECT_EQ(1, h.detaches);
    // A delivery that found the entry before it went does not enter it afterwards.
    EXPECT_FALSE(MsgDelivery(entry, true).Entered());
}

// The deferred launch runs the lambda on this thread at get(), inside the open delivery. A
// Deregister that waited for that delivery would never return.
TEST(MsgHandlerReg, AHandlerDeregisteringItselfDoesNotWaitForItself) {
    TestMsgHandler h("rpc");
    MsgHandlerReg reg;
    reg.Register(&h, MsgHandler::NONE, "/app");
    RegSet entry;
    KaPaxNet::URI_t uri("/app/rpc/");
    ASSERT_TRUE(reg.FindMsgHandler(uri, entry));
    MsgDelivery delivery(entry, true);
    ASSERT_TRUE(delivery.Entered());
    auto deregistered = std::async(std::launch::deferred, [&] { reg.Deregister(&h, "/app"); });
    deregistered.get();  // on this thread, inside the delivery
    EXPECT_EQ(1, h.detaches);
}

// A second serialised delivery blocks on the mutex held by the first. If the handler is
// deregistered while it waits, it returns without entering once the first ends, and Deregister
// then completes and detaches.
TEST(MsgHandlerReg, ASerialisedDeliveryHoldsTheHandlersMutex) {
    TestMsgHandler h("rpc");
    TestMsgHandler t("t", true);
    MsgHandlerReg reg;
    reg.Register(&h, MsgHandler::NONE, "/app");
    RegSet entry;
    KaPaxNet::URI_t uri("/app/rpc/");
    ASSERT_TRUE(reg.FindMsgHandler(uri, entry));
    auto first = std::make_unique<MsgDelivery>(entry, true);
    ASSERT_TRUE(first->Entered());
    auto second = std::async(std::launch::async, [&] { return MsgDelivery(entry, true).Entered(); });
    EXPECT_TRUE(KaNuvTest::StillBlocked(second));
    // The handler leaves the registry meanwhile: the waiting delivery does not enter it.
    auto deregistered = std::async(std::launch::async, [&] { reg.Deregister(&h, "/app"); });
    EXPECT_TRUE(KaNuvTest::StillBlocked(deregistered));
    first.reset();
    EXPECT_FALSE(second.get());
    deregistered.get();
    EXPECT_EQ(1, h.detaches);
    // Unserialised deliveries of a thread-safe handler do not wait for each other.
    reg.Register(&t, MsgHandler::NONE, "/app");
    KaPaxNet::URI_t turi("/app/t/");
    ASSERT_TRUE(reg.FindMsgHandler(turi, entry));
    // A thread-safe handler's entry has no mutex, so two serialised deliveries both enter at once.
    MsgDelivery a(entry, true);
    MsgDelivery b(entry, true);
    EXPECT_TRUE(a.Entered() && b.Entered());
}

// The rows list the handler path, then memory based, authenticate and thread-safe as "true" or
// "false", separated by tabs. The handler registered second is listed first here, so the row order
// is not the registration order.
TEST(MsgHandlerReg, TextPage) {
    TestMsgHandler rpc("rpc", false, true, true);
    TestMsgHandler all("/", true, false, false);
    MsgHandlerReg reg;
    reg.Register(&rpc, MsgHandler::ALL, "/app");
    reg.Register(&all, MsgHandler::NONE, "/app");
    EXPECT_EQ(
        "QX Kavelin HTTP Communication MsgHandler\n\n\n"
        "MsgHandler - MemoryBased - Authenticate - ThreadSafe\n\n"
        "/\tfalse\tfalse\ttrue\n"
        "rpc\ttrue\ttrue\tfalse\n"
        "\n",
        Page(reg, false));
    // With no handlers, only the headings and the final blank line are written.
    MsgHandlerReg empty;
    EXPECT_EQ(
        "QX Kavelin HTTP Communication MsgHandler\n\n\n"
        "MsgHandler - MemoryBased - Authenticate - ThreadSafe\n\n"
        "\n",
        Page(empty, false));
    // "msgHandler" is the page name the messenger test fetches under its NUV path.
    EXPECT_EQ("msgHandler", std::string(reg.GetName().View()));
}

// The HTML page has a grey title table, then a table with a blue heading row of four th cells and
// one grey row per handler, each value padded with non-breaking spaces at the outer edges.
TEST(MsgHandlerReg, HtmlPage) {
    TestMsgHandler rpc("rpc", false, true, true);
    MsgHandlerReg reg;
    reg.Register(&rpc, MsgHandler::ALL, "/app");
    const std::string font = "<font size=\"-1\" face=\"Tahoma,Verdana,Arial,Helvetica\"";
    const std::string table = "<table width=700 border=1 rules=none cellspacing=0 cellpadding=0>\n";
    EXPECT_EQ(table + "  <tr height=30 bgcolor=\"#DBDBDB\" align=\"left\">\n    <td>" + font +
                  "><b>&nbsp;&nbsp;QX Kavelin HTTP Communication MsgHandler</b></font></td>\n  </tr>\n"
                  "</table>\n<br>\n\n" +
                  table + "  <tr height=30 bgcolor=\"#000080\" align=\"left\">\n" + "    <th>" + font +
                  " color=\"#FFFFFF\"><b>&nbsp;&nbsp;MsgHandler</b></font></th>\n" + "    <th>" + font +
                  " color=\"#FFFFFF\"><b>Memory Based</b></font></th>\n" + "    <th>" + font +
                  " color=\"#FFFFFF\"><b>Authenticate</b></font></th>\n" + "    <th>" + font +
                  " color=\"#FFFFFF\"><b>ThreadSafe&nbsp;&nbsp;</b></font></th>\n  </tr>\n" +
                  "  <tr height=25 bgcolor=\"#DBDBDB\" align=\"left\">\n" + "    <td>" + font +
                  ">&nbsp;&nbsp;rpc</font></td>\n" + "    <td>" + font + ">true</font></td>\n" + "    <td>" + font +
                  ">true</font></td>\n" + "    <td>" + font + ">false</font></td>\n  </tr>\n" + "</table>\n<br>\n\n",
              Page(reg, true));
}

// In the HTML page "<", ">" and "/" tags in a handler path are escaped, and every row uses the
// same grey with no alternating colour.
TEST(MsgHandlerReg, HtmlPageEscapesTheHandlerPath) {
    TestMsgHandler a("a<script>x</script>");
    TestMsgHandler b("b");
    MsgHandlerReg reg;
    reg.Register(&a, MsgHandler::NONE, "/app");
    reg.Register(&b, MsgHandler::NONE, "/app");
    const std::string page = Page(reg, true);
    EXPECT_EQ(std::string::npos, page.find("<script>"));
    EXPECT_NE(std::string::npos, page.find("a&lt;script&gt;x&lt;/script&gt;"));
    // Every row on the same grey.
    EXPECT_EQ(std::string::npos, page.find("#F3F3F3"));
    // The text page shows the path as it is.
    EXPECT_NE(std::string::npos, Page(reg, false).find("a<script>x</script>\t"));
}

}  // namespace
