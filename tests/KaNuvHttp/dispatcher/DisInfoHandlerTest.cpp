/*
 * Tests the info handler that serves the pages under a fixed prefix. The static helpers are tested
 * first: ParsePath turns a path into a page word or a redirect, WantsHtml chooses HTML by query or
 * browser agent, and IsVerbose reads the status body. Next, the pages are served straight from a
 * FakeRequest on the test's thread to check their exact text layouts, redirects, ping echo, HTML
 * escaping and how modules are added and removed, including from other threads and from a module's
 * own section. The wire tests then run through a real Dispatcher and loopback clients to check the
 * connection count, HEAD, keep-alive and close, and the LOCAL_INFO_ONLY refusal of other peers.
 */
#include "KaNuvHttp/dispatcher/DisInfoHandler.h"
#include <gtest/gtest.h>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include "KaNuvCore/NuvVersion.h"
#include "KaNuvCore/WhatString.h"
#include "KaNuvHttp/dispatcher/DisTestSupport.h"
#include "KaNuvHttp/Dispatcher.h"
#include "KaNuvHttp/DispatcherImpl.h"
#include "KaNuvHttp/IPCache.h"
#include "KaNuvHttp/RequestPath.h"
#include "KaNuvHttp/support/RequestFakes.h"
#include "KaNuvHttp/support/ServerTestSupport.h"
#include "KaPaxIo/CharArrayInputStream_t.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxRuntime/App_t.h"

namespace {

using KaNuvHttp::DisInfoHandler;
using KaNuvServerTest::ConfigKeys;
using KaNuvServerTest::FakeRequest;
using KaNuvServerTest::Field;
using KaNuvServerTest::MakeServer;
using KaNuvServerTest::RawClient;
using KaNuvServerTest::SplitReply;

// The handler's URI in every test; a page is this plus one word, and the same path without its
// last slash is redirected here.
const std::string Prefix = "/Brantholm/Kavelin/NUV/";

// Writes a fixed section; may throw after writing it.
class TextModule : public KaNuvHttp::DisInfoModule {
public:
    // With throws set, the text is written before the exception, so the tests can see that a
    // failing module's partial section stays on the page.
    TextModule(std::string name, std::string text, bool throws = false)
        : name_(std::move(name)), text_(std::move(text)), throws_(throws) {}
    void WriteInfo(const KaPaxIo::OutputStream_t& out, bool html) override {
        ++calls;
        // The HTML form is wrapped in <i> so a test can tell which form the page asked for.
        const std::string text = html ? "<i>" + text_ + "</i>" : text_;
        out.Write(text.data(), static_cast<int>(text.size()));
        if (throws_) throw KaPaxMsg::RuntimeException_t("module failed");
    }
    KaPaxArray::CharArray_t GetName() const override { return KaPaxArray::CharArray_t(name_); }

    std::atomic<int> calls{0};

private:
    std::string name_, text_;
    bool throws_;
};

// One request served by a handler without a connection: the reply's head and body.
struct Served {
    std::string head, body;
    // Reads the three digits after "HTTP/1.1 ", e.g. "HTTP/1.1 307 ..." gives substr(9,3) = "307";
    // a head of 12 characters or fewer means nothing was written and gives 0.
    int Status() const { return head.size() > 12 ? std::stoi(head.substr(9, 3)) : 0; }
};

// Builds a raw request, lets FakeRequest receive it and calls Process directly with no connection
// or dispatcher, which is why the ping's connection count reads 0 here.
Served Serve(DisInfoHandler& handler, const std::string& path, const std::string& fields = "",
             const std::string& body = "") {
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: node\r\n" + fields;
    // A Content-Length field is added only for a non-empty body, so a request without a body
    // announces none.
    if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    FakeRequest f(request + "\r\n" + body);
    f.Receive();
    handler.Process(f.request, f.request.GetURI());
    const auto [head, rest] = SplitReply(f.Written());
    return {head, rest};
}

// Pads a label to nine characters before its colon, e.g. "CR" becomes "CR" plus seven spaces and
// "BuildOS" gets two; every label used here has at most nine characters.
std::string Padded(const std::string& label) { return label + std::string(9 - label.size(), ' '); }

// The process's names are fixed for the page layouts and restored afterwards.
class DisInfoHandlerTest : public ::testing::Test {
protected:
    // The expected pages show the application name and component id, and the extension namespace
    // tested below is built from them as nuv.http.ext.comp-7.infoapp.
    void SetUp() override {
        oldName = KaPaxRuntime::App_t::GetName().Std();
        oldComponent = KaPaxRuntime::App_t::GetComponentId().Std();
        KaPaxRuntime::App_t::SetName("infoapp");
        KaPaxRuntime::App_t::SetComponentId("comp-7");
    }
    // The saved names are put back so that tests that follow see the process as it was.
    void TearDown() override {
        KaPaxRuntime::App_t::SetName(oldName.c_str());
        KaPaxRuntime::App_t::SetComponentId(oldComponent.c_str());
    }
    // The pages print the host name that IPCache gives, so the expected texts take it from there
    // too.
    std::string Host() const { return std::string(KaNuvHttp::IPCache::GetHostName().View()); }

    std::string oldName, oldComponent;
    ConfigKeys keys;
};

TEST(DisInfoHandlerPathTest, PageWords) {
    struct Case {
        std::string path;
        bool redirect;
        std::string word;
    };
    // Trailing slashes are dropped ("status///" gives "status"), a second slash alone gives the
    // word "/", case is kept, escapes are decoded ("%73" gives 's', "%20" a space), a malformed
    // escape stays as written, and a doubled slash inside the prefix or a foreign path gives a
    // redirect.
    for (const Case& c : std::vector<Case>{{"/Brantholm/Kavelin/NUV", true, ""},
                                           {Prefix, false, ""},
                                           {Prefix + "info", false, "info"},
                                           {Prefix + "status///", false, "status"},
                                           {Prefix + "/", false, "/"},
                                           {Prefix + "Ping", false, "Ping"},
                                           {Prefix + "%73tatus/", false, "status"},
                                           {Prefix + "a%20b", false, "a b"},
                                           {Prefix + "bad%zz", false, "bad%zz"},
                                           {"/Brantholm//Kavelin/NUV/status", true, ""},
                                           {"/other/", true, ""}}) {
        SCOPED_TRACE(c.path);
        const DisInfoHandler::Page page = DisInfoHandler::ParsePath(c.path, Prefix);
        EXPECT_EQ(page.redirect, c.redirect);
        // A redirect carries no word worth checking.
        if (!c.redirect) {
            EXPECT_EQ(page.word, c.word);
        }
    }
}

// HTML is chosen when the query is exactly "html" in any case, or when the agent holds "mozilla"
// in any case; an added query parameter only counts with such an agent, and a null or empty agent
// counts as none.
TEST(DisInfoHandlerPathTest, HtmlByQueryOrUserAgent) {
    auto html = [](const char* uri, const char* agent) {
        return DisInfoHandler::WantsHtml(KaPaxNet::URI_t(uri), agent);
    };
    EXPECT_TRUE(html("/x?html", nullptr));
    EXPECT_TRUE(html("/x?HTML", nullptr));
    EXPECT_TRUE(html("/x?Html", ""));
    EXPECT_FALSE(html("/x?html&a=1", nullptr));
    EXPECT_FALSE(html("/x", "curl/8.0"));
    EXPECT_TRUE(html("/x?html&a=1", "xx mOzIlLa/5.0"));
    EXPECT_FALSE(html("/x", nullptr));
}

TEST(DisInfoHandlerPathTest, StatusIsVerboseOnlyWhenTheLastLineIsExactlyTrue) {
    // The body is read from a stream. Only a last line that is exactly "true" once its "\n" or
    // "\r\n" is dropped counts, so a trailing space, upper case, or any line after it fails, and
    // so does an empty body.
    auto verbose = [](const std::string& body) {
        return DisInfoHandler::IsVerbose(KaPaxIo::CharArrayInputStream_t(body.data(), static_cast<int>(body.size())));
    };
    EXPECT_TRUE(verbose("true"));
    EXPECT_TRUE(verbose("true\n"));
    EXPECT_TRUE(verbose("true\r\n"));
    EXPECT_TRUE(verbose("false\ntrue"));
    EXPECT_FALSE(verbose(""));
    EXPECT_FALSE(verbose("TRUE"));
    EXPECT_FALSE(verbose("true "));
    EXPECT_FALSE(verbose("true\nmore"));
}

// The places are tried in order: the given configuration, then the extension namespace, then
// nuv.http. When none holds the key, the flag keeps its last value. "yes" counts as true.
TEST_F(DisInfoHandlerTest, LocalInfoOnlyComesFromTheFirstPlaceThatHoldsAValue) {
    KaPaxConfig::Configuration_t empty;
    KaPaxConfig::Configuration_t off;
    off.SetAttrValue("LOCAL_INFO_ONLY", "false");
    KaPaxConfig::Configuration_t on;
    on.SetAttrValue("LOCAL_INFO_ONLY", "true");

    DisInfoHandler handler(empty, nullptr, Prefix.c_str());
    EXPECT_FALSE(handler.IsLocalInfoOnly());
    handler.ConfigUpdated(on);
    EXPECT_TRUE(handler.IsLocalInfoOnly());
    // Nothing anywhere: the flag stays.
    handler.ConfigUpdated(empty);
    EXPECT_TRUE(handler.IsLocalInfoOnly());

    keys.Set("nuv.http", "LOCAL_INFO_ONLY", "false");
    handler.ConfigUpdated(empty);
    EXPECT_FALSE(handler.IsLocalInfoOnly());
    keys.Set("nuv.http.ext.comp-7.infoapp", "LOCAL_INFO_ONLY", "yes");
    handler.ConfigUpdated(empty);
    EXPECT_TRUE(handler.IsLocalInfoOnly()) << "the extension namespace comes before nuv.http";
    handler.ConfigUpdated(off);
    EXPECT_FALSE(handler.IsLocalInfoOnly()) << "the given configuration comes first";

    // A copy keeps the flag and the URI.
    DisInfoHandler copy(handler);
    EXPECT_FALSE(copy.IsLocalInfoOnly());
    EXPECT_STREQ(copy.GetURI(), Prefix.c_str());
}

// The version page is the title, a BegWS line, one padded line for each of the fifteen WhatString
// fields and an EndWS line; Content-Length must equal the size of exactly this text, and the
// connection is closed.
TEST_F(DisInfoHandlerTest, VersionPageTextLayout) {
    DisInfoHandler handler(KaPaxConfig::Configuration_t(), nullptr, Prefix.c_str());
    using W = KaNuvCore::WhatString;
    std::string expected = "\nQX Kavelin HTTP Communication Version Report\n\nBegWS    :1.0";
    const std::pair<std::string, const char*> fields[] = {
        {"CR", W::GetCR()},       {"Name", W::GetName()},       {"Ver", W::GetVer()},          {"FileN", W::GetFileN()},
        {"FileV", W::GetFileV()}, {"Rtype", W::GetRtype()},     {"CBID", W::GetCBID()},        {"OS", W::GetOS()},
        {"OSV", W::GetOSV()},     {"Arch", W::GetArch()},       {"Bits", W::GetBits()},        {"Desc", W::GetDesc()},
        {"Build", W::GetBuild()}, {"BuildOS", W::GetBuildOS()}, {"Compiler", W::GetCompiler()}};
    for (const auto& [name, value] : fields) expected += "\n" + Padded(name) + ":" + value;
    expected += "\nEndWS    :\n\n";
    const Served s = Serve(handler, Prefix + "version");
    EXPECT_EQ(s.Status(), 200);
    EXPECT_EQ(Field(s.head, "content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(Field(s.head, "x-content-type-options"), "nosniff");
    EXPECT_EQ(Field(s.head, "connection"), "close");
    EXPECT_EQ(Field(s.head, "content-length"), std::to_string(expected.size()));
    EXPECT_EQ(s.body, expected);
    // These two lines check the padding at both ends: "CR" with seven spaces and "BuildOS" with
    // two.
    EXPECT_NE(expected.find("\nCR       :"), std::string::npos);
    EXPECT_NE(expected.find("\nBuildOS  :"), std::string::npos);
}

// The list always names the four built-in pages, and then the registered modules in the order they
// were added, each on an indented continuation line.
TEST_F(DisInfoHandlerTest, ModuleListTextLayoutFollowsRegistrationAndRemoval) {
    DisInfoHandler handler(KaPaxConfig::Configuration_t(), nullptr, Prefix.c_str());
    TextModule first("first", "1"), second("second", "2");
    handler.AddModule(&first);
    // Adding a null module changes nothing on the page.
    handler.AddModule(nullptr);
    handler.AddModule(&second);
    const std::string head = "QX Kavelin HTTP Communication Information Modules:\n\n\tNode:         " + Host() +
                             "\n\tApplication:  infoapp\n\tVersion:      \n\tModules:      ping\n\t              "
                             "version\n\t              status\n\t              outgoing connections";
    EXPECT_EQ(Serve(handler, Prefix).body, head + "\n\t              first\n\t              second\n\n");
    // The words "info" and "info/" give the same list as the bare prefix.
    EXPECT_EQ(Serve(handler, Prefix + "info/").body, Serve(handler, Prefix).body);
    handler.RemoveModule(&first);
    EXPECT_EQ(Serve(handler, Prefix + "info").body, head + "\n\t              second\n\n");
    handler.AddModule(&first);
    handler.RemoveModule(&second);
    // Removing a module a second time, or removing null, is ignored, and the list keeps first
    // alone.
    handler.RemoveModule(&second);
    EXPECT_EQ(Serve(handler, Prefix + "info").body, head + "\n\t              first\n\n");
    handler.RemoveModule(&first);
    handler.RemoveModule(nullptr);
    EXPECT_EQ(Serve(handler, Prefix + "info").body, head + "\n\n");
}

// The details page is a fixed report followed by each module's name, its section and a blank line;
// a module that throws after writing keeps its "half", the modules after it are still written, and
// the page still answers 200.
TEST_F(DisInfoHandlerTest, DetailsPageGoesOnPastAFailingModule) {
    DisInfoHandler handler(KaPaxConfig::Configuration_t(), nullptr, Prefix.c_str());
    const std::string report = "\nQX Kavelin HTTP Communication Details Report\n\n\tNode:         " + Host() +
                               "\n\tApplication:  infoapp\n\tVersion:      \n\tComponent ID: comp-7\n\tKA Core ID:    "
                               "\n\n";
    // With no modules, the report is followed only by "\n\n".
    EXPECT_EQ(Serve(handler, Prefix + "details").body, report + "\n\n");
    TextModule a("alpha", "A-section"), broken("broken", "half", true), b("beta", "B-section");
    for (auto* m : {&a, &broken, &b}) handler.AddModule(m);
    // The request body has no effect on the page.
    const Served s = Serve(handler, Prefix + "details", "", "ignored body");
    EXPECT_EQ(s.Status(), 200);
    EXPECT_EQ(s.body, report + "\n\nalpha\nA-section\n\nbroken\nhalf\n\nbeta\nB-section\n\n");
    // The HTML form starts with "<html>", sets the module names in bold, asks each module for its
    // HTML section, and closes the body and html elements.
    const Served html = Serve(handler, Prefix + "details?html");
    EXPECT_EQ(html.body.rfind("<html>", 0), 0u);
    EXPECT_NE(html.body.find("\n<br>\n<b>beta</b>\n<br>\n<i>B-section</i>"), std::string::npos) << html.body;
    EXPECT_TRUE(html.body.ends_with("  </body>\n</html>"));
}

// A word equal to a module name (case counts) gives the details report and then the sections of
// every module with that name, in registration order and without headings; the second twin still
// adds its text before it throws, and a module of another name is never called.
TEST_F(DisInfoHandlerTest, ModulePageIsTheDetailsReportAndEveryModuleOfTheName) {
    DisInfoHandler handler(KaPaxConfig::Configuration_t(), nullptr, Prefix.c_str());
    TextModule one("twin", "one;"), two("twin", "two;", true), other("other", "never");
    for (auto* m : {&one, &other, &two}) handler.AddModule(m);
    const Served s = Serve(handler, Prefix + "twin/");
    EXPECT_EQ(s.Status(), 200);
    EXPECT_TRUE(s.body.starts_with("\nQX Kavelin HTTP Communication Details Report\n\n")) << s.body;
    EXPECT_TRUE(s.body.ends_with("\n\none;two;\n\n")) << s.body;
    EXPECT_EQ(other.calls, 0);
    // "Twin" names no module, so the reply is a 307 to the prefix with an empty body and no
    // Connection field.
    const Served missing = Serve(handler, Prefix + "Twin");
    EXPECT_EQ(missing.Status(), 307);
    EXPECT_EQ(Field(missing.head, "location"), Prefix);
    EXPECT_EQ(Field(missing.head, "content-length"), "0");
    EXPECT_EQ(Field(missing.head, "connection"), "");
}

// The prefix without its slash, the word "/" and "Ping" (case counts) all redirect to the prefix
// with a zero-length body.
TEST_F(DisInfoHandlerTest, RedirectsForTheBarePrefixAndWordsThatNameNothing) {
    DisInfoHandler handler(KaPaxConfig::Configuration_t(), nullptr, Prefix.c_str());
    for (const std::string& path : {std::string("/Brantholm/Kavelin/NUV"), Prefix + "/", Prefix + "Ping"}) {
        SCOPED_TRACE(path);
        const Served s = Serve(handler, path);
        EXPECT_EQ(s.Status(), 307);
        EXPECT_EQ(Field(s.head, "location"), Prefix);
        EXPECT_EQ(Field(s.head, "content-length"), "0");
        EXPECT_EQ(s.body, "");
    }
}

// Ping without a body answers 200 and empty, with a connection count of 0 since no dispatcher
// serves it, and it keeps the connection.
TEST_F(DisInfoHandlerTest, PingEchoesAsPlainTextAndAnswersEmptyOrWithItsPage) {
    DisInfoHandler handler(KaPaxConfig::Configuration_t(), nullptr, Prefix.c_str());
    const Served empty = Serve(handler, Prefix + "ping/");
    EXPECT_EQ(empty.Status(), 200);
    EXPECT_EQ(Field(empty.head, "content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(Field(empty.head, "x-content-type-options"), "nosniff");
    EXPECT_EQ(Field(empty.head, "nuvconncount"), "0");
    EXPECT_EQ(Field(empty.head, "content-length"), "0");
    EXPECT_EQ(Field(empty.head, "connection"), "");

    // The echo stays "text/plain" even for a browser agent, so a script in the body is not
    // rendered.
    const Served echo = Serve(handler, Prefix + "ping", "User-Agent: Mozilla/5.0\r\n", "<script>x</script>");
    EXPECT_EQ(echo.body, "<script>x</script>");
    EXPECT_EQ(Field(echo.head, "content-type"), "text/plain");
    EXPECT_EQ(Field(echo.head, "x-content-type-options"), "nosniff");
    EXPECT_EQ(Field(echo.head, "nuvconncount"), "0");

    // Only "?html" turns ping into a page; that page shows the version and the open connections,
    // and it closes the connection.
    const Served page = Serve(handler, Prefix + "ping?html");
    EXPECT_EQ(Field(page.head, "content-type"), "text/html");
    EXPECT_EQ(Field(page.head, "connection"), "close");
    EXPECT_NE(page.body.find("QX Kavelin HTTP Communication Ping"), std::string::npos);
    EXPECT_NE(page.body.find(std::string("NUV ") + KaNuvCore::NuvVersion::Version() + "; "), std::string::npos);
    EXPECT_NE(page.body.find("Open Connections:"), std::string::npos);
}

TEST_F(DisInfoHandlerTest, PingStopsReadingOncePastItsLimit) {
    DisInfoHandler handler(KaPaxConfig::Configuration_t(), nullptr, Prefix.c_str());
    // A 1,000,000-byte body of a to z repeating.
    std::string body(1000000, ' ');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    const Served s = Serve(handler, Prefix + "ping", "", body);
    // Reading stops after the read that crosses MaxPingEchoBytes, so the echo is longer than that
    // limit by at most one PingReadBytes read, and it is a prefix of the body.
    EXPECT_GT(s.body.size(), static_cast<size_t>(DisInfoHandler::MaxPingEchoBytes));
    EXPECT_LE(s.body.size(), static_cast<size_t>(DisInfoHandler::MaxPingEchoBytes + DisInfoHandler::PingReadBytes));
    EXPECT_TRUE(body.starts_with(s.body));
}

// A module name with < > ' & " is escaped to entities in both HTML pages, while the page's own
// entities are not escaped twice.
TEST_F(DisInfoHandlerTest, HostileModuleNamesAreEscapedInHtmlAndStillReachable) {
    DisInfoHandler handler(KaPaxConfig::Configuration_t(), nullptr, Prefix.c_str());
    const std::string name = "<script>alert('x')</script>&\"";
    TextModule hostile(name, "hostile-section");
    handler.AddModule(&hostile);
    for (const std::string& path : {Prefix + "?html", Prefix + "details?html"}) {
        SCOPED_TRACE(path);
        const std::string page = Serve(handler, path).body;
        EXPECT_EQ(page.find("<script>"), std::string::npos) << page;
        EXPECT_NE(page.find("&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;&quot;"), std::string::npos) << page;
    }
    const std::string list = Serve(handler, Prefix + "?html").body;
    // The page's own entities stay as they are.
    EXPECT_NE(list.find("&raquo;"), std::string::npos);
    EXPECT_EQ(list.find("&amp;raquo;"), std::string::npos);
    // The list links to a module by its encoded name plus "?html", relative to the prefix, and
    // serving that path reaches the module.
    const std::string link = KaNuvHttp::RequestPath::Encode(name) + "?html";
    EXPECT_NE(list.find("href=\"./" + link + "\""), std::string::npos) << list;
    const Served page = Serve(handler, Prefix + link);
    EXPECT_EQ(page.Status(), 200);
    EXPECT_NE(page.body.find("<i>hostile-section</i>"), std::string::npos);
}

TEST_F(DisInfoHandlerTest, PagesAreHtmlForBrowsersAndTextOtherwise) {
    DisInfoHandler handler(KaPaxConfig::Configuration_t(), nullptr, Prefix.c_str());
    TextModule module("mod", "module-text");
    handler.AddModule(&module);
    // Each page is checked three ways: "?html", a Mozilla agent, and "?html&x=1" with a curl
    // agent, which must give text because the query is not exactly "html".
    for (const std::string word : {"", "info", "version", "status", "details", "connections", "mod"}) {
        SCOPED_TRACE(word);
        const Served asked = Serve(handler, Prefix + word + "?html");
        EXPECT_EQ(Field(asked.head, "content-type"), "text/html");
        // Never sniffed into another type, as the text form.
        EXPECT_EQ(Field(asked.head, "x-content-type-options"), "nosniff");
        const Served browser = Serve(handler, Prefix + word, "User-Agent: Mozilla/5.0 (X11)\r\n");
        EXPECT_EQ(Field(browser.head, "content-type"), "text/html");
        EXPECT_EQ(Field(browser.head, "x-content-type-options"), "nosniff");
        // The start of the body is left unchecked for status; only its type is checked.
        if (word != "status") {
            EXPECT_EQ(asked.body.rfind("<html>", 0), 0u);
            EXPECT_EQ(browser.body.rfind("<html>", 0), 0u);
        }
        const Served text = Serve(handler, Prefix + word + "?html&x=1", "User-Agent: curl/8\r\n");
        EXPECT_EQ(text.body.find("<html>"), std::string::npos) << text.body;
        EXPECT_EQ(Field(text.head, "content-type"), "text/plain; charset=utf-8");
        EXPECT_EQ(Field(text.head, "x-content-type-options"), "nosniff");
    }
    const std::string modules = Serve(handler, Prefix + "?html").body;
    // The HTML list links to the built-in pages by relative hrefs that ask for their HTML form.
    for (const char* link : {"ping?html", "version?html", "status?html", "connections?html"})
        EXPECT_NE(modules.find(std::string("href=\"") + link + "\""), std::string::npos) << link;
}

// Numbered in order of removal; notes a call that comes after its removal returned.
class ChurnModule : public TextModule {
public:
    // removedUpTo is the highest index whose RemoveModule has returned; a call to a module at or
    // below it counts as late.
    ChurnModule(int index, const std::atomic<int>& removedUpTo, std::atomic<int>& late)
        : TextModule("churn", "c"), index_(index), removedUpTo_(removedUpTo), late_(late) {}
    void WriteInfo(const KaPaxIo::OutputStream_t& out, bool html) override {
        if (index_ <= removedUpTo_) ++late_;
        TextModule::WriteInfo(out, html);
    }

private:
    const int index_;
    const std::atomic<int>& removedUpTo_;
    std::atomic<int>& late_;
};

// Pages walk the modules while others are added and removed and deleted right after their removal.
TEST_F(DisInfoHandlerTest, ModulesRemovedWhilePagesRunAreNeverCalledAfterRemoval) {
    DisInfoHandler handler(KaPaxConfig::Configuration_t(), nullptr, Prefix.c_str());
    TextModule keep("keep", "k");
    handler.AddModule(&keep);
    // 3 threads serve 100 pages each, alternating "churn" (even i) and "details" (odd i), so keep
    // is called on 50 details pages per thread, 150 in all.
    constexpr int Threads = 3, PagesEach = 100;
    std::atomic<int> finished{0}, removedUpTo{-1}, late{0};
    std::vector<std::thread> pages;
    for (int t = 0; t < Threads; ++t)
        pages.emplace_back([&] {
            for (int i = 0; i < PagesEach; ++i) Serve(handler, Prefix + (i % 2 ? "details" : "churn"));
            ++finished;
        });
    // Churns for as long as the pages run (bounded).
    for (int i = 0; i < 100000 && finished < Threads; ++i) {
        // Each module is added, gets a chance to be called, is removed and is deleted when module
        // goes out of scope at the end of the iteration.
        auto module = std::make_unique<ChurnModule>(i, removedUpTo, late);
        handler.AddModule(module.get());
        std::this_thread::yield();
        handler.RemoveModule(module.get());
        // Set only after RemoveModule returned, so a later call to this index is late.
        removedUpTo = i;
        // Deleted at once: a page still calling it would be a use after free (seen by the sanitizers).
    }
    for (auto& t : pages) t.join();
    EXPECT_EQ(keep.calls, Threads * PagesEach / 2);
    EXPECT_EQ(late, 0);
}

// A module that removes itself from its own section neither deadlocks nor breaks the page.
class SelfRemovingModule : public TextModule {
public:
    explicit SelfRemovingModule(DisInfoHandler& handler) : TextModule("self", "gone"), handler_(handler) {}
    // Removes itself and adds null while the page is walking the modules.
    void WriteInfo(const KaPaxIo::OutputStream_t& out, bool html) override {
        TextModule::WriteInfo(out, html);
        handler_.RemoveModule(this);
        handler_.AddModule(nullptr);
    }

private:
    DisInfoHandler& handler_;
};

TEST_F(DisInfoHandlerTest, ModuleMayChangeTheListFromItsOwnSection) {
    DisInfoHandler handler(KaPaxConfig::Configuration_t(), nullptr, Prefix.c_str());
    SelfRemovingModule self(handler);
    handler.AddModule(&self);
    // The page that made the removal still ends with the section; the next one finds no module
    // named "self" and redirects.
    EXPECT_TRUE(Serve(handler, Prefix + "self").body.ends_with("gone\n\n"));
    EXPECT_EQ(Serve(handler, Prefix + "self").Status(), 307);
}

// Over the wire, through a dispatcher: its prefix, the connection count and the local-only rule.
class DisInfoPagesWireTest : public ::testing::Test {
protected:
    // Servers go first, then the module (through the dispatcher's operator->); then the
    // dispatcher's named threads must be back to the count seen before it was built.
    void TearDown() override {
        dispatcher.RemoveAllServers();
        dispatcher->Deregister(&module);
        EXPECT_TRUE(KaNuvDisTest::DispatcherThreadsEnded(threadsBefore));
    }
    static std::string Request(const std::string& path, const std::string& fields = "", const std::string& body = "") {
        std::string r = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields;
        if (!body.empty()) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        return r + "\r\n" + body;
    }
    // Reads the head up to the blank line and then exactly Content-Length bytes, so the same
    // connection can carry the next request.
    static Served Read(RawClient& client) {
        Served s;
        s.head = client.ReadUntil("\r\n\r\n");
        const std::string length = Field(s.head, "content-length");
        if (!length.empty()) s.body = client.ReadBytes(std::stoul(length));
        return s;
    }
    // Reads to the end; closed is set when the server ended the connection.
    static bool ClosedByServer(RawClient& client) {
        bool closed = false;
        client.ReadAll(&closed);
        return closed;
    }
    // Sets LOCAL_INFO_ONLY on the dispatcher's configuration; the test stops if the update is
    // refused.
    void LocalOnly() {
        KaPaxConfig::Configuration_t c;
        c.SetAttrValue("LOCAL_INFO_ONLY", "true");
        ASSERT_TRUE(dispatcher->ConfigUpdated(c));
    }

    // Declared before dispatcher, so the count is taken before the dispatcher's threads exist.
    const int threadsBefore = KaNuvDisTest::CountThreadsNamed(KaNuvDisTest::ThreadName);
    ConfigKeys keys;
    TextModule module{"mod", "module-text"};
    KaNuvHttp::Dispatcher dispatcher{KaPaxConfig::Configuration_t(), true, false};
};

TEST_F(DisInfoPagesWireTest, BarePrefixRedirectsAndKeepsTheConnection) {
    KaNuvHttp::HttpServer server = MakeServer();
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    RawClient client(server.GetPort());
    // The redirect keeps the connection: the same client then pings, and the count shows this one
    // connection.
    ASSERT_TRUE(client.Send(Request("/Brantholm/Kavelin/NUV")));
    const Served r = Read(client);
    EXPECT_EQ(r.Status(), 307) << r.head;
    EXPECT_EQ(Field(r.head, "location"), Prefix);
    ASSERT_TRUE(client.Send(Request(Prefix + "ping/", "", "0123456789")));
    const Served ping = Read(client);
    EXPECT_EQ(ping.body, "0123456789");
    EXPECT_EQ(Field(ping.head, "nuvconncount"), "1");
    // The version page closes the connection after its reply.
    ASSERT_TRUE(client.Send(Request(Prefix + "version")));
    EXPECT_EQ(Read(client).Status(), 200);
    EXPECT_TRUE(ClosedByServer(client));
}

// A HEAD request gets the head a GET would get, with the length of its body, and no body; the
// connection then goes on as after the GET.
TEST_F(DisInfoPagesWireTest, HeadGetsTheHeadOfAGetWithoutItsBody) {
    KaNuvHttp::HttpServer server = MakeServer();
    dispatcher->Register(&module);
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    struct Case {
        std::string page;
        std::string body;
        // Pages that show the connections change between two requests.
        bool sameLength;
    };
    // Each page gets a GET on one connection and a HEAD on another. For pages that show
    // connections, the length can change between the two, so only its presence is checked.
    for (const Case& c :
         {Case{"", "", true}, Case{"?html", "", true}, Case{"version", "", true}, Case{"version?html", "", true},
          Case{"details", "", true}, Case{"mod", "", true}, Case{"ping?html", "", false}, Case{"ping", "echoed", true},
          Case{"status", "", false}, Case{"status?html", "", false}, Case{"connections", "", false}}) {
        SCOPED_TRACE(c.page);
        RawClient get(server.GetPort());
        ASSERT_TRUE(get.Send(Request(Prefix + c.page, "", c.body)));
        const Served full = Read(get);
        ASSERT_EQ(full.Status(), 200) << full.head;
        RawClient head(server.GetPort());
        std::string request = Request(Prefix + c.page, "Connection: close\r\n", c.body);
        // Replaces "GET" with "HEAD" in the request.
        request.replace(0, 3, "HEAD");
        ASSERT_TRUE(head.Send(request));
        const Served answer{head.ReadUntil("\r\n\r\n"), ""};
        EXPECT_EQ(answer.Status(), 200) << answer.head;
        EXPECT_EQ(Field(answer.head, "content-type"), Field(full.head, "content-type"));
        EXPECT_EQ(Field(answer.head, "x-content-type-options"), "nosniff");
        if (c.sameLength)
            EXPECT_EQ(Field(answer.head, "content-length"), Field(full.head, "content-length"));
        else
            EXPECT_NE(Field(answer.head, "content-length"), "");
        bool closed = false;
        // No body bytes follow the head, and the server closes because the request asked it to.
        EXPECT_EQ(head.ReadAll(&closed), "");
        EXPECT_TRUE(closed);
    }
}

// A module registered through the dispatcher gets a page under the prefix by its name.
TEST_F(DisInfoPagesWireTest, RegisteredModuleHasItsPage) {
    KaNuvHttp::HttpServer server = MakeServer();
    dispatcher->Register(&module);
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    RawClient client(server.GetPort());
    ASSERT_TRUE(client.Send(Request(Prefix + "mod")));
    EXPECT_TRUE(Read(client).body.ends_with("module-text\n\n"));
}

TEST_F(DisInfoPagesWireTest, StatusPageShowsABrowsersUserAgentAsText) {
    KaNuvHttp::HttpServer server = MakeServer();
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    RawClient client(server.GetPort());
    // The body "true" asks for the verbose status; a browser agent gives HTML, in which the
    // agent's text must be escaped.
    ASSERT_TRUE(client.Send(Request(Prefix + "status", "User-Agent: Mozilla/5.0 <script>x()</script>\r\n", "true")));
    const Served r = Read(client);
    EXPECT_EQ(r.Status(), 200);
    EXPECT_EQ(r.body.rfind("<html>", 0), 0u) << r.body;
    EXPECT_NE(r.body.find("Mozilla/5.0 &lt;script&gt;x()&lt;/script&gt;"), std::string::npos) << r.body;
    EXPECT_EQ(r.body.find("<script>"), std::string::npos) << r.body;
}

// A peer's User-Agent shows on the status page as it came: the text form must reach a browser as
// plain text, or a script in it would run for whoever opens the page.
TEST_F(DisInfoPagesWireTest, TextStatusPageShowsAnotherPeersScriptAsPlainText) {
    KaNuvHttp::HttpServer server = MakeServer();
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    const std::string script = "<script>alert(document.cookie)</script>";
    RawClient planted(server.GetPort());
    // The ping leaves its agent in the connection data that the status page shows.
    ASSERT_TRUE(planted.Send(Request(Prefix + "ping", "User-Agent: " + script + "\r\n", "kept")));
    EXPECT_EQ(Read(planted).body, "kept");
    RawClient viewer(server.GetPort());
    // A curl agent gets the text form: the script stays as it came, and only the text/plain type
    // with nosniff keeps a browser from running it.
    ASSERT_TRUE(viewer.Send(Request(Prefix + "status", "User-Agent: curl/8.0\r\n", "true")));
    const Served r = Read(viewer);
    EXPECT_EQ(r.Status(), 200) << r.head;
    EXPECT_NE(r.body.find(script), std::string::npos) << r.body;
    EXPECT_EQ(Field(r.head, "content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(Field(r.head, "x-content-type-options"), "nosniff");
}

TEST_F(DisInfoPagesWireTest, LocalInfoOnlyRefusesOtherPeersExceptForPing) {
    KaNuvHttp::HttpServer server = MakeServer({{"SERVER_BIND_ADDR", "0.0.0.0"}});
    LocalOnly();
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    for (const std::string word : {"", "info", "version", "status", "details", "connections", "nothing"}) {
        SCOPED_TRACE(word);
        RawClient remote(server.GetPort(), 5000, "127.0.0.2");
        ASSERT_TRUE(remote.Connected());
        ASSERT_TRUE(remote.Send(Request(Prefix + word)));
        const Served r = Read(remote);
        EXPECT_EQ(r.Status(), 403) << r.head;
        EXPECT_EQ(Field(r.head, "content-length"), "0");
        EXPECT_TRUE(ClosedByServer(remote));
        RawClient local(server.GetPort());
        ASSERT_TRUE(local.Send(Request(Prefix + word)));
        EXPECT_EQ(Read(local).Status(), word == "nothing" ? 307 : 200);
    }
    // Ping alone is still echoed for the other peer.
    RawClient remote(server.GetPort(), 5000, "127.0.0.2");
    ASSERT_TRUE(remote.Send(Request(Prefix + "ping", "", "hello")));
    EXPECT_EQ(Read(remote).body, "hello");
}

TEST_F(DisInfoPagesWireTest, RefusalDoesNotWaitForTheBody) {
    KaNuvHttp::HttpServer server = MakeServer({{"SERVER_BIND_ADDR", "0.0.0.0"}});
    LocalOnly();
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    RawClient remote(server.GetPort(), 5000, "127.0.0.2");
    // The body announced is never sent: an answer proves the handler did not read it.
    ASSERT_TRUE(remote.Send("POST " + Prefix + "status HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n"));
    const Served r = Read(remote);
    EXPECT_EQ(r.Status(), 403) << r.head;
    EXPECT_TRUE(ClosedByServer(remote));
}

TEST_F(DisInfoPagesWireTest, PeerAddressFieldCountsOnlyFromATrustedFrontEnd) {
    KaNuvHttp::HttpServer server =
        MakeServer({{"SERVER_BIND_ADDR", "0.0.0.0"}, {"DISP_TRUSTED_FRONT_ENDS", "127.0.0.3"}});
    LocalOnly();
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    {
        // From a peer not listed in DISP_TRUSTED_FRONT_ENDS, the PeerIPAddress field is ignored
        // and the refusal stands.
        RawClient untrusted(server.GetPort(), 5000, "127.0.0.2");
        ASSERT_TRUE(untrusted.Send(Request(Prefix + "version", "PeerIPAddress: 127.0.0.1\r\n")));
        EXPECT_EQ(Read(untrusted).Status(), 403);
    }
    // One front-end connection carries a local client's request, then a remote one's.
    RawClient frontEnd(server.GetPort(), 5000, "127.0.0.3");
    ASSERT_TRUE(frontEnd.Send(Request(Prefix + "nothing", "PeerIPAddress: 127.0.0.1\r\n")));
    EXPECT_EQ(Read(frontEnd).Status(), 307);
    ASSERT_TRUE(frontEnd.Send(Request(Prefix + "version", "PeerIPAddress: 10.9.8.7\r\n")));
    EXPECT_EQ(Read(frontEnd).Status(), 403);
}

}  // namespace
