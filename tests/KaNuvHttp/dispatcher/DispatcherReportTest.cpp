// The dispatcher's status reports over real servers and loopback connections.
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <iostream>
#include <string>
#include <thread>
#include <vector>
#include "KaNuvHttp/ConnectionTypeStreams.h"
#include "KaNuvHttp/common/DisHtmlFrame.h"
#include "KaNuvHttp/DisServerPool.h"
#include "KaNuvHttp/DisSocketHandler.h"
#include "KaNuvHttp/DisSocketSetPool.h"
#include "KaNuvHttp/dispatcher/DisTestSupport.h"
#include "KaNuvHttp/Dispatcher.h"
#include "KaNuvHttp/DispatcherImpl.h"
#include "KaNuvHttp/HttpServerConnectionImpl.h"
#include "KaNuvHttp/HttpServerImpl.h"
#include "KaNuvHttp/IPCache.h"
#include "KaNuvHttp/ServerConfig.h"
#include "KaNuvHttp/URIHandler.h"
#include "KaNuvHttp/support/ClientTestSupport.h"
#include "KaNuvHttp/support/ServerTestSupport.h"
#include "KaPaxIo/CharArrayOutputStream_t.h"
#include "KaPaxNet/InetAddress_t.h"
#include "KaPaxRuntime/App_t.h"

namespace {

using KaNuvDisTest::CountThreadsNamed;
using KaNuvDisTest::OkHandler;
using KaNuvHttp::ConnectionTypeStreams;
using KaNuvHttp::HtmlFrame;
using KaNuvServerTest::ConfigKeys;
using KaNuvServerTest::MakeServer;
using KaNuvServerTest::RawClient;

// One request with `agent` as User-Agent; true when its answer arrived whole.
bool Request(RawClient& client, const std::string& agent) {
    // Sends one GET for /x and reads until the blank line and the body "ok". ends_with is checked
    // because ReadUntil's result only counts if the reply ends that way, so a shorter or cut-off
    // reply makes this false.
    return client.Send("GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: " + agent + "\r\n\r\n") &&
           client.ReadUntil("\r\n\r\nok").ends_with("\r\n\r\nok");
}

// Copies exactly GetLength bytes from GetData, so the length bounds the copy and no terminator is
// needed. The cast only adapts the length to the size_t the string constructor takes.
std::string Text(const KaPaxIo::CharArrayOutputStream_t& out) {
    return std::string(out.GetData(), static_cast<size_t>(out.GetLength()));
}

// Occurrences of the row colours from `from` on, in order ("D" grey, "F" light grey).
std::string Colours(const std::string& html, size_t from) {
    // Collects one character per row starting at `from`, so the rows already in a head that ends
    // at `from` are not counted.
    std::string seen;
    // The pattern is 24 characters long and ends at '#', so html[at + 24] is the first colour
    // digit. For example, bgcolor="#DDDDDD" adds 'D'. Each search resumes one past the previous
    // hit.
    for (size_t at = from; (at = html.find("<tr height=25 bgcolor=\"#", at)) != std::string::npos; ++at)
        seen += html[at + 24];
    return seen;
}

// Each test builds its own dispatcher. The members are initialised in declaration order, so
// threadsBefore counts the threads before `dispatcher` exists. clients owns every RawClient that
// Connect opens.
class DispatcherReportTest : public ::testing::Test {
protected:
    // Servers are removed and the handler is deregistered before the clients close. The thread
    // check comes last and is relative to threadsBefore, so it only concerns threads that appeared
    // after the fixture began.
    void TearDown() override {
        dispatcher.RemoveAllServers();
        dispatcher.Deregister(&handler);
        clients.clear();
        EXPECT_TRUE(KaNuvDisTest::DispatcherThreadsEnded(threadsBefore));
    }

    // operator-> yields the DispatcherImpl pointer, which gives access to the report methods used
    // below.
    KaNuvHttp::DispatcherImpl* Impl() { return dispatcher.operator->(); }
    // May be null; Settled checks for that before using the pool.
    KaNuvHttp::DisSocketSetPool* PoolOf(const KaNuvHttp::HttpServer& server) {
        return Impl()->GetServerPool()->GetSocketSetPool(server);
    }
    // Until the server's pool holds `sockets` sockets and serves none of them.
    bool Settled(const KaNuvHttp::HttpServer& server, int sockets) {
        // Polls the condition with a limit of 5000. Requiring no active socket as well as the
        // exact count means no handler is mid-request, so the following report sees a stable pool.
        return KaNuvHttpTest::WaitFor(
            [&] {
                KaNuvHttp::DisSocketSetPool* pool = PoolOf(server);
                return pool && pool->GetNumberOfOpenConnections() == sockets && pool->GetActiveCount() == 0;
            },
            5000);
    }
    RawClient& Connect(const KaNuvHttp::HttpServer& server) {
        // GetPort is called on a temporary copy of the const handle. Clients live behind
        // unique_ptr, so the returned reference stays valid when the vector grows.
        clients.push_back(std::make_unique<RawClient>(KaNuvHttp::HttpServer(server).GetPort()));
        EXPECT_TRUE(clients.back()->Connected());
        return *clients.back();
    }
    // The report must succeed; its text is returned whether HTML or plain.
    std::string Report(bool html) {
        KaPaxIo::CharArrayOutputStream_t out;
        EXPECT_TRUE(Impl()->WriteServerInfo(out, html, false));
        return Text(out);
    }

    // Declared before `dispatcher` so the count precedes its construction.
    const int threadsBefore = CountThreadsNamed(KaNuvDisTest::ThreadName);
    ConfigKeys keys;
    OkHandler handler;
    KaNuvHttp::Dispatcher dispatcher{KaPaxConfig::Configuration_t(), true, false};
    std::vector<std::unique_ptr<RawClient>> clients;
};

// Expected plain-text incoming row: the application on one line, then the peer (address and port
// joined by a dot) padded to a column, then the local end. For example, "127.0.0.1.50000" has 15
// characters, gets 24 - 14 = 10 spaces, and so fills 25 columns.
std::string Row(const std::string& app, int peerPort, int localPort) {
    const std::string peer = "127.0.0.1." + std::to_string(peerPort);
    return "  " + app + "\n          " + peer + std::string(24 - (peer.size() - 1), ' ') + "127.0.0.1." +
           std::to_string(localPort) + "\n";
}

TEST_F(DispatcherReportTest, TextStatusOfOneServerWithOneConnection) {
    KaNuvHttp::HttpServer server = MakeServer();
    dispatcher.Register(&handler);
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    RawClient& client = Connect(server);
    ASSERT_TRUE(Request(client, "probe/1"));
    ASSERT_TRUE(Settled(server, 1));
    const std::string port = std::to_string(server.GetPort());
    // The server-config row with count 1, a blank line, the incoming title, the one row, and a
    // closing newline.
    EXPECT_EQ(Report(false), "  <default>    " + port + "    127.0.0.1    1\n\n" +
                                 "\n\nQX Kavelin HTTP Communication Incoming Connections\n\n" +
                                 Row("probe/1", client.LocalPort(), server.GetPort()) + "\n");
}

TEST_F(DispatcherReportTest, ConnectionBeforeItsFirstRequestShowsUnknownApplication) {
    KaNuvHttp::HttpServer server = MakeServer();
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    RawClient& client = Connect(server);
    ASSERT_TRUE(Settled(server, 1));
    EXPECT_NE(Report(false).find(Row("???", client.LocalPort(), server.GetPort())), std::string::npos);
}

// Three connections on one server and two on the other give five incoming rows. Servers are listed
// by ascending port, so byPort orders the expected rows the same way. Version and KA Core ID come
// from the lower-port server.
TEST_F(DispatcherReportTest, HtmlStatusFrameAndRowColoursAcrossServersAndBuckets) {
    KaNuvHttp::HttpServer first = MakeServer();
    KaNuvHttp::HttpServer second = MakeServer();
    dispatcher.Register(&handler);
    ASSERT_TRUE(dispatcher.AddServer(first, false));
    ASSERT_TRUE(dispatcher.AddServer(second, false));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(Request(Connect(first), "a" + std::to_string(i)));
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(Request(Connect(second), "b" + std::to_string(i)));
    ASSERT_TRUE(Settled(first, 3));
    ASSERT_TRUE(Settled(second, 2));
    const std::string html = Report(true);
    KaNuvHttp::HttpServer byPort[2] = {first, second};
    if (second.GetPort() < first.GetPort()) std::swap(byPort[0], byPort[1]);
    const std::string expectedHead =
        HtmlFrame::PageHead("Status Report") + HtmlFrame::TitleTable("QX Kavelin HTTP Communication Status Report") +
        HtmlFrame::InfoTable({{"Node:", KaNuvHttp::IPCache::GetHostName().ToStdString()},
                              {"Application:", KaPaxRuntime::App_t::GetName().Std()},
                              {"Version:", byPort[0]->GetConfigObject()->GetAppVersion().ToStdString()},
                              {"Component ID:", KaPaxRuntime::App_t::GetComponentId().Std()},
                              {"KA Core ID:", byPort[0]->GetSenderID().ToStdString()}}) +
        HtmlFrame::ColumnTableHeader(
            {{"Resource Group", ""}, {"Server Port", ""}, {"Bind Address", ""}, {"Open Connections", ""}}, true) +
        HtmlFrame::DataRow(
            0, {"<default>", std::to_string(byPort[0].GetPort()), "127.0.0.1", byPort[0] == first ? "3" : "2"}) +
        HtmlFrame::DataRow(
            1, {"<default>", std::to_string(byPort[1].GetPort()), "127.0.0.1", byPort[1] == first ? "3" : "2"}) +
        HtmlFrame::TableEnd() + HtmlFrame::TitleTable("QX Kavelin HTTP Communication Incoming Connections") +
        HtmlFrame::ColumnTableHeader({{"Source Application", "50%"}, {"Source IP", "25%"}, {"Target IP", "25%"}});
    // The whole head must match byte for byte, so the server table order, counts and info fields
    // are all checked here.
    ASSERT_EQ(html.substr(0, expectedHead.size()), expectedHead);
    // DataRow escapes "<default>" and pads it with two &nbsp;, and the raw form must appear
    // nowhere in the page.
    EXPECT_NE(expectedHead.find("&nbsp;&nbsp;&lt;default&gt;</font>"), std::string::npos);
    EXPECT_EQ(html.find("<default>"), std::string::npos);
    // Five rows, the counter shared by both servers and all buckets.
    EXPECT_EQ(Colours(html, expectedHead.size()), "DFDFD");
    // The page closes with the incoming table's end and then the footer.
    const std::string end = HtmlFrame::TableEnd() + HtmlFrame::Footer(true);
    EXPECT_EQ(html.substr(html.size() - end.size()), end);
}

TEST_F(DispatcherReportTest, HostileUserAgentIsEscapedInHtml) {
    KaNuvHttp::HttpServer server = MakeServer();
    dispatcher.Register(&handler);
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    ASSERT_TRUE(Request(Connect(server), "<script>alert('x')</script>"));
    ASSERT_TRUE(Settled(server, 1));
    const std::string html = Report(true);
    EXPECT_EQ(html.find("<script"), std::string::npos);
    // Both angle brackets and the single quote are escaped; the quote becomes &#39;.
    EXPECT_NE(html.find("&nbsp;&nbsp;&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;</font>"), std::string::npos);
}

// quiet accepts nothing. The config table still lists it with count 0, but the proxy form's "To"
// section only carries busy's one connection.
TEST_F(DispatcherReportTest, ServerConfigInfoAndProxyFormOnlyShowServersWithAcceptedConnections) {
    KaNuvHttp::HttpServer busy = MakeServer();
    KaNuvHttp::HttpServer quiet = MakeServer();
    dispatcher.Register(&handler);
    ASSERT_TRUE(dispatcher.AddServer(busy, false));
    ASSERT_TRUE(dispatcher.AddServer(quiet, false));
    RawClient& client = Connect(busy);
    ASSERT_TRUE(Request(client, "probe/2"));
    ASSERT_TRUE(Settled(busy, 1));
    KaNuvHttp::HttpServer byPort[2] = {busy, quiet};
    if (quiet.GetPort() < busy.GetPort()) std::swap(byPort[0], byPort[1]);
    std::string rows;
    for (KaNuvHttp::HttpServer s : byPort)
        rows +=
            "  <default>    " + std::to_string(s.GetPort()) + "    127.0.0.1    " + (s == busy ? "1" : "0") + "\n\n";
    KaPaxIo::CharArrayOutputStream_t config;
    EXPECT_TRUE(Impl()->WriteServerConfigInfo(config, false));
    EXPECT_EQ(Text(config), rows);

    const std::string host = KaPaxNet::InetAddress_t(KaPaxStr::String_t("127.0.0.1")).GetHostName().Std();
    KaPaxIo::CharArrayOutputStream_t proxy;
    Impl()->WriteRcProxyServerInfo(proxy, false, false);
    // After the server rows come the incoming title, a "To" block for the bound address listing
    // host:peerPort and the app, and then the reverse-channel title with no entries.
    EXPECT_EQ(Text(proxy), rows + "\nQX Kavelin HTTP Communication Incoming Connections \n" + " To 127.0.0.1:\n" +
                               "    " + host + ":" + std::to_string(client.LocalPort()) + "    probe/2\n" + "\n" +
                               "\nQX Kavelin HTTP Communication Reverse Channel Connections \n");

    ConnectionTypeStreams streams;
    EXPECT_TRUE(Impl()->WriteProxyServerInfo(streams, false));
    // The same incoming line lands in section 3 of the streams.
    EXPECT_EQ(streams.SectionText(3), "    " + host + ":" + std::to_string(client.LocalPort()) + "    probe/2\n");
}

// Unlike WriteServerInfo's page, this one has no info table. The incoming and reverse-channel text
// sits inside a single pre block with the User-Agent escaped.
TEST_F(DispatcherReportTest, ProxyFormInHtmlIsAWholePageWithTheListsEscaped) {
    KaNuvHttp::HttpServer server = MakeServer();
    dispatcher.Register(&handler);
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    RawClient& client = Connect(server);
    ASSERT_TRUE(Request(client, "<b>app</b>"));
    ASSERT_TRUE(Settled(server, 1));
    KaPaxIo::CharArrayOutputStream_t html;
    Impl()->WriteRcProxyServerInfo(html, true, false);
    const std::string host = KaPaxNet::InetAddress_t(KaPaxStr::String_t("127.0.0.1")).GetHostName().Std();
    EXPECT_EQ(
        Text(html),
        HtmlFrame::PageHead("Status Report") + HtmlFrame::TitleTable("QX Kavelin HTTP Communication Status Report") +
            HtmlFrame::ColumnTableHeader(
                {{"Resource Group", ""}, {"Server Port", ""}, {"Bind Address", ""}, {"Open Connections", ""}}, true) +
            HtmlFrame::DataRow(0, {"<default>", std::to_string(server.GetPort()), "127.0.0.1", "1"}) +
            HtmlFrame::TableEnd() + "<pre>\nQX Kavelin HTTP Communication Incoming Connections \n To " +
            "127.0.0.1:\n    " + host + ":" + std::to_string(client.LocalPort()) +
            "    &lt;b&gt;app&lt;/b&gt;\n\n\nQX Kavelin HTTP Communication Reverse Channel Connections \n" +
            "</pre>\n  </body>\n</html>");
}

TEST_F(DispatcherReportTest, ProxyFormNamesTheLocalHostForAServerBoundToNoAddress) {
    // An empty SERVER_BIND_ADDR makes the server row show "ANY".
    KaNuvHttp::HttpServer server = MakeServer({{"SERVER_BIND_ADDR", ""}}, "anyserver");
    dispatcher.Register(&handler);
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    RawClient& client = Connect(server);
    ASSERT_TRUE(Request(client, "probe/3"));
    ASSERT_TRUE(Settled(server, 1));
    KaPaxIo::CharArrayOutputStream_t text;
    Impl()->WriteRcProxyServerInfo(text, false, false);
    const std::string local = KaPaxNet::InetAddress_t::GetLocalHost().GetHostName().Std();
    EXPECT_NE(Text(text).find("  <default>    " + std::to_string(server.GetPort()) + "    ANY    1\n\n"),
              std::string::npos);
    // With no bound address, the "To" block is named after the local host's name instead.
    EXPECT_NE(Text(text).find(" To " + local + ":\n    "), std::string::npos) << Text(text);
}

// The connection is accepted by hand from a server never added to the dispatcher, so nothing else
// serves it. A key and a connect URI are set, and the connection goes on the server's list.
TEST_F(DispatcherReportTest, QueuedConnectConnectionsGoToSectionFour) {
    KaNuvHttp::HttpServer server = MakeServer();
    KaNuvServerTest::RawClient raw(server.GetPort());
    ASSERT_TRUE(raw.Connected());
    KaNuvHttp::HttpServerConnection queued = server.AcceptConnection();
    queued->SetConnKey(KaPaxArray::CharArray_t("k1"));
    queued->SetConnectUri(KaPaxNet::URI_t("http://target.example:4711/rc/"));
    ASSERT_TRUE(server->AddConnectionToList(queued));
    ConnectionTypeStreams streams;
    // The section's text before the dump, used as the prefix of the expected result.
    const std::string header = streams.SectionText(4);
    server->DumpQueuedConnectConnections(streams, true);
    const std::string peer =
        "  " + queued->GetPeerAddress().GetHostName().Std() + ":" + std::to_string(queued->GetPeerPort());
    // One line: "  host:port" and then "  " plus the URI, each padded to 35, and a newline.
    EXPECT_EQ(streams.SectionText(4), header + ConnectionTypeStreams::Padded(peer, 35, 0) +
                                          ConnectionTypeStreams::Padded("  http://target.example:4711/rc/", 35, 0) +
                                          "\n");
    // Every other section must equal that of fresh streams, so the dump writes to section 4 only.
    for (int i : {0, 1, 2, 3, 5}) EXPECT_EQ(streams.SectionText(i), ConnectionTypeStreams().SectionText(i));
    (void)server->GetConnectionObject(KaPaxArray::CharArray_t("k1"));
    queued.Close();
}

// good is listed before broken, so its line is written before the failing peer lookup.
TEST_F(DispatcherReportTest, QueuedConnectionThatCannotTellItsPeerEndsTheDumpAndKeepsTheLinesBefore) {
    KaNuvHttp::HttpServer server = MakeServer();
    RawClient raw(server.GetPort());
    ASSERT_TRUE(raw.Connected());
    KaNuvHttp::HttpServerConnection good = server.AcceptConnection();
    good->SetConnKey(KaPaxArray::CharArray_t("a"));
    ASSERT_TRUE(server->AddConnectionToList(good));
    // No socket at all: asking for its peer fails.
    KaNuvHttp::HttpServerConnection broken =
        KaNuvHttp::HttpServerConnectionImpl::New(server, KaPaxNet::Socket_t(), nullptr);
    broken->SetConnKey(KaPaxArray::CharArray_t("b"));
    ASSERT_TRUE(server->AddConnectionToList(broken));
    ConnectionTypeStreams streams;
    const std::string header = streams.SectionText(4);
    // The failed lookup must not escape as an exception.
    EXPECT_NO_THROW(server->DumpQueuedConnectConnections(streams, false));
    const std::string lines = streams.SectionText(4).substr(header.size());
    // The good line starts right after the header, and exactly one newline follows, so nothing of
    // broken was written.
    EXPECT_EQ(lines.find("  " + good->GetPeerAddress().GetHostName().Std() + ":" + std::to_string(good->GetPeerPort())),
              0u)
        << lines;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
    (void)server->GetConnectionObject(KaPaxArray::CharArray_t("a"));
    (void)server->GetConnectionObject(KaPaxArray::CharArray_t("b"));
    good.Close();
}

TEST_F(DispatcherReportTest, HandedOverConnectionShowsItsServerKey) {
    KaNuvHttp::HttpServer server = MakeServer();
    struct Case {
        const char* key;
        const char* shown;
    };
    // A key containing host:port is shown as is; a key without a colon comes out as ":".
    for (const Case& c : {Case{"relay.example:4500", "relay.example:4500"}, Case{"nokey", ":"}}) {
        auto* handler = new KaNuvHttp::DisSocketHandler(server, dispatcher, nullptr, false,
                                                        KaNuvHttp::DisSocketHandler::Options(3, "rc"));
        ConnectionTypeStreams streams;
        handler->WriteTo(streams);
        // A handler with no parent connection adds nothing to section 2.
        EXPECT_EQ(streams.SectionText(2), "") << "no connection, no line";
        auto* parent = new KaNuvHttp::HttpServerConnection(
            KaNuvHttp::HttpServerConnectionImpl::New(server, KaPaxNet::Socket_t(), nullptr));
        (*parent)->SetServerKey(KaPaxArray::CharArray_t(c.key));
        (*parent)->SetClientAppName(KaPaxArray::CharArray_t("relayapp"));
        handler->SetParentConnection(parent);
        handler->WriteTo(streams);
        // Once a parent is set, section 2 gets the server key and the client application name.
        EXPECT_EQ(streams.SectionText(2), std::string("  ") + c.shown + "    relayapp\n") << c.key;
        delete handler;
    }
    // An accepted connection before its first activity has no line either.
    auto* accepted =
        new KaNuvHttp::DisSocketHandler(server, dispatcher, nullptr, false, KaNuvHttp::DisSocketHandler::Options());
    ConnectionTypeStreams streams;
    accepted->WriteTo(streams);
    EXPECT_EQ(streams.SectionText(3), "");
    EXPECT_STREQ(accepted->GetClientAppName().c_str(), "???");
    delete accepted;
}

// Reports written on two threads while four clients connect, ask and close: every report is whole,
// and once the clients have gone the report shows no connection.
TEST_F(DispatcherReportTest, ReportsWhileConnectionsComeAndGo) {
    constexpr int Clients = 4;
    constexpr int Rounds = 25;
    constexpr int MaxReports = 4000;
    KaNuvHttp::HttpServer server = MakeServer();
    dispatcher.Register(&handler);
    ASSERT_TRUE(dispatcher.AddServer(server, false));
    const int port = server.GetPort();
    std::atomic<int> clientsDone{0};
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < Clients; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < Rounds; ++i) {
                RawClient client(port);
                // Every third connection goes without a request.
                if ((i + t) % 3 != 0 && Request(client, "stress" + std::to_string(t))) ++answered;
            }
            ++clientsDone;
        });
    }
    std::atomic<int> reports{0};
    std::atomic<int> broken{0};
    std::atomic<int> sawConnections{0};
    for (int r = 0; r < 2; ++r) {
        // Two report threads run until every client is done or MaxReports is reached. Their (i +
        // r) % 2 parity puts them on opposite forms at each step.
        threads.emplace_back([&, r] {
            const std::string footer = HtmlFrame::TableEnd() + HtmlFrame::Footer(true);
            for (int i = 0; i < MaxReports && clientsDone.load() < Clients; ++i) {
                const bool html = (i + r) % 2 == 0;
                KaPaxIo::CharArrayOutputStream_t out;
                Impl()->WriteServerInfo(out, html, false);
                const std::string text = Text(out);
                // An HTML report is whole when it ends with the table end and footer; a text
                // report is whole when it is non-empty and ends in a newline.
                const bool whole = html ? text.size() > footer.size() &&
                                              text.compare(text.size() - footer.size(), footer.size(), footer) == 0
                                        : !text.empty() && text.back() == '\n';
                if (!whole) ++broken;
                // Only counted for the printout, since whether a report catches a live connection
                // depends on timing.
                if (text.find("stress") != std::string::npos || text.find("???") != std::string::npos) ++sawConnections;
                ConnectionTypeStreams streams;
                // The results of these two reports are not checked; they run to exercise the
                // report paths while connections change.
                Impl()->WriteProxyServerInfo(streams, html);
                KaPaxIo::CharArrayOutputStream_t rows;
                Impl()->WriteServerConfigInfo(rows, html);
                ++reports;
            }
        });
    }
    // Joins all six threads before any count is read.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(broken.load(), 0);
    EXPECT_GT(reports.load(), 0);
    EXPECT_GT(answered.load(), 0);
    // The clients are gone: their connections leave the pool at their end of stream.
    ASSERT_TRUE(Settled(server, 0));
    const std::string text = Report(false);
    // The server row now shows 0 and the incoming list is empty.
    EXPECT_EQ(text, "  <default>    " + std::to_string(port) + "    127.0.0.1    0\n\n" +
                        "\n\nQX Kavelin HTTP Communication Incoming Connections\n\n\n");
    std::cout << "[ reports  ] " << reports.load() << " reports, " << sawConnections.load() << " with connections, "
              << answered.load() << " requests answered\n";
}

TEST_F(DispatcherReportTest, PipeliningTablesWithAndWithoutServers) {
    KaPaxIo::CharArrayOutputStream_t emptyText;
    // With no servers, the text form is a single newline.
    KaNuvHttp::DispatcherImpl::WritePipeliningServerInfo(emptyText, false, {});
    EXPECT_EQ(Text(emptyText), "\n");
    KaPaxIo::CharArrayOutputStream_t emptyHtml;
    KaNuvHttp::DispatcherImpl::WritePipeliningServerInfo(emptyHtml, true, {});
    // Without servers the info table has no Version row and an empty KA Core ID.
    const std::string head =
        HtmlFrame::PageHead("Status Report") + HtmlFrame::TitleTable("QX Kavelin HTTP Communication Status Report") +
        HtmlFrame::InfoTable({{"Node:", KaNuvHttp::IPCache::GetHostName().ToStdString()},
                              {"Application:", KaPaxRuntime::App_t::GetName().Std()},
                              {"Component ID:", KaPaxRuntime::App_t::GetComponentId().Std()},
                              {"KA Core ID:", ""}}) +
        HtmlFrame::ColumnTableHeader(
            {{"Resource Group", ""}, {"Server Port", ""}, {"Bind Address", ""}, {"Open Connections", ""}}, true);
    EXPECT_EQ(Text(emptyHtml), head + "</table>\n<br>\n\n  </body>\n</html>");

    KaNuvHttp::HttpServer local = MakeServer();
    // Bound to no address: shown as "ANY".
    KaNuvHttp::HttpServer everywhere = MakeServer({{"SERVER_BIND_ADDR", ""}}, "anyserver");
    KaPaxIo::CharArrayOutputStream_t text;
    // These servers were never added to a dispatcher, so both counts are 0. The rows are
    // tab-separated and end with a blank line.
    KaNuvHttp::DispatcherImpl::WritePipeliningServerInfo(text, false, {local, everywhere});
    EXPECT_EQ(Text(text), "<default>\t" + std::to_string(local.GetPort()) + "\t127.0.0.1\t0\n<default>\t" +
                              std::to_string(everywhere.GetPort()) + "\tANY\t0\n\n");
    KaPaxIo::CharArrayOutputStream_t html;
    KaNuvHttp::DispatcherImpl::WritePipeliningServerInfo(html, true, {local, everywhere});
    EXPECT_NE(Text(html).find(HtmlFrame::DataRow(1, {"<default>", std::to_string(everywhere.GetPort()), "ANY", "0"})),
              std::string::npos);
    // With servers passed in, the KA Core ID cell reads "testserver" instead of being empty.
    EXPECT_NE(Text(html).find("<b>&nbsp;&nbsp;KA Core ID:</b></font></td>\n    <td><font size=\"-1\" "
                              "face=\"Tahoma,Verdana,Arial,Helvetica\" color=\"#FFFFFF\">&nbsp;&nbsp;testserver<"),
              std::string::npos);
    // Closed here because no dispatcher owns them.
    local.Close();
    everywhere.Close();
}

TEST(DispatcherReportPipeliningTest, PipeliningDispatcherHasNoPoolReports) {
    ConfigKeys keys;
    KaPaxConfig::Configuration_t config;
    // The "pipelining" optimisation value switches the dispatcher into the mode checked next.
    config.SetAttrValue("OPTIMIZATION", "pipelining");
    KaNuvHttp::Dispatcher dispatcher(config, true, false);
    ASSERT_TRUE(dispatcher->IsPipelining());
    KaPaxIo::CharArrayOutputStream_t out;
    // In this mode the pool-based reports return false and write nothing, as the length check
    // below confirms.
    EXPECT_FALSE(dispatcher->WriteServerConfigInfo(out, true));
    ConnectionTypeStreams streams;
    EXPECT_FALSE(dispatcher->WriteProxyServerInfo(streams, true));
    EXPECT_EQ(out.GetLength(), 0);
    EXPECT_TRUE(dispatcher->WriteServerInfo(out, false, false));
    // The text server report is just a newline, the same as the pipelining table with no servers.
    EXPECT_EQ(Text(out), "\n");
}

}  // namespace
