// The messenger's construction (options, names, base path, addresses), its "messenger" page, its
// reply-handler registration and its shutdown.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "KaNuvCb/CBPort.h"
#include "KaNuvHttp/IPCache.h"
#include "KaNuvHttp/client/HttpClientImpl.h"
#include "KaNuvMsg/MessengerImpl.h"
#include "KaNuvMsg/MsgReplyHandler.h"
#include "KaNuvMsg/MsgTestSupport.h"
#include "KaNuvMsg/support/TestMsgHandler.h"
#include "KaPaxIo/CharArrayOutputStream_t.h"
#include "KaPaxRuntime/App_t.h"
#include "support/MessageNumber.h"

namespace {

using KaNuvMsg::Messenger;

// Builds a configuration by calling SetAttrValue for each pair in list order. The tests pass an
// empty list where the messenger must fall back to its own names and version.
KaPaxConfig::Configuration_t Config(std::vector<std::pair<std::string, std::string>> keys) {
    KaPaxConfig::Configuration_t config;
    for (const auto& [k, v] : keys) config.SetAttrValue(k.c_str(), v.c_str());
    return config;
}

// Goes through the handle's arrow operator to the options the messenger holds and returns their
// implementation view, whose getters report what construction settled on, such as the base path,
// name and version.
Messenger::OptionsImpl* OptionsOf(const Messenger& m) { return Messenger::OptionsImpl::GetImpl(m->GetOptions()); }

// Renders the messenger's info page into an in-memory stream and returns it as a string. html
// picks the HTML layout over the plain-text one.
std::string Page(const Messenger& m, bool html) {
    KaPaxIo::CharArrayOutputStream_t out;
    m->WriteInfo(out, html);
    return out.ToCharArray().ToStdString();
}

// Captures the HTTP client's connection dump the same way, so the page tests can compare the end
// of the page with it.
std::string ConnectionDump(const Messenger& m, bool html) {
    KaPaxIo::CharArrayOutputStream_t out;
    m->GetHttpClient()->DumpConnections(out, html);
    return out.ToCharArray().ToStdString();
}

// A missing leading slash is added and a trailing one kept: "x/y" gives "/x/y", "/a/" stays "/a/"
// and "" gives "/".
TEST(MessengerTest, BasePathGetsItsLeadingSlash) {
    EXPECT_EQ(Messenger::OptionsImpl::GetImpl(Messenger::Options().SetBasePath("x/y"))->GetBasePath(), "/x/y");
    EXPECT_EQ(Messenger::OptionsImpl::GetImpl(Messenger::Options().SetBasePath("/a/"))->GetBasePath(), "/a/");
    EXPECT_EQ(Messenger::OptionsImpl::GetImpl(Messenger::Options().SetBasePath(""))->GetBasePath(), "/");
    Messenger::Options a;
    a.SetBasePath("one").SendOnly(true);
    // b copies a, so it inherits SendOnly; changing b's path afterwards must leave a at "/one".
    Messenger::Options b(a);
    b.SetBasePath("two");
    Messenger::Options& self = a;
    // Self-assignment through a reference must leave a unchanged, which the check on a's path
    // confirms.
    a = self;
    EXPECT_EQ(Messenger::OptionsImpl::GetImpl(a)->GetBasePath(), "/one");
    EXPECT_TRUE(Messenger::OptionsImpl::GetImpl(b)->SendOnly());
    const Messenger::Options defaults;
    const Messenger::OptionsImpl* d = Messenger::OptionsImpl::GetImpl(defaults);
    EXPECT_TRUE(d->RegisterWithCb());
    EXPECT_FALSE(d->DeregisterFromCb());
    EXPECT_FALSE(d->SendOnly());
    EXPECT_TRUE(d->LocalReceiptOnly());
    EXPECT_FALSE(d->GetGlobalClient());
    // ALL is the default authentication method; the HTML page test later expects to see it
    // rendered.
    EXPECT_EQ(d->GetAuthenticationMethod(), Messenger::Options::ALL);
}

// With only APP_NAME set, the base path is "/" plus that name and the version falls back to
// "00.00.000". The base address uses localhost and the server's port, while the Cb address uses
// the host name and CBPort.
TEST(MessengerTest, DefaultsServeOnLocalhostUnderTheApplicationName) {
    KaNuvServerTest::ConfigKeys keys;
    Messenger m(Config({{"APP_NAME", "sampleapp"}}), Messenger::Options().RegisterWithCb(false));
    // The port is only known after construction, so it is read back from the base address. The
    // assertion stops the test when no port was assigned.
    const int port = m->GetBaseAddress().GetPortNumber();
    ASSERT_GT(port, 0);
    EXPECT_EQ(OptionsOf(m)->GetBasePath(), "/sampleapp");
    EXPECT_EQ(OptionsOf(m)->GetAppName(), "sampleapp");
    EXPECT_EQ(OptionsOf(m)->GetAppVersion(), "00.00.000");
    EXPECT_EQ(m.GetBaseAddress().ToString(), "http://localhost:" + std::to_string(port) + "/sampleapp");
    EXPECT_EQ(m.GetBaseCbAddress().ToString(),
              "http://" + KaNuvHttp::IPCache::GetHostName().ToStdString() + ":" + KaNuvCb::CBPort() + "/sampleapp");
    // The server listens on the loopback interface only.
    KaNuvServerTest::RawClient client(port);
    EXPECT_TRUE(client.Connected());
}

// SECURE_COMM given in mixed case still switches both addresses to https. The empty base path
// becomes "/", so the base address ends in '/'.
TEST(MessengerTest, SecureCommInAnyCaseGivesHttpsAddresses) {
    KaNuvServerTest::ConfigKeys keys;
    Messenger m(Config({{"SECURE_COMM", "SsL"}}),
                Messenger::Options().RegisterWithCb(false).SetBasePath("").SetApplicationInfo("n", "1.2"));
    EXPECT_EQ(OptionsOf(m)->GetBasePath(), "/");
    const std::string base = m.GetBaseAddress().ToString().Std();
    // rfind with position 0 can only match at the start, so a result of 0 means the string begins
    // with the prefix.
    EXPECT_EQ(base.rfind("https://localhost:", 0), 0u) << base;
    EXPECT_EQ(base.back(), '/');
    EXPECT_EQ(m.GetBaseCbAddress().ToString().Std().rfind("https://", 0), 0u);
    // The version comes from SetApplicationInfo, since the configuration has no APP_VERSION.
    EXPECT_EQ(OptionsOf(m)->GetAppVersion(), "1.2");
}

// Without APP_NAME the name falls back to the running process's name from App_t, while APP_VERSION
// still sets the version.
TEST(MessengerTest, NamesFallBackToTheProcessAndTheFixedVersion) {
    KaNuvServerTest::ConfigKeys keys;
    Messenger m(Config({{"APP_VERSION", "9.9"}}), Messenger::Options().SendOnly(true));
    EXPECT_EQ(OptionsOf(m)->GetAppName().ToStdString(), KaPaxRuntime::App_t::GetName().Std());
    EXPECT_EQ(OptionsOf(m)->GetAppVersion(), "9.9");
    // SetApplicationInfo takes precedence over both configuration keys, and the base path follows
    // the given name, so "given" gives "/given".
    Messenger given(Config({{"APP_NAME", "ignored"}, {"APP_VERSION", "ignored"}}),
                    Messenger::Options().SendOnly(true).SetApplicationInfo("given", "0.1"));
    EXPECT_EQ(OptionsOf(given)->GetAppName(), "given");
    EXPECT_EQ(OptionsOf(given)->GetBasePath(), "/given");
}

// A send-only messenger runs no server, so both addresses are empty, but it still has a dispatcher
// and an HTTP client to send through.
TEST(MessengerTest, SendOnlyHasNoServerAndEmptyAddresses) {
    KaNuvServerTest::ConfigKeys keys;
    Messenger m(Config({{"APP_NAME", "s"}}), Messenger::Options().SendOnly(true));
    EXPECT_TRUE(m.GetBaseAddress().IsEmpty());
    EXPECT_TRUE(m.GetBaseCbAddress().IsEmpty());
    EXPECT_FALSE(m->GetDispatcher().IsNull());
    EXPECT_FALSE(m->GetHttpClient().IsNull());
}

TEST(MessengerTest, TextPageMatchesItsLayoutAndEndsWithTheConnectionDump) {
    KaNuvServerTest::ConfigKeys keys;
    Messenger m(Config({{"APP_NAME", "sampleapp"}, {"APP_VERSION", "01.02.003"}}),
                Messenger::Options().RegisterWithCb(false).SetAuthenticationMethod(Messenger::Options::REMOTE));
    const std::string base = m.GetBaseAddress().ToString().Std();
    const std::string cb = m.GetBaseCbAddress().ToString().Std();
    // The label column is padded so every value starts at the same column. The page ends with a
    // newline followed by the text connection dump exactly as the client writes it.
    const std::string expected =
        "\nQX Kavelin HTTP Communication - Messenger\n"
        "\n\tBase Path:          /sampleapp"
        "\n\tBase Address:       " +
        base + "\n\tBase CB Address:    " + cb +
        "\n\tMessenger Name:     sampleapp"
        "\n\tMessenger Version:  01.02.003"
        "\n\tSend Only:          false"
        "\n\tLocal Receipt Only: true"
        "\n\tAuthentication:     REMOTE"
        "\n" +
        ConnectionDump(m, false);
    EXPECT_EQ(Page(m, false), expected);
    // No message has been sent, so the dump is only its heading and blank lines, and the expected
    // page is fully known.
    EXPECT_EQ(ConnectionDump(m, false), "\nQX Kavelin HTTP Communication Outgoing Connections\n\n");
}

// The application name and version are escaped so no raw tag or bare "&" reaches the page. The
// authentication value appears after two non-breaking spaces, and the page ends with the HTML
// connection dump.
TEST(MessengerTest, HtmlPageEscapesWhatItShows) {
    KaNuvServerTest::ConfigKeys keys;
    Messenger m(Config({}), Messenger::Options().SendOnly(true).SetApplicationInfo("<script>x</script>", "1&2"));
    const std::string page = Page(m, true);
    EXPECT_EQ(page.find("<script>"), std::string::npos) << page;
    EXPECT_NE(page.find("&lt;script&gt;x&lt;/script&gt;"), std::string::npos) << page;
    EXPECT_NE(page.find("1&amp;2"), std::string::npos) << page;
    EXPECT_NE(page.find("QX Kavelin HTTP Communication Messenger"), std::string::npos);
    EXPECT_NE(page.find("Authentication:"), std::string::npos);
    EXPECT_NE(page.find(">&nbsp;&nbsp;ALL</font>"), std::string::npos) << page;
    // Compares the last bytes of the page with a fresh dump of the same length.
    EXPECT_EQ(page.substr(page.size() - ConnectionDump(m, true).size()), ConnectionDump(m, true));
}

// The page is compared as one string: a grey title table, then a table with one blue row per label
// in this fixed order. The address cells are empty for a send-only messenger, and the HTML
// connection dump follows at the end.
TEST(MessengerTest, HtmlPageMatchesItsLayout) {
    KaNuvServerTest::ConfigKeys keys;
    Messenger m(Config({}), Messenger::Options().SendOnly(true).SetApplicationInfo("n", "v").SetBasePath("/b"));
    const std::string table = "<table width=700 border=1 rules=none cellspacing=0 cellpadding=0>\n";
    const std::string font = "<font size=\"-1\" face=\"Tahoma,Verdana,Arial,Helvetica\"";
    std::string expected = table + "  <tr height=30 bgcolor=\"#DBDBDB\" align=\"left\">\n    <td>" + font +
                           "><b>&nbsp;&nbsp;QX Kavelin HTTP Communication Messenger</b></font></td>\n  </tr>\n"
                           "</table>\n<br>\n\n" +
                           table;
    // The order of these pairs is the row order the page must have.
    for (const auto& [label, value] : std::vector<std::pair<std::string, std::string>>{{"Base Path:", "/b"},
                                                                                       {"Base Address:", ""},
                                                                                       {"Base CB Address:", ""},
                                                                                       {"Messenger Name:", "n"},
                                                                                       {"Messenger Version:", "v"},
                                                                                       {"Send Only:", "true"},
                                                                                       {"Local Receipt Only:", "true"},
                                                                                       {"Authentication:", "ALL"}}) {
        expected += "  <tr height=25 bgcolor=\"#000080\" align=\"left\">\n    <td width=\"22%\">" + font +
                    " color=\"#FFFFFF\"><b>&nbsp;&nbsp;" + label + "</b></font></td>\n    <td>" + font +
                    " color=\"#FFFFFF\">&nbsp;&nbsp;" + value + "</font></td>\n  </tr>\n";
    }
    expected += "</table>\n<br>\n\n" + ConnectionDump(m, true);
    EXPECT_EQ(Page(m, true), expected);
}

// Counts the calls a messenger makes on its reply handler, in order.
class CountingReplyHandler : public KaNuvMsg::MsgReplyHandler {
public:
    void Process(KaNuvMsg::IncomingReply&) override { calls += "P"; }
    void Attach() override { calls += "A"; }
    void Detach() override { calls += "D"; }
    // One letter per call, in order: P for Process, A for Attach, D for Detach.
    std::string calls;
};

// Registering the same handler again detaches and re-attaches it, and registering another detaches
// the previous one. Close detaches the current handler and clears it, and registering after Close
// still works.
TEST(MessengerTest, ReplyHandlerRegisteredAgainIsDetachedThenAttached) {
    KaNuvServerTest::ConfigKeys keys;
    CountingReplyHandler first, second;
    {
        Messenger m(Config({}), Messenger::Options().SendOnly(true));
        m.RegisterReplyHandler(&first);
        m.RegisterReplyHandler(&first);
        // A from the first registration, then D and A from registering the same pointer again.
        EXPECT_EQ(first.calls, "ADA");
        m.RegisterReplyHandler(&second);
        EXPECT_EQ(first.calls, "ADAD");
        EXPECT_EQ(m->GetReplyHandler(), &second);
        m.Close();
        // Attached on registration, detached by Close.
        EXPECT_EQ(second.calls, "AD");
        EXPECT_EQ(m->GetReplyHandler(), nullptr);
        m.RegisterReplyHandler(nullptr);
        // Registering nullptr after Close is accepted, and second is attached again; the
        // messenger's destruction then adds the final D.
        m.RegisterReplyHandler(&second);
    }
    // The last messenger handle gone: the reply handler still registered is detached.
    EXPECT_EQ(second.calls, "ADAD");
}

// After Close the listening port no longer accepts connections, but the HTTP client is kept, so
// the messenger can still send.
TEST(MessengerTest, ClosedMessengerServesNoMoreButStillSends) {
    KaNuvServerTest::ConfigKeys keys;
    Messenger m(Config({{"APP_NAME", "closing"}}), Messenger::Options().RegisterWithCb(false));
    const int port = m.GetBaseAddress().GetPortNumber();
    m.Close();
    KaNuvServerTest::RawClient client(port, 2000);
    EXPECT_FALSE(client.Connected());
    EXPECT_FALSE(m->GetHttpClient().IsNull());
}

// Loading the resolver library fails, and the failure arrives as an IllegalArgumentError_t with
// message number 174. ADD_FAILURE fails the test when AddResolver returns normally.
TEST(MessengerTest, ResolverLibraryThatCannotBeLoadedPassesTheClientsFailure) {
    KaNuvServerTest::ConfigKeys keys;
    Messenger m(Config({}), Messenger::Options().SendOnly(true));
    try {
        m.AddResolver(KaPaxStr::String_t("resolve"), KaPaxStr::String_t("/nonexistent/libnothing.so"));
        ADD_FAILURE();
    } catch (const KaPaxMsg::IllegalArgumentError_t& e) {
        EXPECT_EQ(KaNuvTest::MessageNumber(e), 174);
    }
}

// A default-constructed Messenger is a null handle. Each of the eight calls must throw
// IllegalStateError_t, and the count checks that none of them returned normally.
TEST(MessengerTest, EveryOperationOnANullHandleThrows) {
    Messenger m;
    int thrown = 0;
    // The generic lambda takes each call as a callable. Only IllegalStateError_t is caught, so any
    // other exception escapes and fails the test.
    auto expectThrow = [&](auto f) {
        try {
            f();
        } catch (const KaPaxMsg::IllegalStateError_t&) {
            ++thrown;
        }
    };
    expectThrow([&] { m.GetBaseAddress(); });
    expectThrow([&] { m.GetBaseCbAddress(); });
    expectThrow([&] { m.Register(nullptr, false, Messenger::Options::NONE); });
    expectThrow([&] { m.Deregister(nullptr, false); });
    expectThrow([&] { m.RegisterReplyHandler(nullptr); });
    expectThrow([&] { m.CloseUnusedClientConnections(); });
    expectThrow([&] { m.Close(); });
    expectThrow([&] { m.CreateMsg(KaPaxNet::URI_t("http://127.0.0.1:1/"), KaNuvMsg::OutputMsg::Options()); });
    // Eight is the number of expectThrow calls above.
    EXPECT_EQ(thrown, 8);
}

}  // namespace

namespace {

// Sends one raw GET with "Connection: close" and reads until the server closes, so the result
// holds the status line, headers and body.
std::string GetPage(int port, const std::string& path) {
    KaNuvServerTest::RawClient client(port, 10000);
    client.Send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    return client.ReadAll();
}

// The page is fetched while the messenger lives. A copy of its dispatcher is then kept past the
// messenger's destruction and given a fresh server, which must no longer reach anything the
// messenger registered.
TEST(MessengerTest, PagesAreServedAndLeaveTheDispatcherWithTheMessenger) {
    KaNuvServerTest::ConfigKeys keys;
    KaNuvHttp::Dispatcher dispatcher;
    KaNuvMsgTest::TestMsgHandler handler("h");
    {
        Messenger m(Config({{"APP_NAME", "paged"}}), Messenger::Options().RegisterWithCb(false));
        m.Register(&handler, false, Messenger::Options::NONE);
        const std::string page = GetPage(m.GetBaseAddress().GetPortNumber(), "/Brantholm/Kavelin/NUV/messenger/");
        EXPECT_EQ(page.rfind("HTTP/1.1 200", 0), 0u) << page;
        EXPECT_NE(page.find("/paged"), std::string::npos) << page;
        // Copying the handle out keeps the dispatcher alive beyond the messenger's scope.
        dispatcher = m->GetDispatcher();
    }
    // The dispatcher outlives the messenger: its pages must no longer reach the freed modules.
    KaNuvHttp::HttpServer server = KaNuvServerTest::MakeServer();
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    for (const char* name : {"messenger", "msgHandler"}) {
        const std::string page = GetPage(server.GetPort(), std::string("/Brantholm/Kavelin/NUV/") + name + "/");
        EXPECT_EQ(page.find("/paged"), std::string::npos) << page;
    }
    // Nor do requests reach its freed URI handler.
    const std::string message = GetPage(server.GetPort(), "/paged/x");
    // The handler registered under "/paged" no longer answers, so the request gets a 404.
    EXPECT_EQ(message.rfind("HTTP/1.1 404", 0), 0u) << message;
    // Detaches the test server before the dispatcher and the server go out of scope.
    dispatcher.RemoveAllServers();
}

}  // namespace
