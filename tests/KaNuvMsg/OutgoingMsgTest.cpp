// Outgoing messages on the wire toward a plain HTTP peer: the request head ("GET", the message ID,
// properties, "Connection: close"), the body, the reply, and what happens before the first use.
#include <gtest/gtest.h>
#include <chrono>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <vector>
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvHttp/support/HttpTestPeer.h"
#include "KaNuvMsg/IncomingReply.h"
#include "KaNuvMsg/MsgStatus.h"
#include "KaNuvMsg/OutgoingMsg.h"
#include "KaNuvMsg/MsgTestSupport.h"
#include "KaPaxMsg/Exception_t.h"
#include "support/MessageNumber.h"

namespace {

using KaNuvHttpTest::HttpTestPeer;
using KaNuvMsgTest::Field;

// What the peer saw of one request.
struct Seen {
    // Request line and header lines as HttpTestPeer::ReadHead returned them; tests pick single
    // fields out of it with Field, always asking by lower-case name.
    std::string head;
    std::string body;
};

// A peer that records each request and answers it with `reply` and the request's own message ID.
class RecordingPeer {
public:
    // peer_ is declared after reply_, first_ and once_, so it is constructed only once the members
    // that Serve uses exist, and it is destroyed before them.
    explicit RecordingPeer(std::string reply = "reply")
        : reply_(std::move(reply)), peer_([this](KaPaxNet::Socket_t& s, int) { Serve(s); }) {}

    std::string Url(const std::string& path) const { return peer_.Url(path); }
    // Tests compare this with 0 to show that a refused or unused message never reached the peer.
    int Connections() const { return peer_.Connections(); }
    // The first request, once it has come (waits up to 10 s).
    Seen First() {
        // A std::promise hands out its future only once, so First may be called at most once per
        // peer; a second call throws std::future_error.
        auto f = first_.get_future().share();
        // If no request has come within 10 s, the result is an empty Seen. The test's checks on
        // head and body then fail instead of hanging.
        if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return Seen{};
        return f.get();
    }

private:
    // Runs on the peer's connection thread. It reads one request, answers it, and records only the
    // first request.
    void Serve(KaPaxNet::Socket_t& s) {
        Seen seen;
        seen.head = HttpTestPeer::ReadHead(s);
        // An empty head means the connection ended before any request came, so nothing is answered
        // or recorded.
        if (seen.head.empty()) return;
        if (KaNuvMsgTest::Lower(Field(seen.head, "transfer-encoding")) == "chunked") {
            seen.body = HttpTestPeer::ReadChunked(s);
        } else {
            // Without chunked encoding the body is read by Content-Length. For example,
            // "Content-Length: 5" reads exactly the 5 bytes "hello", and a missing length reads
            // nothing.
            const std::string length = Field(seen.head, "content-length");
            seen.body = HttpTestPeer::ReadExactly(s, length.empty() ? 0 : std::stoul(length));
        }
        // The reply echoes the request's NUVMessageID, so the client can match it to the message,
        // and it closes the connection after reply_.
        HttpTestPeer::Send(s, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(reply_.size()) +
                                  "\r\nNUVMessageID: " + Field(seen.head, "nuvmessageid") +
                                  "\r\nConnection: close\r\n\r\n" + reply_);
        // call_once keeps a second request from setting the promise again, which would throw. It
        // runs after Send, so First returns only once the reply has gone out.
        std::call_once(once_, [&] { first_.set_value(seen); });
    }

    std::string reply_;
    std::promise<Seen> first_;
    std::once_flag once_;
    HttpTestPeer peer_;
};

// Read returns a negative count at end of stream. Each non-negative count appends that many bytes,
// so a 0 adds nothing and the loop reads again.
std::string ReadAll(KaPaxIo::InputStream_t in) {
    std::string out;
    char buffer[4096];
    for (int n; (n = in.Read(buffer, sizeof buffer)) >= 0;) out.append(buffer, static_cast<size_t>(n));
    return out;
}

// The message is given a property and a body, then ReceiveReply sends it. The peer's view of the
// request and the reply read back are checked field by field.
TEST(OutgoingMsgTest, GoesOutAsGetWithBodyIdPropertyAndClose) {
    KaNuvServerTest::ConfigKeys keys;
    RecordingPeer peer;
    KaNuvMsg::Messenger messenger = KaNuvMsgTest::SendOnlyMessenger();
    KaNuvMsg::OutgoingMsg msg =
        messenger.CreateMsg(KaPaxNet::URI_t(peer.Url("/app/x?q=1").c_str()), KaNuvMsg::OutputMsg::Options());
    msg.SetProperty("Color", "blue");
    msg.Write("hello", 5);
    KaNuvMsg::IncomingReply reply = msg.ReceiveReply();
    const Seen seen = peer.First();
    // rfind from position 0 matches only at the start, so this checks that the head begins with
    // the request line.
    EXPECT_EQ(seen.head.rfind("GET /app/x?q=1 HTTP/1.1\r\n", 0), 0u) << seen.head;
    const std::string id = Field(seen.head, "nuvmessageid");
    // The ID must be five hex groups of 8, 4, 4, 4 and 12 digits separated by dashes.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-"
                                                "[0-9a-fA-F]{12}")))
        << id;
    EXPECT_EQ(id, msg.GetMessageID().Std());
    EXPECT_EQ(Field(seen.head, "color"), "blue");
    EXPECT_EQ(KaNuvMsgTest::Lower(Field(seen.head, "connection")), "close");
    EXPECT_EQ(seen.body, "hello");
    // The reply's ID comes from the NUVMessageID the peer echoed, so equality shows the ID made
    // the round trip.
    EXPECT_EQ(reply.GetMessageID(), msg.GetMessageID());
    EXPECT_STREQ(reply.GetStatus().GetMsg(), "OK");
    // The status keeps the reason text "OK" from the status line while its type compares equal to
    // Unlisted.
    EXPECT_EQ(reply.GetStatus().operator KaNuvMsg::MsgStatus::Type(), KaNuvMsg::MsgStatus::Unlisted);
    EXPECT_EQ(reply.GetURI().ToString(), msg.GetURI().ToString());
    EXPECT_EQ(ReadAll(reply), "reply");
}

// Line breaks in a value are refused with 911 and a blank in a name with 910. No connection is
// ever made.
TEST(OutgoingMsgTest, PropertyWithLineBreakIsRefusedAndNothingIsSent) {
    KaNuvServerTest::ConfigKeys keys;
    RecordingPeer peer;
    {
        KaNuvMsg::Messenger messenger = KaNuvMsgTest::SendOnlyMessenger();
        KaNuvMsg::OutgoingMsg msg =
            messenger.CreateMsg(KaPaxNet::URI_t(peer.Url("/x").c_str()), KaNuvMsg::OutputMsg::Options());
        // CR LF, a bare LF and a bare CR are each tried in turn.
        for (const char* value : {"a\r\nInjected: 1", "a\nb", "a\rb"}) {
            try {
                msg.SetProperty("Color", value);
                ADD_FAILURE() << "accepted " << value;
            } catch (const KaPaxMsg::IllegalArgumentError_t& e) {
                EXPECT_EQ(KaNuvTest::MessageNumber(e), 911);
            }
        }
        try {
            msg.SetProperty("Bad Name", "v");
            ADD_FAILURE() << "accepted a name with a blank";
        } catch (const KaPaxMsg::IllegalArgumentError_t& e) {
            EXPECT_EQ(KaNuvTest::MessageNumber(e), 910);
        }
    }
    // The inner scope has already destroyed the message and the messenger, so even their release
    // sent nothing.
    EXPECT_EQ(peer.Connections(), 0);
}

// The message ID exists as soon as the message is created, yet a message dropped without any use
// opens no connection.
TEST(OutgoingMsgTest, UnusedMessageSendsNothing) {
    KaNuvServerTest::ConfigKeys keys;
    RecordingPeer peer;
    {
        KaNuvMsg::Messenger messenger = KaNuvMsgTest::SendOnlyMessenger();
        KaNuvMsg::OutgoingMsg msg =
            messenger.CreateMsg(KaPaxNet::URI_t(peer.Url("/x").c_str()), KaNuvMsg::OutputMsg::Options());
        EXPECT_FALSE(msg.GetMessageID().IsEmpty());
    }
    EXPECT_EQ(peer.Connections(), 0);
}

// The messenger outlives the message here. Dropping a message that has a written body still sends
// it, with no ReceiveReply ever called.
TEST(OutgoingMsgTest, ReleasedUnrepliedMessageIsSentAndItsAnswerReadAway) {
    KaNuvServerTest::ConfigKeys keys;
    RecordingPeer peer;
    KaNuvMsg::Messenger messenger = KaNuvMsgTest::SendOnlyMessenger();
    {
        KaNuvMsg::OutgoingMsg msg =
            messenger.CreateMsg(KaPaxNet::URI_t(peer.Url("/fire").c_str()), KaNuvMsg::OutputMsg::Options());
        msg.Write("forget", 6);
    }
    // First waits for the request that the release at the end of the block sent.
    const Seen seen = peer.First();
    EXPECT_EQ(seen.head.rfind("GET /fire HTTP/1.1", 0), 0u) << seen.head;
    EXPECT_EQ(seen.body, "forget");
}

// The peer answers "r", so the read-back reply is told apart from the default. The request goes
// out with an empty body but still carries the message ID.
TEST(OutgoingMsgTest, ReceiveReplyBeforeAnyUseSendsAnEmptyMessage) {
    KaNuvServerTest::ConfigKeys keys;
    RecordingPeer peer("r");
    KaNuvMsg::Messenger messenger = KaNuvMsgTest::SendOnlyMessenger();
    KaNuvMsg::OutgoingMsg msg =
        messenger.CreateMsg(KaPaxNet::URI_t(peer.Url("/empty").c_str()), KaNuvMsg::OutputMsg::Options());
    KaNuvMsg::IncomingReply reply = msg.ReceiveReply();
    EXPECT_EQ(ReadAll(reply), "r");
    const Seen seen = peer.First();
    EXPECT_EQ(seen.head.rfind("GET /empty HTTP/1.1", 0), 0u) << seen.head;
    EXPECT_EQ(seen.body, "");
    EXPECT_EQ(Field(seen.head, "nuvmessageid"), msg.GetMessageID().Std());
}

// GetProperty answers "NUVMessageID" with the message's own ID and an unknown name with an empty
// string. After Close, ReceiveReply still yields a reply with the same ID.
TEST(OutgoingMsgTest, GetPropertyMakesTheRequestAndReadsBack) {
    KaNuvServerTest::ConfigKeys keys;
    RecordingPeer peer;
    KaNuvMsg::Messenger messenger = KaNuvMsgTest::SendOnlyMessenger();
    KaNuvMsg::OutgoingMsg msg =
        messenger.CreateMsg(KaPaxNet::URI_t(peer.Url("/p").c_str()), KaNuvMsg::OutputMsg::Options());
    EXPECT_EQ(msg.GetProperty("NUVMessageID"), msg.GetMessageID());
    EXPECT_EQ(msg.GetProperty("Absent"), KaPaxStr::String_t(""));
    msg.Close();
    KaNuvMsg::IncomingReply reply = msg.ReceiveReply();
    EXPECT_EQ(reply.GetMessageID(), msg.GetMessageID());
}

// A default-constructed handle refuses use with IllegalStateError_t, and the text names its class:
// "OutgoingMsg" here and "Messenger" below.
TEST(OutgoingMsgTest, EmptyHandlesThrowWithTheirClassName) {
    KaNuvMsg::OutgoingMsg msg;
    try {
        msg.ReceiveReply();
        ADD_FAILURE();
    } catch (const KaPaxMsg::IllegalStateError_t& e) {
        EXPECT_NE(std::string(e.what()).find("OutgoingMsg"), std::string::npos) << e.what();
    }
    KaNuvMsg::Messenger messenger;
    try {
        messenger.Close();
        ADD_FAILURE();
    } catch (const KaPaxMsg::IllegalStateError_t& e) {
        EXPECT_NE(std::string(e.what()).find("Messenger"), std::string::npos) << e.what();
    }
}

}  // namespace

namespace {

TEST(OutgoingMsgTest, NameResolutionInformationIsEnteredOnlyWithBothTexts) {
    KaNuvServerTest::ConfigKeys keys;
    RecordingPeer peer;
    KaNuvMsg::Messenger messenger = KaNuvMsgTest::SendOnlyMessenger();
    // Only the port is taken from the peer's URL, so the made-up ".invalid" host names below still
    // reach the same listener.
    const std::string port = std::to_string(KaPaxNet::URI_t(peer.Url("/").c_str()).GetPortNumber());
    // Only the host name: nothing is entered, and the name resolves nowhere.
    KaNuvMsg::OutgoingMsg half = messenger.CreateMsg(
        KaPaxNet::URI_t(("http://msgb-half.invalid:" + port + "/x").c_str()),
        KaNuvMsg::OutputMsg::Options().SetNameResolutionInfo(KaPaxArray::CharArray_t(""), "msgb-half.invalid"));
    // Given only a host name and an empty address, nothing is entered, and the first Write fails
    // because the name resolves nowhere.
    EXPECT_ANY_THROW(half.Write("x", 1));
    KaNuvMsg::OutgoingMsg both =
        messenger.CreateMsg(KaPaxNet::URI_t(("http://msgb-both.invalid:" + port + "/y").c_str()),
                            KaNuvMsg::OutputMsg::Options().SetNameResolutionInfo("127.0.0.1", "msgb-both.invalid"));
    both.Write("y", 1);
    KaNuvMsg::IncomingReply reply = both.ReceiveReply();
    EXPECT_EQ(ReadAll(reply), "reply");
    EXPECT_EQ(peer.First().body, "y");
    // Removes the entry that this test made, so later tests do not find "msgb-both.invalid"
    // already resolved.
    KaNuvHttp::HttpClient::DeleteFromIPCache("msgb-both.invalid");
}

}  // namespace

namespace {

// Sends "msgb-resolved.invalid" to the loopback address; passes every other host on.
KaNuvMsg::Messenger::ResolverRetValue ToLoopback(KaPaxNet::URI_t& uri) {
    // Any other host is left as it is and reported NotResolved.
    if (uri.GetHost() != "msgb-resolved.invalid") return KaNuvHttp::NotResolved;
    uri = uri.WithAuthority("127.0.0.1", uri.GetPort().View());
    return KaNuvHttp::Resolved;
}

// The resolver is registered before the message is created. The ".invalid" target is rewritten to
// the loopback peer, and its body arrives there.
TEST(OutgoingMsgTest, ResolverAddedThroughTheMessengerRewritesTheTarget) {
    KaNuvServerTest::ConfigKeys keys;
    RecordingPeer peer;
    KaNuvMsg::Messenger messenger = KaNuvMsgTest::SendOnlyMessenger();
    messenger.AddResolver(ToLoopback);
    const std::string port = std::to_string(KaPaxNet::URI_t(peer.Url("/").c_str()).GetPortNumber());
    KaNuvMsg::OutgoingMsg msg = messenger.CreateMsg(
        KaPaxNet::URI_t(("http://msgb-resolved.invalid:" + port + "/r").c_str()), KaNuvMsg::OutputMsg::Options());
    msg.Write("z", 1);
    KaNuvMsg::IncomingReply reply = msg.ReceiveReply();
    EXPECT_EQ(ReadAll(reply), "reply");
    EXPECT_EQ(peer.First().body, "z");
}

}  // namespace
