// The pool of reverse-channel connections: filing by peer and key, newest first, one
// administration channel per peer, the core-ID table, similar host names, the dump, and the
// engine handing every key but "0" to it, over real loopback connections.
#include <gtest/gtest.h>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include "KaNuvHttp/CBPort.h"
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvHttp/client/HttpClientConnection.h"
#include "KaNuvHttp/client/HttpClientImpl.h"
#include "KaNuvHttp/client/HttpReverseConnectionPool.h"
#include "KaNuvHttp/support/ClientTestSupport.h"
#include "KaNuvHttp/support/HttpTestPeer.h"
#include "KaSecSsl/SslServerConnection.h"
#include "platform/KaSec/TestPki.h"
#include "support/StreamFakes.h"

using KaNuvHttp::HttpClient;
using KaNuvHttp::HttpClientConnection;
using KaNuvHttp::HttpReverseConnectionPool;
using KaNuvHttp::RevMapKey;
using KaNuvHttpTest::HttpTestPeer;
using KaPaxArray::CharArray_t;
using KaPaxNet::Socket_t;
using KaPaxNet::URI_t;

namespace {

// Each test gets a fresh client, a loopback peer that answers requests and counts the connections
// that end, and its own empty pool, separate from the pool inside the client.
class HttpReverseConnectionPoolTest : public KaNuvHttpTest::ClientFixture {
protected:
    void SetUp() override {
        ClientFixture::SetUp();
        client = MakeClient();
        // The peer answers each request head with the current `answer` until ReadHead returns
        // empty at the connection's end, then counts that end. Tests watch `ended` to see that the
        // pool closed a connection.
        peer = std::make_unique<HttpTestPeer>([this](Socket_t& s, int) {
            while (!HttpTestPeer::ReadHead(s).empty()) HttpTestPeer::Send(s, answer);
            ++ended;
        });
        pool = std::make_unique<HttpReverseConnectionPool>();
    }
    void TearDown() override {
        // The pool goes first, so the connections it still holds are closed while the peer and the
        // client they were built on both still exist.
        pool.reset();
        peer.reset();
        client = HttpClient();
        ClientFixture::TearDown();
    }
    std::string Base(const std::string& scheme = "http") const {
        return scheme + "://127.0.0.1:" + std::to_string(peer->Port()) + "/";
    }
    // A connection to the test peer, opened, under `key`.
    HttpClientConnection* Open(const char* key) {
        const URI_t uri(Base().c_str());
        // The caller owns the new connection until it is handed to a pool. What the pool hands
        // back is freed through Owned.
        auto* c = new HttpClientConnection(*client.operator->(), uri, peer->Port());
        c->CreateSocketConnection(nullptr, CharArray_t("http"));
        c->SetConnKey(CharArray_t(key));
        return c;
    }
    // A connection that is never opened: the pool reads only its names, port, flags and IDs.
    HttpClientConnection* Named(const std::string& host, int port, const char* key, const char* coreId = nullptr) {
        const URI_t uri(("http://" + host + ":" + std::to_string(port) + "/").c_str());
        auto* c = new HttpClientConnection(*client.operator->(), uri, port);
        c->SetConnKey(CharArray_t(key));
        // Without a coreId no originator ID is set, so the pool files the connection under
        // "unknown".
        if (coreId) c->SetOriginatorID(CharArray_t(coreId));
        return c;
    }
    static std::string UriText(const URI_t& uri) { return uri.ToString().Std(); }

    HttpClient client;
    // Read by the peer on every request, so a test may change it before opening a connection that
    // will make requests.
    std::string answer = HttpTestPeer::Ok("ok");
    // Atomic because the peer's handler changes it on the peer's own threads while the test reads
    // it.
    std::atomic<int> ended{0};
    std::unique_ptr<HttpTestPeer> peer;
    std::unique_ptr<HttpReverseConnectionPool> pool;
};

// Connections are freed through HttpClientImpl::Destroy, not `delete`. Owned pairs that with a
// unique_ptr for whatever the pool hands back.
struct Deleter {
    void operator()(HttpClientConnection* c) const { KaNuvHttp::HttpClientImpl::Destroy(c); }
};
using Owned = std::unique_ptr<HttpClientConnection, Deleter>;

// Key "5" is not "1", so both connections count as data channels and share one list. Taking
// returns the newest first: `second`, then `first`. The key stays after the first take and is gone
// after the last. A third take finds nothing.
TEST_F(HttpReverseConnectionPoolTest, DataConnectionsShareOneListAndAreTakenNewestFirst) {
    HttpClientConnection* first = Open("5");
    HttpClientConnection* second = Open("5");
    EXPECT_TRUE(pool->AddConnectionToList(first));
    EXPECT_TRUE(pool->AddConnectionToList(second));
    EXPECT_EQ(pool->GetKeyCount(), 1);
    const URI_t uri(Base().c_str());
    Owned a(pool->GetClientConnectionObject(uri, CharArray_t("5")));
    EXPECT_EQ(a.get(), second);
    EXPECT_EQ(pool->GetKeyCount(), 1);
    Owned b(pool->GetClientConnectionObject(uri, CharArray_t("5")));
    EXPECT_EQ(b.get(), first);
    // A data channel's key goes with its last connection.
    EXPECT_EQ(pool->GetKeyCount(), 0);
    EXPECT_EQ(pool->GetClientConnectionObject(uri, CharArray_t("5")), nullptr);
    // Taken connections are unlinked from the list, so `next` is null on both.
    EXPECT_EQ(a->next, nullptr);
    EXPECT_EQ(b->next, nullptr);
}

TEST_F(HttpReverseConnectionPoolTest, NewAdministrationConnectionReplacesAndDeletesTheOldOne) {
    // Both use key "1", an administration channel, so each peer keeps only one. Filing `fresh`
    // closes and deletes `old`.
    HttpClientConnection* old = Open("1");
    HttpClientConnection* fresh = Open("1");
    pool->AddConnectionToList(old);
    pool->AddConnectionToList(fresh);
    // The old connection is closed and deleted: the peer sees its end.
    EXPECT_TRUE(KaNuvHttpTest::WaitFor([&] { return ended.load() == 1; }, 30000));
    const URI_t uri(Base().c_str());
    Owned taken(pool->GetClientConnectionObject(uri, CharArray_t("1")));
    EXPECT_EQ(taken.get(), fresh);
    EXPECT_EQ(pool->GetClientConnectionObject(uri, CharArray_t("1")), nullptr);
}

TEST_F(HttpReverseConnectionPoolTest, TakenAdministrationChannelLeavesItsEmptyListUntilTheNextTake) {
    // After one administration connection the pool has one key and one URI entry.
    pool->AddConnectionToList(Open("1"));
    EXPECT_EQ(pool->GetUriCount(), 1);
    URI_t uri(Base().c_str());
    Owned taken(pool->GetClientConnectionObject(uri, CharArray_t("1")));
    ASSERT_NE(taken, nullptr);
    // Taking the only administration connection leaves its key in place with an empty list.
    EXPECT_EQ(pool->GetKeyCount(), 1);
    URI_t asked(("http://127.0.0.1:" + std::to_string(peer->Port()) + "/some/path").c_str());
    // InPool still finds the emptied key. It rewrites `asked` in place to scheme, host and port,
    // dropping "/some/path".
    ASSERT_TRUE(pool->InPool(asked, CharArray_t("1")));
    EXPECT_EQ(UriText(asked), Base());
    // This take finds the list empty, returns null and drops the key and its URI entry. That is
    // why both counts fall to 0 and InPool then fails.
    EXPECT_EQ(pool->GetClientConnectionObject(uri, CharArray_t("1")), nullptr);
    EXPECT_EQ(pool->GetKeyCount(), 0);
    EXPECT_EQ(pool->GetUriCount(), 0);
    EXPECT_FALSE(pool->InPool(asked, CharArray_t("1")));
}

TEST_F(HttpReverseConnectionPoolTest, HostsAndKeysDifferingOnlyInCaseShareAKey) {
    // Host and key are compared without regard to case. "Node.Lab"/"Ab" and "node.lab"/"aB" land
    // on one key.
    pool->AddConnectionToList(Named("Node.Lab", 4100, "Ab"));
    pool->AddConnectionToList(Named("node.lab", 4100, "aB"));
    EXPECT_EQ(pool->GetKeyCount(), 1);
    // A different port (4101) and a different key ("ac") each make a key of their own: 3 in all.
    pool->AddConnectionToList(Named("node.lab", 4101, "ab"));
    pool->AddConnectionToList(Named("node.lab", 4100, "ac"));
    EXPECT_EQ(pool->GetKeyCount(), 3);
    const URI_t uri("http://NODE.LAB:4100/");
    // "AB" and "ab" from "NODE.LAB" both reach the shared list of two and drain it. Only that key
    // goes, leaving 2.
    Owned a(pool->GetClientConnectionObject(uri, CharArray_t("AB")));
    Owned b(pool->GetClientConnectionObject(uri, CharArray_t("ab")));
    EXPECT_NE(a, nullptr);
    EXPECT_NE(b, nullptr);
    EXPECT_EQ(pool->GetKeyCount(), 2);
}

TEST_F(HttpReverseConnectionPoolTest, UriWithoutPortMeansTheBrokerPortAndSchemesDiffer) {
    // A URI without a port takes the broker port of its host from CBPortNumber.
    const int broker = KaNuvCb::CBPortNumber("rc-host.lab");
    // "HTTPS" in capitals still sets ssl. A URI-based key carries no core ID.
    const RevMapKey key = HttpReverseConnectionPool::GetRevMapKey(URI_t("HTTPS://rc-host.lab/x"), CharArray_t("1"));
    EXPECT_EQ(key.port, broker);
    EXPECT_TRUE(key.ssl);
    EXPECT_STREQ(key.host.c_str(), "rc-host.lab");
    EXPECT_TRUE(key.coreId.IsEmpty());
    // An explicit port, 77 here, is kept as written.
    EXPECT_EQ(HttpReverseConnectionPool::GetRevMapKey(URI_t("http://rc-host.lab:77/"), CharArray_t("1")).port, 77);

    pool->AddConnectionToList(Named("rc-host.lab", broker, "1"));
    URI_t plain("http://rc-host.lab/x");
    // The plain lookup matches the channel filed on the broker port. It rewrites `plain` with that
    // port made explicit and the path dropped.
    ASSERT_TRUE(pool->InPool(plain, CharArray_t("1")));
    EXPECT_EQ(UriText(plain), "http://rc-host.lab:" + std::to_string(broker) + "/");
    URI_t secure("https://rc-host.lab/x");
    // The https lookup is a different key because ssl differs. It fails and leaves the URI
    // untouched.
    EXPECT_FALSE(pool->InPool(secure, CharArray_t("1")));
    EXPECT_EQ(UriText(secure), "https://rc-host.lab/x");
}

TEST_F(HttpReverseConnectionPoolTest, CoreIdFindsTheAdministrationChannelOnTheUrisPort) {
    pool->AddConnectionToList(Named("peer-a.lab", 4200, "1", "Core-A"));
    pool->AddConnectionToList(Named("peer-b.lab", 4200, "1"));
    pool->AddConnectionToList(Named("peer-c.lab", 4200, "9", "Core-C"));
    // Only the two key "1" channels count as URIs. The key "9" channel is a data channel.
    EXPECT_EQ(pool->GetUriCount(), 2);
    URI_t uri("http://anything:4200/x");
    // Given as a String_t, the second argument is looked up as a core ID, matched without case
    // ("core-a" finds "Core-A"). The host is ignored and the URI's port must match. On a hit the
    // URI is rewritten to the pooled peer's host.
    ASSERT_TRUE(pool->InPool(uri, KaPaxStr::String_t("core-a")));
    EXPECT_EQ(UriText(uri), "http://peer-a.lab:4200/");
    // A peer that has not told its ID is filed under "unknown".
    URI_t unknown("http://anything:4200/x");
    ASSERT_TRUE(pool->InPool(unknown, KaPaxStr::String_t("unknown")));
    EXPECT_EQ(UriText(unknown), "http://peer-b.lab:4200/");
    URI_t otherPort("http://anything:4201/x");
    // The same core ID on port 4201 finds nothing, because the table is keyed by port too.
    EXPECT_FALSE(pool->InPool(otherPort, KaPaxStr::String_t("core-a")));
    // Only administration channels are in the core-ID table.
    URI_t data("http://anything:4200/x");
    EXPECT_FALSE(pool->InPool(data, KaPaxStr::String_t("Core-C")));
}

TEST_F(HttpReverseConnectionPoolTest, DroppingOneListKeepsAnotherListsCoreIdEntry) {
    // Two administration channels on different hosts claim the same core ID.
    pool->AddConnectionToList(Named("first.lab", 4300, "1", "same-core"));
    pool->AddConnectionToList(Named("second.lab", 4300, "1", "same-core"));
    const URI_t second("http://second.lab:4300/");
    Owned taken(pool->GetClientConnectionObject(second, CharArray_t("1")));
    ASSERT_NE(taken, nullptr);
    // The second take empties and drops second.lab's list and with it that list's core-ID entry.
    // first.lab's entry must survive.
    EXPECT_EQ(pool->GetClientConnectionObject(second, CharArray_t("1")), nullptr);
    URI_t uri("http://x:4300/");
    ASSERT_TRUE(pool->InPool(uri, KaPaxStr::String_t("same-core")));
    EXPECT_EQ(UriText(uri), "http://first.lab:4300/");
}

TEST_F(HttpReverseConnectionPoolTest, ShortHostNameFindsTheQualifiedPooledOne) {
    pool->AddConnectionToList(Named("alpha.sales.lab", 4400, "1", "core-alpha"));
    URI_t target;
    // A short host name matches a qualified pooled one of the same first label. `target` is filled
    // with the pooled channel's scheme, host and port.
    ASSERT_TRUE(pool->IsSimilarConnectionPresent(URI_t("http://alpha:4400/x"), CharArray_t("1"), target));
    EXPECT_EQ(UriText(target), "http://alpha.sales.lab:4400/");
    // Port, key, scheme, a different domain and a different first label each stop the match.
    EXPECT_FALSE(pool->IsSimilarConnectionPresent(URI_t("http://alpha:4401/x"), CharArray_t("1"), target));
    EXPECT_FALSE(pool->IsSimilarConnectionPresent(URI_t("http://alpha:4400/x"), CharArray_t("2"), target));
    EXPECT_FALSE(pool->IsSimilarConnectionPresent(URI_t("https://alpha:4400/x"), CharArray_t("1"), target));
    EXPECT_FALSE(pool->IsSimilarConnectionPresent(URI_t("http://alpha.other.lab:4400/x"), CharArray_t("1"), target));
    EXPECT_FALSE(pool->IsSimilarConnectionPresent(URI_t("http://beta:4400/x"), CharArray_t("1"), target));
}

TEST(RevMapKey, IsSimilarTable) {
    // Builds a key with connKey "1", port 1 and no SSL unless told otherwise.
    auto key = [](const char* host, const char* coreId, const char* connKey = "1", int port = 1, bool ssl = false) {
        RevMapKey k;
        k.host = CharArray_t(host);
        k.coreId = CharArray_t(coreId);
        k.connKey = CharArray_t(connKey);
        k.port = port;
        k.ssl = ssl;
        return k;
    };
    struct Case {
        RevMapKey probe;
        RevMapKey pooled;
        bool similar;
        const char* what;
    } cases[] = {
        {key("a", ""), key("a", "core"), true, "same host"},
        {key("a", ""), key("a.b.c", "core"), true, "short and qualified"},
        {key("a.b.c", ""), key("a", "core"), true, "qualified and short"},
        {key("a.x", ""), key("a.y", "core"), false, "two qualified names"},
        {key("a", ""), key("b", ""), true, "different hosts, both core IDs empty"},
        {key("a", "Core"), key("b", "core"), true, "different hosts, equal core IDs"},
        {key("a", ""), key("b", "core"), false, "different hosts and core IDs"},
        {key("a", "", "1"), key("a", "", "2"), false, "connection keys differ"},
        {key("a", "", "Key"), key("a", "", "kEY"), true, "connection keys differ in case"},
        {key("a", "", "1", 1), key("a", "", "1", 2), false, "ports differ"},
        {key("a", "", "1", 1, true), key("a", "", "1", 1, false), false, "SSL differs"},
    };
    // `what` names the row that failed. Rows show that hosts may differ when core IDs are equal
    // without case or both empty, while key (case aside), port and SSL must match.
    for (const Case& c : cases) EXPECT_EQ(c.probe.IsSimilar(c.pooled), c.similar) << c.what;
}

TEST_F(HttpReverseConnectionPoolTest, DumpListsAdministrationChannelsOnly) {
    // A data channel (key "7") is not dumped, even with a core ID.
    pool->AddConnectionToList(Named("data.lab", 4500, "7", "core-data"));
    KaNuvTest::RecordingOutputStream out;
    pool->DumpConnections(out, false);
    EXPECT_EQ(out.Impl().bytes, "");
    pool->AddConnectionToList(Named("admin.lab", 4500, "1", "core-admin"));
    pool->DumpConnections(out, true);
    // `out` records both calls, so the single line comes from the second dump. Each administration
    // channel is written as two spaces, host:port, two spaces, core ID, two spaces, newline.
    EXPECT_EQ(out.Impl().bytes, "  admin.lab:4500  core-admin  \n");
    // A stream that fails ends the dump and nothing else.
    KaNuvTest::RecordingOutputStream failing;
    failing.Impl().failWrites = true;
    // A failing stream ends the dump without an exception.
    EXPECT_NO_THROW(pool->DumpConnections(failing, false));
}

TEST_F(HttpReverseConnectionPoolTest, RemovingAConnectionInTheMiddleKeepsTheOthersInOrder) {
    HttpClientConnection* a = Open("5");
    HttpClientConnection* b = Open("5");
    HttpClientConnection* c = Open("5");
    // Newest first, the list reads c, b, a.
    for (HttpClientConnection* x : {a, b, c}) pool->AddConnectionToList(x);
    EXPECT_TRUE(pool->RemoveConnectionFromList(b));
    // After removal the pool no longer holds `b`, so the test takes ownership of it.
    Owned removed(b);
    EXPECT_EQ(b->next, nullptr);
    const URI_t uri(Base().c_str());
    Owned first(pool->GetClientConnectionObject(uri, CharArray_t("5")));
    Owned second(pool->GetClientConnectionObject(uri, CharArray_t("5")));
    // Removing from the middle keeps c before a.
    EXPECT_EQ(first.get(), c);
    EXPECT_EQ(second.get(), a);
    EXPECT_EQ(pool->GetKeyCount(), 0);
    // Removing what is not pooled is no error.
    EXPECT_FALSE(pool->RemoveConnectionFromList(a));
}

TEST_F(HttpReverseConnectionPoolTest, RemovingTheLastConnectionDropsTheListAndItsCoreIdEntry) {
    HttpClientConnection* admin = Named("gone.lab", 4600, "1", "core-gone");
    pool->AddConnectionToList(admin);
    // Removing a key's last connection drops the key and, for an administration channel, its URI
    // entry.
    EXPECT_TRUE(pool->RemoveConnectionFromList(admin));
    Owned owned(admin);
    EXPECT_EQ(pool->GetKeyCount(), 0);
    EXPECT_EQ(pool->GetUriCount(), 0);
}

TEST_F(HttpReverseConnectionPoolTest, ConnectionAddedTwiceIsLinkedOnce) {
    HttpClientConnection* a = Open("5");
    pool->AddConnectionToList(a);
    // The same pointer filed again is linked once, so a second take finds nothing.
    pool->AddConnectionToList(a);
    const URI_t uri(Base().c_str());
    Owned taken(pool->GetClientConnectionObject(uri, CharArray_t("5")));
    EXPECT_EQ(taken.get(), a);
    EXPECT_EQ(pool->GetClientConnectionObject(uri, CharArray_t("5")), nullptr);

    HttpClientConnection* admin = Open("1");
    pool->AddConnectionToList(admin);
    // Re-filing the same administration connection does not count as a replacement. Nothing is
    // closed, so the peer sees no end.
    pool->AddConnectionToList(admin);
    Owned again(pool->GetClientConnectionObject(uri, CharArray_t("1")));
    EXPECT_EQ(again.get(), admin);
    EXPECT_EQ(ended.load(), 0);
}

TEST_F(HttpReverseConnectionPoolTest, DestroyedPoolClosesWhatItHolds) {
    pool->AddConnectionToList(Open("1"));
    pool->AddConnectionToList(Open("5"));
    pool->AddConnectionToList(Open("5"));
    // The pool's destructor closes all three opened connections: one administration channel and
    // two data channels.
    pool.reset();
    EXPECT_TRUE(KaNuvHttpTest::WaitFor([&] { return ended.load() == 3; }, 30000));
}

TEST_F(HttpReverseConnectionPoolTest, EngineFilesEveryKeyButZeroInTheReversePool) {
    // The pool inside the client, reached through the engine.
    HttpReverseConnectionPool& reverse = client->GetReverseConnectionPool();
    HttpClientConnection* ordinary = Open("0");
    HttpClientConnection* admin = Open("1");
    HttpClientConnection* data = Open("data-7");
    // Key "0" goes to the client's ordinary pool (count 1). "1" and "data-7" go to the reverse
    // pool (2 keys).
    for (HttpClientConnection* c : {ordinary, admin, data}) EXPECT_TRUE(client->AddConnectionToList(c));
    EXPECT_EQ(client->GetPooledCount(), 1);
    EXPECT_EQ(reverse.GetKeyCount(), 2);
    // Removing follows the same rule, for data channels too.
    EXPECT_TRUE(client->RemoveConnectionFromList(data));
    EXPECT_EQ(reverse.GetKeyCount(), 1);
    Owned owned(data);
    EXPECT_FALSE(client->RemoveConnectionFromList(data));
    EXPECT_EQ(client->GetPooledCount(), 1);
    // A replaced administration channel goes once the engine's lock is released.
    EXPECT_TRUE(client->AddConnectionToList(Open("1")));
    EXPECT_TRUE(KaNuvHttpTest::WaitFor([&] { return ended.load() == 1; }, 30000));
    (void)admin;
}

TEST_F(HttpReverseConnectionPoolTest, ReplacedAdministrationChannelWithARequestPendingGoesWithThatRequest) {
    HttpClientConnection* busy = Open("1");
    const URI_t uri((Base() + "info").c_str());
    KaNuvHttp::HttpOutputRequest request =
        busy->CreateRequest(KaNuvHttp::HttpMethod::GET, uri, false, false, KaPaxStr::String_t("unknown"));
    // Pooled while its request is still open, as a pipelining connection is.
    busy->CheckAddConnection();
    // Its last-use time is still 0 while the request is open.
    ASSERT_EQ(busy->GetLastUseTime(), 0);
    // Replacing `busy` must not delete it under its open request.
    EXPECT_TRUE(client->AddConnectionToList(Open("1")));
    // Not deleted under its request: the request still gets its answer.
    KaNuvHttp::HttpInputResponse response = request.ReceiveResponse();
    EXPECT_EQ(ReadAll(response), "ok");
    EXPECT_EQ(ended.load(), 0);
    response.Close();
    // Then it goes, and the new channel stays.
    EXPECT_TRUE(KaNuvHttpTest::WaitFor([&] { return ended.load() == 1; }, 30000));
    Owned taken(client->GetReverseConnectionPool().GetClientConnectionObject(uri, CharArray_t("1")));
    ASSERT_NE(taken, nullptr);
    EXPECT_NE(taken.get(), busy);
}

TEST_F(HttpReverseConnectionPoolTest, AdministrationChannelReturnsToTheReversePoolUnderItsClaimedId) {
    // SenderID claims a core ID for a plain connection. The pool files the connection under that
    // claim.
    answer = "HTTP/1.1 200 OK\r\nSenderID: claimed-core\r\nContent-Length: 2\r\n\r\nok";
    HttpClientConnection* admin = Open("1");
    const URI_t uri((Base() + "info").c_str());
    KaNuvHttp::HttpOutputRequest request =
        admin->CreateRequest(KaNuvHttp::HttpMethod::GET, uri, false, false, KaPaxStr::String_t("unknown"));
    KaNuvHttp::HttpInputResponse response = request.ReceiveResponse();
    EXPECT_EQ(ReadAll(response), "ok");
    response.Close();
    // Once the response closes, the key "1" connection goes back to the reverse pool, not the
    // ordinary one.
    EXPECT_EQ(client->GetPooledCount(), 0);
    HttpReverseConnectionPool& reverse = client->GetReverseConnectionPool();
    URI_t byId(("http://x:" + std::to_string(peer->Port()) + "/").c_str());
    // The claimed ID finds it, and `byId` is rewritten from host "x" to the peer's base.
    ASSERT_TRUE(reverse.InPool(byId, KaPaxStr::String_t("claimed-core")));
    EXPECT_EQ(UriText(byId), Base());
    // Taken out, it still serves.
    Owned taken(reverse.GetClientConnectionObject(uri, CharArray_t("1")));
    ASSERT_EQ(taken.get(), admin);
    // Being pooled did not close it.
    EXPECT_TRUE(taken->IsOpen());
}

// Descriptors the process holds open.
int OpenDescriptors() {
    // Counts the entries of /proc/self/fd. Only the difference between two calls is used.
    int n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// A peer that ends each connection the way the test tells it, once it tells it, then waits for the
// connection's end from the pool's side.
class EndingPeer {
public:
    using End = std::function<void(Socket_t&)>;
    EndingPeer()
        : peer_([this](Socket_t& s, int index) {
              End end;
              {
                  std::unique_lock<std::mutex> lock(mutex_);
                  if (!wake_.wait_for(lock, std::chrono::seconds(10),
                                      [&] { return stop_ || static_cast<int>(ends_.size()) > index; }) ||
                      stop_)
                      return;
                  end = ends_[static_cast<size_t>(index)];
              }
              end(s);
              // The pool's side closes it: the read ends (or fails on a socket closed here).
              char c;
              if (!s.IsClosed() && s.GetInputStream().Read(&c, 1) < 0) ++sawEnd;
              if (s.IsClosed()) ++sawEnd;
          }) {}
    // Sets stop_ and wakes every waiting handler so none waits out its 10 s. peer_ is declared
    // last, so it is destroyed first, while the mutex, condition variable and ends its handler
    // uses still exist.
    ~EndingPeer() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
    }
    int Port() const { return peer_.Port(); }
    int Connections() const { return peer_.Connections(); }
    // The end of the next connection the peer accepted (in order of acceptance).
    void Release(End end) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ends_.push_back(std::move(end));
        }
        wake_.notify_all();
    }
    // Atomic because the handlers bump it on the peer's threads.
    std::atomic<int> sawEnd{0};

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<End> ends_;
    bool stop_ = false;
    HttpTestPeer peer_;
};

// A pooled channel whose peer ends it (closes, shuts its side) or sends bytes nobody asked for is
// closed and freed at once, whatever its key: its key leaves the pool, its socket is closed, and a
// channel whose peer stays idle stays pooled.
TEST_F(HttpReverseConnectionPoolTest, PooledChannelIsFreedAtOnceWhenItsPeerEndsIt) {
    HttpReverseConnectionPool& reverse = client->GetReverseConnectionPool();
    // The fixture's peer keeps its connection: this administration channel stays.
    HttpClientConnection* idle = Open("1");
    // This channel's peer never ends it. It must outlive every case below.
    ASSERT_TRUE(client->AddConnectionToList(idle));
    EndingPeer ending;
    // Counted once the peer's end of the idle channel is open too.
    ASSERT_TRUE(KaNuvHttpTest::WaitFor([&] { return peer->Connections() == 1; }, 30000));
    // Later counts must fall back to this, showing every ended channel's socket was freed.
    const int descriptors = OpenDescriptors();
    struct Case {
        const char* name;
        const char* key;
        EndingPeer::End end;
    };
    const std::vector<Case> cases = {
        {"administration channel closed", "1", [](Socket_t& s) { s.Close(); }},
        {"data channel closed", "K7", [](Socket_t& s) { s.Close(); }},
        {"administration channel shut for output", "1", [](Socket_t& s) { s.ShutdownOutput(); }},
        {"administration channel with bytes nobody asked for", "1",
         [](Socket_t& s) { HttpTestPeer::Send(s, "HTTP/1.1 200 OK\r\n"); }},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const URI_t uri(("http://127.0.0.1:" + std::to_string(ending.Port()) + "/").c_str());
        auto* channel = new HttpClientConnection(*client.operator->(), uri, ending.Port());
        channel->CreateSocketConnection(nullptr, CharArray_t("http"));
        channel->SetConnKey(CharArray_t(c.key));
        // A copy of the socket, kept to see it closed after the pool frees the channel. `channel`
        // itself is not touched again.
        const Socket_t socket = channel->GetSocket();
        ASSERT_TRUE(client->AddConnectionToList(channel));
        // The idle channel and this one, both filed and both watched.
        ASSERT_EQ(reverse.GetKeyCount(), 2);
        ASSERT_EQ(reverse.GetWatchedCount(), 2);
        // Waiting for this acceptance ties ends_[i] to this channel and not to an earlier one.
        ASSERT_TRUE(KaNuvHttpTest::WaitFor([&] { return ending.Connections() == static_cast<int>(i) + 1; }, 30000));
        ending.Release(c.end);
        // The pool notices the peer's end on its own, drops the key and stops watching it.
        EXPECT_TRUE(KaNuvHttpTest::WaitFor([&] { return reverse.GetKeyCount() == 1; }, 30000));
        EXPECT_EQ(reverse.GetWatchedCount(), 1);
        EXPECT_TRUE(KaNuvHttpTest::WaitFor([&] { return socket.IsClosed(); }, 30000));
        EXPECT_TRUE(KaNuvHttpTest::WaitFor([&] { return ending.sawEnd.load() == static_cast<int>(i) + 1; }, 30000));
    }
    // Every descriptor of the ended channels is back, and the idle one is still there to take.
    EXPECT_TRUE(KaNuvHttpTest::WaitFor([&] { return OpenDescriptors() <= descriptors; }, 30000))
        << OpenDescriptors() << " open, " << descriptors << " before";
    // The idle channel is still there. Once taken it is no longer watched, so the watched count
    // reaches 0.
    Owned taken(reverse.GetClientConnectionObject(URI_t(Base().c_str()), CharArray_t("1")));
    EXPECT_EQ(taken.get(), idle);
    EXPECT_EQ(reverse.GetWatchedCount(), 0);
}

// Keys and channels per peer: past the bound a channel is not filed, except a new administration
// channel for a key the peer holds, which takes the old one's place; a freed place is free again.
TEST_F(HttpReverseConnectionPoolTest, ChannelsPerPeerAreBounded) {
    // Each administration key and each data channel takes one of the peer's places. Filings 1 to 3
    // fill them. A new administration key and a second K1 channel are refused. a.lab's own "1"
    // replaces its old channel, so the count stays 3.
    constexpr int Bound = 3;
    struct Step {
        const char* name;
        std::string host;
        const char* key;
        bool filed;
        int count;
    };
    // All without a certificate, from no address: one peer.
    const std::vector<Step> steps = {
        {"first administration key", "a.lab", "1", true, 1},
        {"second administration key", "b.lab", "1", true, 2},
        {"a data channel", "a.lab", "K1", true, 3},
        {"a third administration key", "c.lab", "1", false, 3},
        {"a second channel of the data key", "a.lab", "K1", false, 3},
        {"the first key again", "a.lab", "1", true, 3},
    };
    // With no SSL, no address and a default socket, every step counts against this one peer name.
    const std::string peerName = HttpReverseConnectionPool::PeerName(false, "", Socket_t());
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        HttpClientConnection* c = Named(step.host, 4711, step.key);
        const RevMapKey key = HttpReverseConnectionPool::GetRevMapKey(URI_t(("http://" + step.host + ":4711/").c_str()),
                                                                      CharArray_t(step.key));
        // AdmitsChannel must predict what AddConnectionToList will do.
        EXPECT_EQ(pool->AdmitsChannel(peerName, key, Bound), step.filed);
        const bool filed = pool->AddConnectionToList(c, nullptr, Bound);
        EXPECT_EQ(filed, step.filed);
        // A refused connection stays with the caller, who frees it.
        if (!filed) KaNuvHttp::HttpClientImpl::Destroy(c);
        EXPECT_EQ(pool->GetPeerCount(peerName), step.count);
    }
    // Another peer has places of its own.
    const RevMapKey third = HttpReverseConnectionPool::GetRevMapKey(URI_t("http://c.lab:4711/"), CharArray_t("1"));
    // A different peer name starts with none of its places used.
    EXPECT_TRUE(pool->AdmitsChannel("ID other-core", third, Bound));
    // A channel taken out frees its data key's place.
    Owned data(pool->GetClientConnectionObject(URI_t("http://a.lab:4711/"), CharArray_t("K1")));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(pool->GetPeerCount(peerName), 2);
    // Taking the K1 channel freed a place, so the third administration key now fits.
    EXPECT_TRUE(pool->AddConnectionToList(Named("c.lab", 4711, "1"), nullptr, Bound));
}

// A place held for a channel still handshaking counts against its peer: past the bound no place
// is held and no channel filed; a channel filed in its held place is filed even when the pool
// would take no more, and a place given back is free again.
TEST_F(HttpReverseConnectionPoolTest, PlacesHeldForHandshakesCountAgainstThePeer) {
    // Reservations count against the bound before any channel is filed: two reservations fill it
    // while the filed count is still 0.
    constexpr int Bound = 2;
    const std::string peerName = HttpReverseConnectionPool::PeerName(false, "", Socket_t());
    const auto keyOf = [](const std::string& host, const char* key) {
        return HttpReverseConnectionPool::GetRevMapKey(URI_t(("http://" + host + ":4711/").c_str()), CharArray_t(key));
    };
    ASSERT_TRUE(pool->ReserveChannel(peerName, keyOf("a.lab", "1"), Bound));
    ASSERT_TRUE(pool->ReserveChannel(peerName, keyOf("b.lab", "1"), Bound));
    EXPECT_EQ(pool->GetReservedCount(peerName), 2);
    EXPECT_EQ(pool->GetPeerCount(peerName), 0);
    // Both places are held: neither a third reservation nor a channel without one gets in.
    EXPECT_FALSE(pool->ReserveChannel(peerName, keyOf("c.lab", "1"), Bound));
    // The held places also stop a filing without a reservation. The refused connection is freed by
    // the test.
    EXPECT_FALSE(pool->AdmitsChannel(peerName, keyOf("c.lab", "1"), Bound));
    HttpClientConnection* unreserved = Named("c.lab", 4711, "1");
    EXPECT_FALSE(pool->AddConnectionToList(unreserved, nullptr, Bound));
    KaNuvHttp::HttpClientImpl::Destroy(unreserved);
    // The first handshake ends in the pool, in its own place.
    EXPECT_TRUE(pool->AddConnectionToList(Named("a.lab", 4711, "1"), nullptr, Bound, &peerName));
    EXPECT_EQ(pool->GetReservedCount(peerName), 1);
    EXPECT_EQ(pool->GetPeerCount(peerName), 1);
    // One filed plus one held is already 2, so c.lab is still refused.
    EXPECT_FALSE(pool->ReserveChannel(peerName, keyOf("c.lab", "1"), Bound));
    // The second one fails: its place is given back and taken by the next.
    pool->ReleaseChannel(peerName);
    EXPECT_EQ(pool->GetReservedCount(peerName), 0);
    EXPECT_TRUE(pool->ReserveChannel(peerName, keyOf("c.lab", "1"), Bound));
    EXPECT_TRUE(pool->AddConnectionToList(Named("c.lab", 4711, "1"), nullptr, Bound, &peerName));
    EXPECT_EQ(pool->GetPeerCount(peerName), Bound);
    EXPECT_EQ(pool->GetReservedCount(peerName), 0);
    // The peer's own administration key again takes the old channel's place, once at a time.
    ASSERT_TRUE(pool->ReserveChannel(peerName, keyOf("a.lab", "1"), Bound));
    EXPECT_FALSE(pool->ReserveChannel(peerName, keyOf("a.lab", "1"), Bound));
    // Filing replaces the old a.lab channel, so the count stays at the bound and the reservation
    // is gone.
    EXPECT_TRUE(pool->AddConnectionToList(Named("a.lab", 4711, "1"), nullptr, Bound, &peerName));
    EXPECT_EQ(pool->GetPeerCount(peerName), Bound);
    EXPECT_EQ(pool->GetReservedCount(peerName), 0);
}

class HttpReverseConnectionPoolTlsTest : public HttpReverseConnectionPoolTest {
protected:
    // One test PKI and one certificate, for "core-rc-peer", are issued for the whole suite and
    // shared by its tests.
    static void SetUpTestSuite() {
        pki = std::make_unique<KaSecTest::TestPki>();
        node = pki->Issue("core-rc-peer");
    }
    static void TearDownTestSuite() { pki.reset(); }
    static std::unique_ptr<KaSecTest::TestPki> pki;
    static KaSecTest::TestPki::Node node;
};

std::unique_ptr<KaSecTest::TestPki> HttpReverseConnectionPoolTlsTest::pki;
KaSecTest::TestPki::Node HttpReverseConnectionPoolTlsTest::node;

TEST_F(HttpReverseConnectionPoolTlsTest, SslChannelIsFoundByItsCertificateIdNotByAClaimedOne) {
    const std::string reply = "HTTP/1.1 200 OK\r\nSenderID: impostor\r\nContent-Length: 2\r\n\r\nok";
    // The TLS peer presents the issued certificate and claims "impostor" in SenderID on every
    // answer.
    HttpTestPeer tls([&](Socket_t& s, int) {
        KaSecSsl::SslConnection::Options o;
        o.SetOwnCertificate(node.certificateFile, node.keyFile, "");
        KaSecSsl::SslServerConnection ssl(s, o);
        while (!HttpTestPeer::ReadHead(ssl).empty()) HttpTestPeer::Send(ssl, reply);
    });
    // Set before MakeClient so the new client trusts the test PKI's CA.
    configuration.SetAttrValue("SSL_CA_CERTIFICATE_FILENAME", pki->GetCaFile().c_str());
    HttpClient secure = MakeClient();
    const std::string base = "https://127.0.0.1:" + std::to_string(tls.Port()) + "/";
    const URI_t uri((base + "info").c_str());
    auto* admin = new HttpClientConnection(*secure.operator->(), uri, tls.Port());
    admin->CreateSocketConnection(nullptr, CharArray_t("https"));
    admin->SetConnKey(CharArray_t("1"));
    KaNuvHttp::HttpInputResponse response =
        admin->CreateRequest(KaNuvHttp::HttpMethod::GET, uri, false, false, KaPaxStr::String_t("unknown"))
            .ReceiveResponse();
    EXPECT_EQ(ReadAll(response), "ok");
    response.Close();
    HttpReverseConnectionPool& reverse = secure->GetReverseConnectionPool();
    URI_t claimed(("https://x:" + std::to_string(tls.Port()) + "/").c_str());
    // Over SSL the claimed SenderID is not used for filing.
    EXPECT_FALSE(reverse.InPool(claimed, KaPaxStr::String_t("impostor")));
    URI_t certified(("https://x:" + std::to_string(tls.Port()) + "/").c_str());
    // The ID from the peer's certificate finds the channel, and the URI is rewritten to the peer's
    // base.
    ASSERT_TRUE(reverse.InPool(certified, KaPaxStr::String_t("core-rc-peer")));
    EXPECT_EQ(UriText(certified), base);
    URI_t keyed(base.c_str());
    // The connection key lookup finds it too.
    EXPECT_TRUE(reverse.InPool(keyed, CharArray_t("1")));
}

}  // namespace
