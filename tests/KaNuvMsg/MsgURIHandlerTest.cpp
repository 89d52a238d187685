// Requests reaching a messenger: routing to message handlers by path, refusals, access modes,
// memory-based bodies, serialisation, failing handlers and handlers that leave while they run.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KaNuvHttp/message/MemoryBody.h"
#include "KaNuvHttp/support/DeflateZlib.h"
#include "KaNuvHttp/support/ServerTestSupport.h"
#include "KaNuvMsg/IncomingMsg.h"
#include "KaNuvMsg/MessengerImpl.h"
#include "KaNuvMsg/MsgTestSupport.h"
#include "KaNuvMsg/MsgURIHandler.h"
#include "KaNuvMsg/OutgoingReply.h"
#include "KaNuvMsg/support/TestMsgHandler.h"
#include "KaPaxIo/IOException_t.h"
#include "support/PeerEnds.h"
#include "support/StreamFakes.h"
#include "support/Waiting.h"

namespace {

using KaNuvMsg::IncomingMsg;
using KaNuvMsg::Messenger;
using KaNuvMsg::MsgHandler;
using KaNuvMsgTest::TestMsgHandler;

struct Answer {
    int status = 0;
    std::string head;
    std::string body;
    bool complete = false;
};

// One answer read from a raw connection: the head, then a body of its Content-Length.
Answer ReadAnswer(KaNuvServerTest::RawClient& client) {
    Answer a;
    a.head = client.ReadUntil("\r\n\r\n");
    if (a.head.size() < 12 || a.head.find("\r\n\r\n") == std::string::npos) return a;
    a.status = std::stoi(a.head.substr(9, 3));
    const std::string length = KaNuvMsgTest::Field(a.head, "content-length");
    if (length.empty()) {
        if (KaNuvMsgTest::Lower(KaNuvMsgTest::Field(a.head, "transfer-encoding")) != "chunked") return a;
        for (;;) {
            const std::string size = client.ReadUntil("\r\n");
            if (size.size() < 3) return a;
            const size_t n = std::stoul(size, nullptr, 16);
            if (n == 0) {
                a.complete = client.ReadUntil("\r\n") == "\r\n";
                return a;
            }
            a.body += client.ReadBytes(n);
            client.ReadBytes(2);
        }
    }
    a.body = client.ReadBytes(std::stoul(length));
    a.complete = a.body.size() == std::stoul(length);
    return a;
}

std::string Request(const std::string& path, const std::string& body = "", const std::string& extra = "") {
    return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
           extra + "\r\n" + body;
}

Answer Send(int port, const std::string& path, const std::string& body = "") {
    KaNuvServerTest::RawClient client(port);
    client.Send(Request(path, body));
    return ReadAnswer(client);
}

// The path and query a handler saw, written back as the reply's body.
void ReplyWithUri(IncomingMsg& msg) {
    const KaPaxNet::URI_t uri = msg.GetURI();
    std::string seen = uri.GetPath().Std();
    if (!uri.GetQuery().IsEmpty()) seen += "?" + uri.GetQuery().Std();
    KaNuvMsg::OutgoingReply reply = msg.CreateReply(KaNuvMsg::OutputMsg::Options());
    reply.Write(seen.data(), static_cast<int>(seen.size()));
    reply.Close();
}

std::string ReadBody(IncomingMsg& msg) {
    std::string body;
    char buf[4096];
    for (int n; (n = msg.Read(buf, sizeof buf)) >= 0;) body.append(buf, static_cast<size_t>(n));
    return body;
}

class MsgURIHandlerTest : public ::testing::Test {
protected:
    Messenger Make(std::vector<std::pair<std::string, std::string>> keys = {}) {
        KaPaxConfig::Configuration_t config;
        config.SetAttrValue("APP_NAME", "msguri");
        for (const auto& [k, v] : keys) config.SetAttrValue(k.c_str(), v.c_str());
        return Messenger(config, Messenger::Options().RegisterWithCb(false).SetBasePath("/app"));
    }
    static int Port(const Messenger& m) { return m.GetBaseAddress().GetPortNumber(); }

    KaNuvServerTest::ConfigKeys keys_;
};

TEST_F(MsgURIHandlerTest, RoutesByTheLongestKeyOfTheNormalisedPath) {
    TestMsgHandler app("");
    TestMsgHandler rpc("rpc");
    app.onProcess = ReplyWithUri;
    rpc.onProcess = ReplyWithUri;
    Messenger m = Make();
    m.Register(&app, false, Messenger::Options::NONE);
    m.Register(&rpc, false, Messenger::Options::NONE);
    const int port = Port(m);

    Answer a = Send(port, "/app/rpcx/");
    EXPECT_EQ(200, a.status);
    EXPECT_EQ("/rpcx/", a.body);
    EXPECT_EQ(1, app.processes);

    a = Send(port, "/app/rpc/x?q=1");
    EXPECT_EQ(200, a.status);
    EXPECT_EQ("/x?q=1", a.body);
    EXPECT_EQ(1, rpc.processes);

    a = Send(port, "/app/rpc/../x");
    EXPECT_EQ("/x", a.body);
    EXPECT_EQ(2, app.processes);
    EXPECT_EQ(1, rpc.processes);

    a = Send(port, "/app/rpc/../admin/x");
    EXPECT_EQ("/admin/x", a.body);
    EXPECT_EQ(3, app.processes);

    // Escapes are decoded for the look-up and written again for the handler.
    a = Send(port, "/app/%72pc/a%20b");
    EXPECT_EQ("/a%20b", a.body);
    EXPECT_EQ(2, rpc.processes);

    // The key without its last "/": the handler sees "/".
    a = Send(port, "/app/rpc");
    EXPECT_EQ("/", a.body);
}

TEST_F(MsgURIHandlerTest, NoHandlerGives404WithoutBodyOnAConnectionThatStaysUsable) {
    TestMsgHandler rpc("rpc");
    rpc.onProcess = ReplyWithUri;
    Messenger m = Make();
    m.Register(&rpc, false, Messenger::Options::NONE);
    KaNuvServerTest::RawClient client(Port(m));
    ASSERT_TRUE(client.Send(Request("/APP/RPC/", "some body")));
    Answer a = ReadAnswer(client);
    EXPECT_EQ(404, a.status);
    EXPECT_EQ("0", KaNuvMsgTest::Field(a.head, "content-length"));
    EXPECT_EQ("", KaNuvMsgTest::Field(a.head, "connection"));
    ASSERT_TRUE(client.Send(Request("/app/rpc/y")));
    a = ReadAnswer(client);
    EXPECT_EQ(200, a.status);
    EXPECT_EQ("/y", a.body);
    EXPECT_EQ(1, rpc.processes);
}

TEST_F(MsgURIHandlerTest, AHandlerThatWritesNothingGives200WithLengthZero) {
    TestMsgHandler h("quiet");
    Messenger m = Make();
    m.Register(&h, false, Messenger::Options::NONE);
    Answer a = Send(Port(m), "/app/quiet/", "ignored");
    EXPECT_EQ(200, a.status);
    EXPECT_EQ("0", KaNuvMsgTest::Field(a.head, "content-length"));
    EXPECT_EQ(1, h.processes);
}

TEST_F(MsgURIHandlerTest, UnauthenticatedRequestsAreRefused403WithoutChallenge) {
    TestMsgHandler all("all");
    TestMsgHandler required("required", false, true, true);
    TestMsgHandler remote("remote");
    TestMsgHandler none("none");
    Messenger m = Make();
    m.Register(&all, false, Messenger::Options::ALL);
    m.Register(&required, false, Messenger::Options::NONE);
    m.Register(&remote, false, Messenger::Options::REMOTE);
    m.Register(&none, false, Messenger::Options::NONE);
    const int port = Port(m);
    for (const char* path : {"/app/all/", "/app/required/x"}) {
        SCOPED_TRACE(path);
        Answer a = Send(port, path, "body");
        EXPECT_EQ(403, a.status);
        EXPECT_EQ("0", KaNuvMsgTest::Field(a.head, "content-length"));
        EXPECT_EQ("", KaNuvMsgTest::Field(a.head, "www-authenticate"));
    }
    EXPECT_EQ(0, all.processes + required.processes);
    // Only the handler's own delivery pairs, no call at all for a refused message.
    EXPECT_EQ(1, all.attaches);
    // From the local host, mode REMOTE lets an unauthenticated message through.
    EXPECT_EQ(200, Send(port, "/app/remote/").status);
    EXPECT_EQ(200, Send(port, "/app/none/").status);
    EXPECT_EQ(1, remote.processes);
    EXPECT_EQ(1, none.processes);
}

TEST_F(MsgURIHandlerTest, AMemoryBasedHandlerGetsTheWholeBodyOnceAcrossReadTimeOuts) {
    TestMsgHandler h("mem");
    std::string seen;
    h.onProcess = [&](IncomingMsg& msg) { seen = ReadBody(msg); };
    Messenger m = Make({{"DISP_READ_TIMEOUT", "200"}});
    m.Register(&h, false, Messenger::Options::NONE);
    KaNuvServerTest::RawClient client(Port(m));
    const std::string body(3000, 'b');
    const std::string request = Request("/app/mem/", body);
    const size_t cut = request.size() - 1000;
    ASSERT_TRUE(client.Send(request.substr(0, cut)));
    // Longer apart than the read time-out: the request is put back and resumes with what it has.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    ASSERT_TRUE(client.Send(request.substr(cut)));
    Answer a = ReadAnswer(client);
    EXPECT_EQ(200, a.status);
    EXPECT_EQ(1, h.processes);
    EXPECT_EQ(body, seen);
}

TEST_F(MsgURIHandlerTest, AStreamingHandlerReadsTheBodyItself) {
    TestMsgHandler h("stream", true, false);
    std::string seen;
    h.onProcess = [&](IncomingMsg& msg) {
        seen = ReadBody(msg);
        KaNuvMsg::OutgoingReply reply = msg.CreateReply(KaNuvMsg::OutputMsg::Options());
        reply.Write(seen.data(), static_cast<int>(seen.size()));
    };
    Messenger m = Make();
    m.Register(&h, false, Messenger::Options::NONE);
    const std::string body = KaNuvTest::Pattern(200000);
    Answer a = Send(Port(m), "/app/stream/", body);
    EXPECT_EQ(200, a.status);
    EXPECT_TRUE(a.complete);
    // Compared as truth values: a difference would print two megabytes of bytes.
    EXPECT_TRUE(body == seen) << seen.size();
    EXPECT_TRUE(body == a.body) << a.body.size();
}

TEST_F(MsgURIHandlerTest, ABodyAboveTheBoundIsAnswered413AndClosed) {
    TestMsgHandler h("mem");
    Messenger m = Make();
    m.Register(&h, false, Messenger::Options::NONE);
    KaNuvServerTest::RawClient client(Port(m));
    const long long length = 300LL * 1024 * 1024;
    ASSERT_TRUE(client.Send("GET /app/mem/ HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(length) +
                            "\r\n\r\n"));
    Answer a = ReadAnswer(client);
    EXPECT_EQ(413, a.status);
    bool closed = false;
    client.ReadAll(&closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(0, h.processes);
    EXPECT_EQ(1, h.attaches);
}

TEST_F(MsgURIHandlerTest, AFailingHandlerGets500NeverA200) {
    TestMsgHandler h("fail");
    h.onProcess = [](IncomingMsg&) { throw KaPaxIo::IOException_t("handler failed"); };
    TestMsgHandler attachFails("attach");
    Messenger m = Make();
    m.Register(&h, false, Messenger::Options::NONE);
    m.Register(&attachFails, false, Messenger::Options::NONE);
    attachFails.onAttach = [] { throw KaPaxIo::IOException_t("attach failed"); };
    for (const char* path : {"/app/fail/", "/app/attach/"}) {
        SCOPED_TRACE(path);
        KaNuvServerTest::RawClient client(Port(m));
        ASSERT_TRUE(client.Send(Request(path, "x")));
        Answer a = ReadAnswer(client);
        EXPECT_EQ(500, a.status);
        EXPECT_EQ("0", KaNuvMsgTest::Field(a.head, "content-length"));
        bool closed = false;
        client.ReadAll(&closed);
        EXPECT_TRUE(closed);
    }
    // Detach follows every Attach, also when Process or Attach throws.
    EXPECT_EQ(2, h.attaches);
    EXPECT_EQ(1, h.detaches);
    EXPECT_EQ(0, attachFails.processes);
    EXPECT_EQ(1, attachFails.detaches);
}

TEST_F(MsgURIHandlerTest, AHandlerStoppedByAReadTimeOutIsAnswered500AndNotRunAgain) {
    TestMsgHandler h("stream", true, false);
    h.onProcess = [](IncomingMsg& msg) { ReadBody(msg); };
    keys_.Set("nuv.http", "SERVER_READ_TIMEOUT", "300");
    Messenger m = Make();
    m.Register(&h, false, Messenger::Options::NONE);
    KaNuvServerTest::RawClient client(Port(m));
    const std::string request = Request("/app/stream/", std::string(100, 's'));
    ASSERT_TRUE(client.Send(request.substr(0, request.size() - 50)));
    Answer a = ReadAnswer(client);
    EXPECT_EQ(500, a.status);
    bool closed = false;
    client.ReadAll(&closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(1, h.processes);
}

// Blocks each Process until the test lets it go; counts the messages inside.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    int inside = 0;
    int maxInside = 0;
    bool open = false;

    void Pass() {
        std::unique_lock<std::mutex> lock(mutex);
        maxInside = std::max(maxInside, ++inside);
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(20), [&] { return open; });
        --inside;
    }
    bool WaitInside(int n, std::chrono::milliseconds d) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, d, [&] { return inside >= n; });
    }
    void Open() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        changed.notify_all();
    }
};

TEST_F(MsgURIHandlerTest, ANotThreadSafeHandlerTakesOneMessageAtATime) {
    Gate gate;
    TestMsgHandler serial("serial");
    serial.onProcess = [&](IncomingMsg& msg) {
        ReadBody(msg);
        gate.Pass();
    };
    Messenger m = Make();
    m.Register(&serial, false, Messenger::Options::NONE);
    const int port = Port(m);
    auto first = std::async(std::launch::async, [&] { return Send(port, "/app/serial/1", "a").status; });
    ASSERT_TRUE(gate.WaitInside(1, std::chrono::seconds(10)));
    auto second = std::async(std::launch::async, [&] { return Send(port, "/app/serial/2", "b").status; });
    EXPECT_FALSE(gate.WaitInside(2, std::chrono::milliseconds(300)));
    gate.Open();
    EXPECT_EQ(200, first.get());
    EXPECT_EQ(200, second.get());
    EXPECT_EQ(1, gate.maxInside);
    EXPECT_EQ(2, serial.processes);
}

TEST_F(MsgURIHandlerTest, AThreadSafeHandlerTakesMessagesSideBySide) {
    Gate gate;
    TestMsgHandler parallel("parallel", true);
    parallel.onProcess = [&](IncomingMsg& msg) {
        ReadBody(msg);
        gate.Pass();
    };
    Messenger m = Make();
    m.Register(&parallel, false, Messenger::Options::NONE);
    const int port = Port(m);
    auto first = std::async(std::launch::async, [&] { return Send(port, "/app/parallel/1", "a").status; });
    auto second = std::async(std::launch::async, [&] { return Send(port, "/app/parallel/2", "b").status; });
    EXPECT_TRUE(gate.WaitInside(2, std::chrono::seconds(10)));
    gate.Open();
    EXPECT_EQ(200, first.get());
    EXPECT_EQ(200, second.get());
    EXPECT_EQ(2, gate.maxInside);
}

TEST_F(MsgURIHandlerTest, DeregisteringAHandlerWhileItRunsWaitsForTheMessageThenDetaches) {
    Gate gate;
    auto h = std::make_unique<TestMsgHandler>("busy");
    std::atomic<int> detachesSeenInside{-1};
    h->onProcess = [&](IncomingMsg& msg) {
        gate.Pass();
        ReplyWithUri(msg);
    };
    Messenger m = Make();
    m.Register(h.get(), false, Messenger::Options::NONE);
    const int port = Port(m);
    auto answer = std::async(std::launch::async, [&] { return Send(port, "/app/busy/x"); });
    ASSERT_TRUE(gate.WaitInside(1, std::chrono::seconds(10)));
    h->onDetach = [&] { detachesSeenInside = gate.inside; };
    auto deregistered = std::async(std::launch::async, [&] { m.Deregister(h.get(), false); });
    EXPECT_TRUE(KaNuvTest::StillBlocked(deregistered));
    // Meanwhile the path has no handler any more.
    EXPECT_EQ(404, Send(port, "/app/busy/y").status);
    gate.Open();
    const Answer a = answer.get();
    deregistered.get();
    EXPECT_EQ(200, a.status);
    EXPECT_EQ("/x", a.body);
    // The registry's Detach came after the message had left the handler, and the handler may go now.
    EXPECT_EQ(0, detachesSeenInside.load());
    EXPECT_EQ(h->attaches.load(), h->detaches.load());
    h.reset();
}

// Deflate data that is corrupt, or that ends before its compressed stream does, is the client's
// fault: it gets 400 with "Connection: close", whether the body is read into memory before the handler
// runs or by the handler itself, and the connection ends.
TEST_F(MsgURIHandlerTest, ADeflatedBodyThatCannotBeInflatedIsAnswered400AndClosed) {
    const std::string body = KaNuvTest::Pattern(20000);
    std::string seen;
    TestMsgHandler memory("memory", true, true);
    TestMsgHandler streamed("streamed", true, false);
    for (TestMsgHandler* h : {&memory, &streamed}) h->onProcess = [&](IncomingMsg& msg) { seen = ReadBody(msg); };
    Messenger m = Make();
    m.Register(&memory, false, Messenger::Options::NONE);
    m.Register(&streamed, false, Messenger::Options::NONE);
    for (const std::string path : {"/app/memory/", "/app/streamed/"}) {
        for (const auto& [name, sent] : KaNuvHttpTest::UndecodableDeflate(body)) {
            SCOPED_TRACE(path + " " + name);
            KaNuvServerTest::RawClient client(Port(m));
            ASSERT_TRUE(client.Send(Request(path, sent, "Content-Encoding: deflate\r\n")));
            const Answer a = ReadAnswer(client);
            EXPECT_EQ(400, a.status) << a.head;
            EXPECT_EQ("close", KaNuvMsgTest::Lower(KaNuvMsgTest::Field(a.head, "connection")));
            bool closed = false;
            client.ReadAll(&closed);
            EXPECT_TRUE(closed);
        }
        seen.clear();
        KaNuvServerTest::RawClient client(Port(m));
        ASSERT_TRUE(client.Send(Request(path, KaNuvHttpTest::DeflateZlib(body), "Content-Encoding: deflate\r\n")));
        EXPECT_EQ(200, ReadAnswer(client).status) << path;
        EXPECT_TRUE(seen == body) << seen.size();
    }
    // The memory-based handler ran for the whole body only.
    EXPECT_EQ(1, memory.processes);
}

// The bodies held in memory share one budget (MEMORY_BODY_BUDGET_MB): a body announced past what is
// left of it is answered 503 with "Retry-After" before any byte of it is read (no "100 Continue"
// invites it) and the connection ends; the bodies taken in are served, and their memory is counted
// off again when they are gone.
TEST_F(MsgURIHandlerTest, BodiesPastTheMemoryBudgetAre503BeforeTheyAreRead) {
    Gate gate;
    TestMsgHandler h("mem", true);
    h.onProcess = [&](IncomingMsg& msg) {
        gate.Pass();
        KaNuvMsg::OutgoingReply reply = msg.CreateReply(KaNuvMsg::OutputMsg::Options());
        char buffer[4096];
        for (int n; (n = msg.Read(buffer, sizeof buffer)) >= 0;) reply.Write(buffer, n);
        reply.Close();
    };
    Messenger m = Make({{"MEMORY_BODY_BUDGET_MB", "1"}});
    m.Register(&h, false, Messenger::Options::NONE);
    const long long before = KaNuvHttp::MemoryBody::TotalHeld();
    const std::string body = KaNuvTest::Pattern(400 * 1024);
    // Two bodies fit and wait in the handler.
    std::vector<std::future<Answer>> held;
    for (int i = 0; i < 2; ++i)
        held.push_back(std::async(std::launch::async, [&] { return Send(Port(m), "/app/mem/", body); }));
    ASSERT_TRUE(gate.WaitInside(2, std::chrono::seconds(20)));
    EXPECT_GE(KaNuvHttp::MemoryBody::TotalHeld() - before, 2 * static_cast<long long>(body.size()));
    // Held once each: no whole copy of either is made on the way in.
    EXPECT_LT(KaNuvHttp::MemoryBody::TotalHeld() - before,
              2 * static_cast<long long>(body.size() + KaNuvHttp::MemoryBody::PieceBytes));
    // A third does not: only its head is sent.
    KaNuvServerTest::RawClient refused(Port(m));
    ASSERT_TRUE(refused.Send("POST /app/mem/ HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n"));
    const Answer a = ReadAnswer(refused);
    EXPECT_EQ(503, a.status) << a.head;
    EXPECT_EQ("5", KaNuvMsgTest::Field(a.head, "retry-after"));
    EXPECT_EQ("close", KaNuvMsgTest::Lower(KaNuvMsgTest::Field(a.head, "connection")));
    bool closed = false;
    refused.ReadAll(&closed);
    EXPECT_TRUE(closed);
    gate.Open();
    for (auto& f : held) {
        const Answer served = f.get();
        EXPECT_EQ(200, served.status);
        EXPECT_TRUE(served.body == body) << served.body.size();
    }
    EXPECT_TRUE(KaNuvTest::WaitFor([&] { return KaNuvHttp::MemoryBody::TotalHeld() == before; }, 10000))
        << KaNuvHttp::MemoryBody::TotalHeld() - before;
    const Answer again = Send(Port(m), "/app/mem/", body);
    EXPECT_EQ(200, again.status);
    EXPECT_EQ(3, h.processes);
}

// A body announced whole (or chunked) of which only the first bytes come.
struct StalledBody {
    const char* name;
    const char* head;
};

const StalledBody StalledBodies[] = {
    {"fixed length", "POST /app/stream/ HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100000\r\n\r\nabc"},
    {"chunked", "POST /app/stream/ HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n186a0\r\nabc"},
};

// Counts the handler calls that have begun and those that have not returned yet.
struct Calls {
    std::atomic<int> begun{0};
    std::atomic<int> running{0};
    std::atomic<int> readsFailed{0};
};

// Reads its body itself, as an RPC server's parser does, and answers what came.
void ReadStreamed(IncomingMsg& msg, Calls& calls) {
    ++calls.begun;
    ++calls.running;
    try {
        const std::string body = ReadBody(msg);
        KaNuvMsg::OutgoingReply reply = msg.CreateReply(KaNuvMsg::OutputMsg::Options());
        reply.Write(body.data(), static_cast<int>(body.size()));
        reply.Close();
    } catch (...) {
        ++calls.readsFailed;
        --calls.running;
        throw;
    }
    --calls.running;
}

// The handler's own read of a streamed body waits for the client at most the request time-out,
// whatever longer time-out its thread runs under (SERVER_READ_TIMEOUT, five minutes when unset):
// then the read fails, the connection ends and the thread is free. Fixed-length and chunked alike.
TEST_F(MsgURIHandlerTest, AStalledStreamedBodyEndsTheHandlersReadAtTheRequestTimeOut) {
    constexpr int RequestTimeoutSeconds = 2;
    Calls calls;
    TestMsgHandler h("stream", true, false);
    h.onProcess = [&](IncomingMsg& msg) { ReadStreamed(msg, calls); };
    Messenger m = Make({{"REQUEST_TIMEOUT", std::to_string(RequestTimeoutSeconds)}});
    m.Register(&h, false, Messenger::Options::NONE);
    std::vector<std::unique_ptr<KaNuvServerTest::RawClient>> clients;
    for (const StalledBody& b : StalledBodies) {
        clients.push_back(std::make_unique<KaNuvServerTest::RawClient>(Port(m), 30000));
        ASSERT_TRUE(clients.back()->Send(b.head)) << b.name;
    }
    const int count = static_cast<int>(clients.size());
    ASSERT_TRUE(KaNuvTest::WaitFor([&] { return calls.begun.load() == count; }, 10000)) << calls.begun.load();
    // The time-out plus a margin for a busy machine; far below the five minutes.
    const auto ends = KaNuvTest::EndTimes(
        clients, std::chrono::steady_clock::now() + std::chrono::seconds(RequestTimeoutSeconds + 4));
    for (size_t i = 0; i < clients.size(); ++i)
        EXPECT_TRUE(ends[i].has_value()) << StalledBodies[i].name << ": the connection was not ended";
    EXPECT_TRUE(KaNuvTest::WaitFor([&] { return calls.running.load() == 0; }, 10000))
        << calls.running.load() << " handler calls still read";
    EXPECT_EQ(count, calls.readsFailed.load());
    // Whatever failed above, the clients leave and with them the calls.
    for (auto& c : clients) ::shutdown(c->Fd(), SHUT_RDWR);
}

// A handler taken away (as a program that stops takes its RPC server away) ends the reads its calls
// have under way for clients that stopped sending: Deregister returns at once, after every call has
// left the handler, instead of after the request time-out.
TEST_F(MsgURIHandlerTest, DeregisteringAHandlerEndsItsCallsThatWaitForStalledBodies) {
    Calls calls;
    auto h = std::make_unique<TestMsgHandler>("stream", true, false);
    h->onProcess = [&](IncomingMsg& msg) { ReadStreamed(msg, calls); };
    std::atomic<int> runningAtDetach{-1};
    h->onDetach = [&] { runningAtDetach = calls.running.load(); };
    Messenger m = Make({{"REQUEST_TIMEOUT", "120"}});
    m.Register(h.get(), false, Messenger::Options::NONE);
    std::vector<std::unique_ptr<KaNuvServerTest::RawClient>> clients;
    for (int i = 0; i < 3; ++i)
        for (const StalledBody& b : StalledBodies) {
            clients.push_back(std::make_unique<KaNuvServerTest::RawClient>(Port(m), 30000));
            ASSERT_TRUE(clients.back()->Send(b.head)) << b.name;
        }
    const int count = static_cast<int>(clients.size());
    ASSERT_TRUE(KaNuvTest::WaitFor([&] { return calls.begun.load() == count; }, 10000)) << calls.begun.load();
    const auto start = std::chrono::steady_clock::now();
    auto deregistered = std::async(std::launch::async, [&] { m.Deregister(h.get(), false); });
    // Far below the two minutes of the request time-out, with room for a loaded machine.
    const bool ended = deregistered.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "Deregister waits for the stalled clients";
    // Bounded all the same: the clients leave, and with them the calls.
    if (!ended)
        for (auto& c : clients) ::shutdown(c->Fd(), SHUT_RDWR);
    deregistered.get();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(0, calls.running.load());
    EXPECT_EQ(0, runningAtDetach.load());
    EXPECT_EQ(h->attaches.load(), h->detaches.load());
    h.reset();
}

// Bodies that stop coming hold no turn of a handler that takes one message at a time, memory-based
// or streamed (a streamed one reads the body from memory then): fresh messages are answered right
// away meanwhile (each stalled body would otherwise hold the turn for a read time-out, one after the
// other, or for the request time-out when streamed), and the stalled connections end together at
// the request time-out instead of one after the other.
TEST_F(MsgURIHandlerTest, StalledBodiesNeverHoldASerialHandlersTurn) {
    constexpr int RequestTimeoutSeconds = 3;
    constexpr int Stalled = 8;
    const long long baseline = KaNuvHttp::MemoryBody::TotalHeld();
    for (const bool memoryBased : {true, false}) {
        SCOPED_TRACE(memoryBased ? "memory-based" : "streamed");
        // The bodies of the round before have gone with their connections.
        EXPECT_TRUE(KaNuvTest::WaitFor([&] { return KaNuvHttp::MemoryBody::TotalHeld() <= baseline; }, 10000));
        TestMsgHandler serial("serial", false, memoryBased);
        serial.onProcess = [](IncomingMsg& msg) {
            const std::string body = ReadBody(msg);
            KaNuvMsg::OutgoingReply reply = msg.CreateReply(KaNuvMsg::OutputMsg::Options());
            reply.Write(body.data(), static_cast<int>(body.size()));
            reply.Close();
        };
        Messenger m = Make({{"REQUEST_TIMEOUT", std::to_string(RequestTimeoutSeconds)}});
        m.Register(&serial, false, Messenger::Options::NONE);
        const long long before = KaNuvHttp::MemoryBody::TotalHeld();
        std::vector<std::unique_ptr<KaNuvServerTest::RawClient>> stalled;
        for (int i = 0; i < Stalled; ++i) {
            stalled.push_back(std::make_unique<KaNuvServerTest::RawClient>(Port(m), 30000));
            ASSERT_TRUE(stalled.back()->Send(
                "POST /app/serial/ HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100000\r\n\r\nabc"));
        }
        // Every stalled body has begun to come in (its first piece, for the bytes that came, is
        // counted), or, were a streamed one not gathered, the first is in the handler.
        const long long firstPieces = Stalled * static_cast<long long>(KaNuvHttp::MemoryBody::FirstPieceBytes);
        ASSERT_TRUE(KaNuvTest::WaitFor(
            [&] { return KaNuvHttp::MemoryBody::TotalHeld() - before >= firstPieces || serial.processes > 0; }, 10000));
        for (int i = 0; i < 4; ++i) {
            const auto start = std::chrono::steady_clock::now();
            const Answer a = Send(Port(m), "/app/serial/", "fresh" + std::to_string(i));
            EXPECT_EQ(200, a.status) << i;
            EXPECT_EQ("fresh" + std::to_string(i), a.body);
            // The read time-out of a stalled body is a second: a fresh message behind a few of them
            // would wait several.
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500))
                << "fresh message " << i;
        }
        const auto ends = KaNuvTest::EndTimes(
            stalled, std::chrono::steady_clock::now() + std::chrono::seconds(RequestTimeoutSeconds + 6));
        for (int i = 0; i < Stalled; ++i) EXPECT_TRUE(ends[i].has_value()) << "stalled " << i << " was not ended";
        EXPECT_LT(KaNuvTest::EndSpread(ends), std::chrono::milliseconds(1500))
            << "the stalled connections ended one after the other";
        EXPECT_EQ(4, serial.processes);
        for (auto& c : stalled) ::shutdown(c->Fd(), SHUT_RDWR);
    }
}

TEST_F(MsgURIHandlerTest, TheDefaultHandlersFlags) {
    KaNuvMsg::MsgURIHandler handler(nullptr);
    EXPECT_STREQ("/", handler.GetURI());
    EXPECT_TRUE(handler.GetThreadAwareFlag());
    EXPECT_FALSE(handler.GetMemoryBasedFlag());
    EXPECT_EQ(1000, handler.GetReadTimeout());
    handler.SetReadTimeout(250);
    EXPECT_EQ(250, handler.GetReadTimeout());
}

}  // namespace
