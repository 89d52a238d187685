// URI resolvers of the client engine: the RESOLVER grammar, the order and stopping rules of
// callbacks and plug-ins, plug-in libraries (a test library of its own) found by path or by
// bare name in the product's library directory and loaded anew at every resolution (message
// 175 when one went), messages 173 and 174, and a request
// whose logical host a plug-in maps to the loopback peer.
#include <gtest/gtest.h>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvHttp/client/HttpClientImpl.h"
#include "KaNuvHttp/client/UriResolvers.h"
#include "KaNuvHttp/support/ClientTestSupport.h"
#include "KaNuvHttp/support/HttpTestPeer.h"
#include "KaPaxLib/Library_t.h"
#include "KaPaxLog/Log_t.h"
#include "KaPaxRuntime/Dir_t.h"
#include "support/MessageNumber.h"

using KaNuvHttp::HttpClient;
using KaNuvHttp::ResolverRetValue;
using KaNuvHttp::UriResolvers;
using KaNuvHttpTest::HttpTestPeer;
using KaPaxNet::URI_t;
namespace fs = std::filesystem;

namespace {

// The test plug-in library, its path fixed at build time; tests add it to chains by path, open it
// directly in PluginCalls and copy it under other names with Plant.
const char* const PluginPath = KANUV_TEST_RESOLVER_PLUGIN;

using Named = UriResolvers::Named;

// One RESOLVER text and the method/library pairs it must parse to; `name` becomes the test's
// suffix through the name generator below.
struct GrammarCase {
    const char* name;
    const char* value;
    std::vector<Named> named;
};

class ResolverGrammar : public ::testing::TestWithParam<GrammarCase> {};

// The whole vector is compared, so both the order and the number of pairs count.
TEST_P(ResolverGrammar, NamesThePairsInOrder) {
    EXPECT_EQ(UriResolvers::ParseSetting(GetParam().value), GetParam().named);
}

// The cases pin the grammar down: ';' and ',' both separate items; an item without '@' takes the
// method of the one before ("m@a,b" gives m for both); blanks are dropped after a separator or '@'
// but kept before them ("m @a ;" keeps "m " and "a "); a trailing separator adds one more pair
// with the carried method and an empty library; a lone "lib" yields nothing while "a,b" yields two
// pairs with empty methods.
INSTANTIATE_TEST_SUITE_P(
    UriResolvers, ResolverGrammar,
    ::testing::Values(GrammarCase{"OnePair", "m@lib", {{"m", "lib"}}},
                      GrammarCase{"TwoPairsBySemicolon", "m@a;n@b", {{"m", "a"}, {"n", "b"}}},
                      GrammarCase{"TwoPairsByComma", "m@a,n@b", {{"m", "a"}, {"n", "b"}}},
                      GrammarCase{"MethodCarriesOver", "m@a,b", {{"m", "a"}, {"m", "b"}}},
                      GrammarCase{"OnlyALibrary", "lib", {}}, GrammarCase{"Empty", "", {}},
                      GrammarCase{"Blanks", "  \tm@ a;  n@\tb", {{"m", "a"}, {"n", "b"}}},
                      GrammarCase{"BlanksBeforeASeparatorStay", "m @a ;n@b", {{"m ", "a "}, {"n", "b"}}},
                      GrammarCase{"TrailingSeparator", "m@a;", {{"m", "a"}, {"m", ""}}},
                      GrammarCase{"LibraryWithoutMethod", "a,b", {{"", "a"}, {"", "b"}}},
                      GrammarCase{"OnlyAMethod", "m@", {{"m", ""}}},
                      GrammarCase{"AbsolutePath", "Map@/opt/lib/libmap.so", {{"Map", "/opt/lib/libmap.so"}}}),
    [](const ::testing::TestParamInfo<GrammarCase>& info) { return std::string(info.param.name); });

// Callbacks that record the order in which they ran.
std::vector<std::string>& Ran() {
    // Shared by every callback below and by all tests; SetUp clears it so each test sees only its
    // own calls.
    static std::vector<std::string> ran;
    return ran;
}
// Declines, so the chain goes on to the next callback.
ResolverRetValue Declines(URI_t&) {
    Ran().push_back("declines");
    return KaNuvHttp::NotResolved;
}
// The chain treats this throw as a decline and goes on.
ResolverRetValue Throws(URI_t&) {
    Ran().push_back("throws");
    throw std::runtime_error("callback failure");
}
ResolverRetValue ToLoopback(URI_t& uri) {
    Ran().push_back("loopback");
    uri = URI_t(("http://127.0.0.1:" + uri.GetPort().Std() + uri.GetPath().Std()).c_str());
    return KaNuvHttp::Resolved;
}
// Ends the callbacks as an answer does, yet leaves the URI as it was.
ResolverRetValue Fails(URI_t&) {
    Ran().push_back("fails");
    return KaNuvHttp::ResolverFailed;
}
// Records "never", so any call after an answer or failure shows up in Ran().
ResolverRetValue NeverReached(URI_t&) {
    Ran().push_back("never");
    return KaNuvHttp::Resolved;
}

// Opened once and kept for the process; the plug-in's call counter carries across tests, so tests
// read it before and after a resolution and use the difference.
int PluginCalls() {
    static KaPaxLib::Library_t library(PluginPath);
    return library.GetFunction("ResolverPluginCalls").As<int (*)()>()();
}

class UriResolversTest : public KaNuvHttpTest::ClientFixture {
protected:
    // The application log is redirected into `logged` under the mutex, so Logged() can read it
    // while another thread writes.
    void SetUp() override {
        ClientFixture::SetUp();
        Ran().clear();
        KaPaxLog::GetApplicationLog().SetSink([this](const KaPaxStr::String_t& line) {
            std::lock_guard<std::mutex> lock(logMutex);
            logged.push_back(line.Std());
        });
    }
    // The sink is reset before files are removed; removal errors are ignored, since a planted file
    // may already have been removed by the test itself.
    void TearDown() override {
        KaPaxLog::GetApplicationLog().SetSink({});
        std::error_code ignored;
        for (const fs::path& p : planted) fs::remove(p, ignored);
        ClientFixture::TearDown();
    }
    // The test plug-in under `name` in the product's library directory.
    void Plant(const std::string& name) {
        // The directory may not exist yet; overwrite_existing lets a test plant the same name
        // again after removing it.
        const fs::path dir = KaPaxRuntime::Dir_t::Path(KaPaxRuntime::Dir_t::Lib).Std();
        fs::create_directories(dir);
        fs::copy_file(PluginPath, dir / name, fs::copy_options::overwrite_existing);
        planted.push_back(dir / name);
    }
    // A client whose first plug-in, MapLogicalHost of the bare name `name`, was added while its
    // library was there and then lost it; `next` of the test library follows it.
    HttpClient ClientWithAGonePlugin(const std::string& name, const char* next) {
        // A bare name is looked up as lib<name>.so in the library directory, as
        // BareNameIsLookedForOnlyInTheProductLibraryDirectory shows, so the copy gets that file
        // name.
        Plant("lib" + name + ".so");
        HttpClient client = MakeClient();
        client->AddResolver(KaPaxStr::String_t("MapLogicalHost"), KaPaxStr::String_t(name));
        client->AddResolver(KaPaxStr::String_t(next), KaPaxStr::String_t(PluginPath));
        // Removed only after both adds succeeded; the path stays in `planted`, and TearDown
        // ignores it being gone.
        fs::remove(planted.back());
        return client;
    }
    // Joins the captured lines, each ended by a newline, taking a copy under the lock.
    std::string Logged() {
        std::lock_guard<std::mutex> lock(logMutex);
        std::string all;
        for (const std::string& line : logged) all += line + "\n";
        return all;
    }

    std::mutex logMutex;
    std::vector<std::string> logged;
    std::vector<fs::path> planted;
};

// A chain with no callbacks and no plug-ins leaves every part of the URI alone, port and query
// included.
TEST_F(UriResolversTest, WithoutResolversTheUriStaysAsItIs) {
    UriResolvers chain;
    URI_t uri("http://logical.test:81/a?b");
    chain.Resolve(uri);
    EXPECT_EQ(uri.ToString().Std(), "http://logical.test:81/a?b");
}

// Expected order: Declines runs, Throws counts as a decline, and Fails stops the chain, so
// NeverReached is absent and the URI is unchanged.
TEST_F(UriResolversTest, CallbacksRunInOrderUntilOneAnswersAndAThrowIsADecline) {
    UriResolvers chain;
    for (auto f : {Declines, Throws, Fails, NeverReached}) chain.Add(f);
    URI_t uri("http://logical.test:81/a");
    chain.Resolve(uri);
    EXPECT_EQ(Ran(), (std::vector<std::string>{"declines", "throws", "fails"}));
    EXPECT_EQ(uri.ToString().Std(), "http://logical.test:81/a");
}

// ToLoopback answers, so NeverReached is skipped among the callbacks, yet all three plug-ins are
// still called and ThrowAlways does not stop the ones after it.
TEST_F(UriResolversTest, PluginsRunWhateverTheCallbacksAnswered) {
    UriResolvers chain;
    chain.Add(ToLoopback);
    chain.Add(NeverReached);
    ASSERT_EQ(chain.Add("DeclineEverything", PluginPath), UriResolvers::Check::Usable);
    ASSERT_EQ(chain.Add("ThrowAlways", PluginPath), UriResolvers::Check::Usable);
    ASSERT_EQ(chain.Add("MapOtherHost", PluginPath), UriResolvers::Check::Usable);
    const int before = PluginCalls();
    URI_t uri("http://other.test:82/p");
    chain.Resolve(uri);
    EXPECT_EQ(Ran(), std::vector<std::string>{"loopback"});
    // The callback made it 127.0.0.1 already, so the last plug-in declines as well.
    EXPECT_EQ(PluginCalls() - before, 3);
    EXPECT_EQ(uri.ToString().Std(), "http://127.0.0.1:82/p");
}

// MapLogicalHost answers first, so DeclineEverything is never called (one call); scheme, port,
// path and query survive the mapping.
TEST_F(UriResolversTest, FirstPluginThatAnswersEndsThePlugins) {
    UriResolvers chain;
    ASSERT_EQ(chain.Add("MapLogicalHost", PluginPath), UriResolvers::Check::Usable);
    ASSERT_EQ(chain.Add("DeclineEverything", PluginPath), UriResolvers::Check::Usable);
    const int before = PluginCalls();
    URI_t uri("https://logical.test:83/x?y=1");
    chain.Resolve(uri);
    EXPECT_EQ(uri.ToString().Std(), "https://127.0.0.1:83/x?y=1");
    EXPECT_EQ(PluginCalls() - before, 1);
}

// Codes as checked here: 0 usable, 1 library unusable (missing, empty, null or relative), 2 method
// missing or empty; with both null the answer is 1, so the library is judged first.
TEST_F(UriResolversTest, CheckTellsAMissingLibraryFromAMissingMethod) {
    EXPECT_EQ(KaNuvHttp::HttpClientImpl::CheckResolver("MapLogicalHost", PluginPath), 0);
    EXPECT_EQ(KaNuvHttp::HttpClientImpl::CheckResolver("MapLogicalHost", "/nonexistent/libnothing.so"), 1);
    EXPECT_EQ(KaNuvHttp::HttpClientImpl::CheckResolver("NoSuchMethod", PluginPath), 2);
    EXPECT_EQ(KaNuvHttp::HttpClientImpl::CheckResolver("", PluginPath), 2);
    EXPECT_EQ(KaNuvHttp::HttpClientImpl::CheckResolver("MapLogicalHost", ""), 1);
    EXPECT_EQ(KaNuvHttp::HttpClientImpl::CheckResolver(nullptr, nullptr), 1);
    // A relative path is refused: only bare names and absolute paths name a library.
    EXPECT_EQ(KaNuvHttp::HttpClientImpl::CheckResolver("MapLogicalHost", "lib/libx.so"), 1);
}

// Adding by text throws 174 for the library and 173 for the method, naming the offending path or
// method; neither failed add leaves a plug-in behind.
TEST_F(UriResolversTest, RegistrationByTextThrowsMessage174Or173AndAddsNothing) {
    HttpClient client = MakeClient();
    try {
        client->AddResolver(KaPaxStr::String_t("MapLogicalHost"), KaPaxStr::String_t("/nonexistent/libnothing.so"));
        FAIL() << "no exception";
    } catch (const KaPaxMsg::IllegalArgumentError_t& e) {
        EXPECT_EQ(KaNuvTest::MessageNumber(e), 174);
        EXPECT_NE(e.GetMessageList().Format().Std().find("/nonexistent/libnothing.so"), std::string::npos);
    }
    try {
        client->AddResolver(KaPaxStr::String_t("NoSuchMethod"), KaPaxStr::String_t(PluginPath));
        FAIL() << "no exception";
    } catch (const KaPaxMsg::IllegalArgumentError_t& e) {
        EXPECT_EQ(KaNuvTest::MessageNumber(e), 173);
        EXPECT_NE(e.GetMessageList().Format().Std().find("NoSuchMethod"), std::string::npos);
    }
    EXPECT_EQ(client->GetResolvers().GetPluginCount(), 0);
    client->AddResolver(KaPaxStr::String_t("MapLogicalHost"), KaPaxStr::String_t(PluginPath));
    EXPECT_EQ(client->GetResolvers().GetPluginCount(), 1);
}

TEST_F(UriResolversTest, BareNameIsLookedForOnlyInTheProductLibraryDirectory) {
    HttpClient client = MakeClient();
    // Not planted yet: the process's search path is never used.
    EXPECT_THROW(client->AddResolver(KaPaxStr::String_t("MapLogicalHost"), KaPaxStr::String_t("kanuvresolvertest")),
                 KaPaxMsg::IllegalArgumentError_t);
    Plant("libkanuvresolvertest.so");
    client->AddResolver(KaPaxStr::String_t("MapLogicalHost"), KaPaxStr::String_t("kanuvresolvertest"));
    EXPECT_EQ(client->GetResolvers().GetPluginCount(), 1);
}

// The first plug-in's library is gone, so MapOtherHost, next in line, maps other.test each time
// while a 175 line is logged once per resolution.
TEST_F(UriResolversTest, APluginWhoseLibraryWentIsLoggedAtEveryResolutionAndTheNextOneRuns) {
    // Each resolution loads the library anew, misses it and says so.
    HttpClient client = ClientWithAGonePlugin("kanuvresolvergone", "MapOtherHost");
    for (int i = 1; i <= 3; ++i) {
        URI_t uri("http://other.test:84/x");
        client->ResolveURI(uri);
        EXPECT_EQ(uri.ToString().Std(), "http://127.0.0.1:84/x");
        const std::string log = Logged();
        size_t count = 0;
        // Counts every "-175" in the log; ++at moves the search past each hit. After the i-th
        // resolution the count must be exactly i.
        for (size_t at = 0; (at = log.find("-175", at)) != std::string::npos; ++at) ++count;
        EXPECT_EQ(count, static_cast<size_t>(i)) << log;
        EXPECT_NE(log.find("Library 'kanuvresolvergone' for resolving host names could not be loaded."),
                  std::string::npos)
            << log;
    }
    // Back in place, it serves the next resolution again.
    Plant("libkanuvresolvergone.so");
    // Planted again under the same name, the first plug-in is used again without being re-added.
    URI_t uri("http://logical.test:84/y");
    client->ResolveURI(uri);
    EXPECT_EQ(uri.ToString().Std(), "http://127.0.0.1:84/y");
}

// The sink throws on its single write; resolution still finishes through the next plug-in,
// MapLogicalHost, and the sink is reset before the checks so later writes do not throw.
TEST_F(UriResolversTest, AFailingLogWriteForAMissingLibraryIsSwallowed) {
    HttpClient client = ClientWithAGonePlugin("kanuvresolverlogfails", "MapLogicalHost");
    int writes = 0;
    KaPaxLog::GetApplicationLog().SetSink([&writes](const KaPaxStr::String_t&) {
        ++writes;
        throw std::runtime_error("log unavailable");
    });
    URI_t uri("http://logical.test:86/z");
    EXPECT_NO_THROW(client->ResolveURI(uri));
    KaPaxLog::GetApplicationLog().SetSink({});
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(uri.ToString().Std(), "http://127.0.0.1:86/z");
}

// Parses as MapLogicalHost for the test library and for the missing one (the method carries over),
// NoSuch, MapOtherHost and, from the trailing ';', MapOtherHost with an empty library; only two
// are usable, and the failures are logged as 174 and 173 rather than thrown from MakeClient.
TEST_F(UriResolversTest, ConfiguredResolversAreAddedAndFailuresOnlyLogged) {
    const std::string value = std::string("  MapLogicalHost@") + PluginPath + ", /nonexistent/libnothing.so; NoSuch@" +
                              PluginPath + ";MapOtherHost@" + PluginPath + ";";
    configuration.SetAttrValue("RESOLVER", value.c_str());
    HttpClient client = MakeClient();
    EXPECT_EQ(client->GetResolvers().GetPluginCount(), 2);
    const std::string log = Logged();
    EXPECT_NE(log.find("-174"), std::string::npos) << log;
    EXPECT_NE(log.find("/nonexistent/libnothing.so"), std::string::npos) << log;
    EXPECT_NE(log.find("-173"), std::string::npos) << log;
    EXPECT_NE(log.find("'NoSuch'"), std::string::npos) << log;
    URI_t other("http://other.test:85/");
    client->ResolveURI(other);
    EXPECT_EQ(other.ToString().Std(), "http://127.0.0.1:85/");
}

// With no RESOLVER in the configuration the value comes from the key set by SetHttpKey; a usable
// setting logs nothing.
TEST_F(UriResolversTest, SettingIsReadFromNuvHttpWhenTheConfigurationHasNone) {
    SetHttpKey("RESOLVER", std::string("MapOtherHost@") + PluginPath);
    HttpClient client = MakeClient();
    EXPECT_EQ(client->GetResolvers().GetPluginCount(), 1);
    EXPECT_EQ(Logged(), "");
}

// This overload takes configuration texts: an empty method or library adds nothing and, unlike the
// String_t overload, neither throws nor logs.
TEST_F(UriResolversTest, EmptyTextsFromTheConfigurationAddNothingSilently) {
    HttpClient client = MakeClient();
    client->AddResolver(KaPaxArray::CharArray_t(""), KaPaxArray::CharArray_t(PluginPath));
    client->AddResolver(KaPaxArray::CharArray_t("MapLogicalHost"), KaPaxArray::CharArray_t(""));
    EXPECT_EQ(client->GetResolvers().GetPluginCount(), 0);
    EXPECT_EQ(Logged(), "");
}

// The peer answers with the request line as body, so the body shows the path and query the plug-in
// kept; the port survives the mapping, so the request reaches this peer.
TEST_F(UriResolversTest, RequestGoesWhereThePluginMapsItsLogicalHost) {
    HttpTestPeer peer([](KaPaxNet::Socket_t& s, int) {
        for (std::string head; !(head = HttpTestPeer::ReadHead(s)).empty();)
            HttpTestPeer::Send(s, HttpTestPeer::Ok(head.substr(0, head.find("\r\n"))));
    });
    configuration.SetAttrValue("RESOLVER", (std::string("MapLogicalHost@") + PluginPath).c_str());
    HttpClient client = MakeClient();
    int status = 0;
    const std::string body = Get(client, "http://logical.test:" + std::to_string(peer.Port()) + "/x?q=1", &status);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body.substr(0, 4), "GET ");
    EXPECT_NE(body.find("/x?q=1"), std::string::npos) << body;
    EXPECT_EQ(peer.Connections(), 1);
}

// The peer redirects /from to logical.test on its own port; only the resolver turns that host into
// the loopback address, so the second request reaches the same peer.
TEST_F(UriResolversTest, AnAbsoluteRedirectTargetGoesThroughTheResolvers) {
    std::mutex mutex;
    std::vector<std::string> lines;
    HttpTestPeer peer([&](KaPaxNet::Socket_t& s, int) {
        for (std::string head; !(head = HttpTestPeer::ReadHead(s)).empty();) {
            const std::string line = head.substr(0, head.find("\r\n"));
            {
                std::lock_guard<std::mutex> lock(mutex);
                lines.push_back(line);
            }
            if (line.rfind("GET /from ", 0) == 0)
                HttpTestPeer::Send(s, "HTTP/1.1 302 Found\r\nLocation: http://logical.test:" +
                                          std::to_string(s.GetLocalPort()) + "/to\r\nContent-Length: 0\r\n\r\n");
            else
                HttpTestPeer::Send(s, HttpTestPeer::Ok(line));
        }
    });
    HttpClient client = MakeClient();
    client->AddResolver(KaPaxStr::String_t("MapLogicalHost"), KaPaxStr::String_t(PluginPath));
    int status = 0;
    // Without the resolver the redirect target's host name would not resolve at all.
    const std::string body = Get(client, peer.Url("/from"), &status);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, "GET /to HTTP/1.1");
    // The peer thread appends under the mutex, so the lock is taken before reading the lines.
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(lines, (std::vector<std::string>{"GET /from HTTP/1.1", "GET /to HTTP/1.1"}));
}

}  // namespace
