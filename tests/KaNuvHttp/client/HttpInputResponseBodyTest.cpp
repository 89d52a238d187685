// The body side of the client's response on loopback: what closing an unread body costs, what a
// body kept in memory refuses before reading it, and what a broken chunked body tells its reader.
#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <ostream>
#include <string>
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvHttp/HttpException.h"
#include "KaNuvHttp/client/HttpInputResponseImpl.h"
#include "KaNuvHttp/support/ClientTestSupport.h"
#include "KaNuvHttp/support/HttpTestPeer.h"
#include "KaPaxIo/IOException_t.h"
#include "support/CaseName.h"
#include "support/MessageNumber.h"

using KaNuvHttp::HttpClient;
using KaNuvHttp::HttpInputResponse;
using KaNuvHttp::HttpInputResponseImpl;
using KaNuvHttp::HttpMethod;
using KaNuvHttp::HttpOutputRequest;
using KaNuvHttpTest::HttpTestPeer;
using KaPaxNet::Socket_t;

namespace {

using Clock = std::chrono::steady_clock;

long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Whether `list` holds a message numbered `number`.
bool Holds(const KaPaxMsg::Exception_t& e, int number) {
    const KaPaxMsg::MessageList_t& list = e.GetMessageList();
    for (int i = 0; i < list.GetCount(); ++i)
        if (list.Get(i).GetNumber() == number) return true;
    return false;
}

// How long a script of the peer goes on sending at most, so that no test outlives a client that
// never stops reading.
constexpr int PeerSendsForMs = 20000;

// What the body of the first answer is made of after its head; the second answer is a plain "ok".
enum class Rest { EndlessChunked, TrickledFixed, LargeFixed, SmallFixed, SmallChunked };

struct CloseCase {
    const char* name;
    Rest rest;
    // The connection serves the second request.
    bool kept;
};

void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

const CloseCase CloseCases[] = {
    {"EndlessChunked", Rest::EndlessChunked, false}, {"TrickledFixed", Rest::TrickledFixed, false},
    {"LargeFixed", Rest::LargeFixed, false},         {"SmallFixed", Rest::SmallFixed, true},
    {"SmallChunked", Rest::SmallChunked, true},
};

// Sends the first answer's body as `rest` says, until it ends or PeerSendsForMs have passed.
void SendRest(Socket_t& s, Rest rest) {
    const Clock::time_point start = Clock::now();
    const std::string piece(4096, 'x');
    switch (rest) {
        case Rest::EndlessChunked:
            HttpTestPeer::Send(s, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
            while (MsSince(start) < PeerSendsForMs) HttpTestPeer::Send(s, "1000\r\n" + piece + "\r\n");
            return;
        case Rest::TrickledFixed:
            HttpTestPeer::Send(s, "HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n" + piece);
            while (MsSince(start) < PeerSendsForMs) {
                HttpTestPeer::Send(s, "x");
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            return;
        case Rest::LargeFixed: {
            const int bytes = HttpInputResponseImpl::MaxReadAwayBytes * 4;
            HttpTestPeer::Send(s, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bytes) + "\r\n\r\n");
            for (int sent = 0; sent < bytes && MsSince(start) < PeerSendsForMs; sent += static_cast<int>(piece.size()))
                HttpTestPeer::Send(s, piece);
            return;
        }
        case Rest::SmallFixed: HttpTestPeer::Send(s, HttpTestPeer::Ok(std::string(40000, 'y'))); return;
        case Rest::SmallChunked:
            HttpTestPeer::Send(s, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
            for (int i = 0; i < 10; ++i) HttpTestPeer::Send(s, "1000\r\n" + piece + "\r\n");
            HttpTestPeer::Send(s, "0\r\n\r\n");
            return;
    }
}

class HttpInputResponseBodyTest : public KaNuvHttpTest::ClientFixture {};

class ClosingAnUnreadBody : public HttpInputResponseBodyTest, public ::testing::WithParamInterface<CloseCase> {};

INSTANTIATE_TEST_SUITE_P(Rests, ClosingAnUnreadBody, ::testing::ValuesIn(CloseCases),
                         [](const ::testing::TestParamInfo<CloseCase>& info) {
                             return KaNuvTest::CaseName(info.index, info.param.name);
                         });

// A response closed unread reads its rest away within a bound of bytes and time and keeps its
// connection only when the rest ended within it.
TEST_P(ClosingAnUnreadBody, ReadsTheRestAwayWithinItsBoundsOrClosesTheConnection) {
    const CloseCase& c = GetParam();
    std::atomic<int> answers{0};
    HttpTestPeer peer([&c, &answers](Socket_t& s, int) {
        while (!HttpTestPeer::ReadHead(s).empty()) {
            if (answers++ == 0)
                SendRest(s, c.rest);
            else
                HttpTestPeer::Send(s, HttpTestPeer::Ok("ok"));
        }
    });
    HttpClient client = MakeClient();
    HttpOutputRequest request = client.CreateRequest(HttpMethod::GET, KaPaxNet::URI_t(peer.Url("/a").c_str()));
    HttpInputResponse response = request.ReceiveResponse();
    char first[100];
    ASSERT_GT(response.Read(first, sizeof first), 0);
    const Clock::time_point start = Clock::now();
    response.Close();
    const long long closedInMs = MsSince(start);
    // The read-away's time and some, far below the PeerSendsForMs of a read that went on.
    EXPECT_LT(closedInMs, HttpInputResponseImpl::ReadAwayMs + 4000);
    const std::string second = Get(client, peer.Url("/b"));
    EXPECT_EQ(second.substr(0, 10), "ok");
    EXPECT_EQ(peer.Connections(), c.kept ? 1 : 2);
}

// A memory-based request whose answer announces more than a body kept in memory may hold: refused
// at once, naming the limit, while the server has sent only the first bytes and waits.
TEST_F(HttpInputResponseBodyTest, AnAnnouncedLengthPastTheMemoryCapIsRefusedBeforeReading) {
    std::atomic<bool> done{false};
    HttpTestPeer peer([&done](Socket_t& s, int) {
        if (HttpTestPeer::ReadHead(s).empty()) return;
        HttpTestPeer::Send(s, "HTTP/1.1 200 OK\r\nContent-Length: 314572800\r\n\r\n" + std::string(65536, 'z'));
        KaNuvHttpTest::WaitFor([&done] { return done.load(); }, PeerSendsForMs);
    });
    HttpClient client = MakeClient();
    HttpOutputRequest request =
        client.CreateRequest(HttpMethod::GET, KaPaxNet::URI_t(peer.Url("/big").c_str()), false, true);
    const Clock::time_point start = Clock::now();
    try {
        request.Close();
        request.ReceiveResponse();
        ADD_FAILURE() << "the answer was taken";
    } catch (const KaPaxMsg::Exception_t& e) {
        // Read into memory by the request: inside its message 425, as text.
        const std::string text = e.GetMessageList().Format().Std();
        EXPECT_NE(text.find("its Content-Length of 314572800 bytes is larger than the " +
                            std::to_string(HttpInputResponseImpl::MaxMemoryBodyBytes) + " bytes"),
                  std::string::npos)
            << text;
    }
    // Far below the PeerSendsForMs a read of the body would wait for the peer.
    EXPECT_LT(MsSince(start), 10000);
    done = true;
}

// An answer kept in memory when its request gives up the connection (a refused one: 403) is read
// as far as its kept bytes go; an announced length past the cap is refused before any is read.
TEST_F(HttpInputResponseBodyTest, ARefusedAnswerAnnouncingTooMuchIsKeptEmptyAndFailsWithTheLimit) {
    std::atomic<bool> done{false};
    HttpTestPeer peer([&done](Socket_t& s, int) {
        if (HttpTestPeer::ReadHead(s).empty()) return;
        HttpTestPeer::Send(s, "HTTP/1.1 403 Forbidden\r\nContent-Length: 314572800\r\n\r\n" + std::string(65536, 'z'));
        KaNuvHttpTest::WaitFor([&done] { return done.load(); }, PeerSendsForMs);
    });
    HttpClient client = MakeClient();
    HttpOutputRequest request = client.CreateRequest(HttpMethod::GET, KaPaxNet::URI_t(peer.Url("/no").c_str()));
    const Clock::time_point start = Clock::now();
    HttpInputResponse response;
    try {
        request.ReceiveResponse();
    } catch (const KaPaxMsg::Exception_t&) {
    }
    response = request.ReceiveResponse();
    ASSERT_FALSE(response.IsNull());
    EXPECT_EQ(std::atoi(response.GetStatus().GetCode()), 403);
    char buffer[1024];
    try {
        while (response.Read(buffer, sizeof buffer) >= 0) {
        }
        ADD_FAILURE() << "the body was taken";
    } catch (const KaPaxMsg::Exception_t& e) {
        EXPECT_EQ(KaNuvTest::MessageNumber(e), 1110) << e.GetMessageList().Format().Std();
    }
    // Far below the PeerSendsForMs a read of the body would wait for the peer.
    EXPECT_LT(MsSince(start), 10000);
    done = true;
}

struct BrokenChunkCase {
    const char* name;
    // What follows the head; the peer then either keeps the connection open or closes it.
    const char* body;
    bool closes;
    // The cause that must follow message 60.
    int cause;
};

void PrintTo(const BrokenChunkCase& c, std::ostream* os) { *os << c.name; }

const BrokenChunkCase BrokenChunkCases[] = {
    {"BadSizeWhileOpen", "5\r\nhello\r\nZZ\r\n", false, 1112},
    {"SizeBeyond31Bits", "5\r\nhello\r\n80000000\r\n", false, 1112},
    {"EndInsideSizeLine", "5\r\nhello\r\n1", true, 1113},
    {"EndInsideData", "5\r\nhello\r\n10\r\nabc", true, 31},
    {"NoLineEndAfterData", "5\r\nhelloX", false, 1112},
    {"EndAfterData", "5\r\nhello", true, 32},
    {"BareLfInAnExtension", "5\r\nhello\r\n2;\nxx\r\n", false, 1112},
    // A malformed trailer: the answer behind it is not taken for part of this one, or for the next.
    {"CrCrInTheTrailer", "5\r\nhello\r\n0\r\n\r\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", false, 1112},
    {"CrAndALetterInTheTrailer", "5\r\nhello\r\n0\r\n\rX: 1\r\n\r\n", false, 1112},
    {"ControlByteInATrailerValue", "5\r\nhello\r\n0\r\nX: a\x01z\r\n\r\n", false, 1112},
    {"BareLfInTheTrailer", "5\r\nhello\r\n0\r\nX: 1\n\r\n", false, 1112},
    {"SizeLineTooLong", "5\r\nhello\r\n1;", false, 1114},
};

class ABrokenChunkedBody : public HttpInputResponseBodyTest, public ::testing::WithParamInterface<BrokenChunkCase> {};

INSTANTIATE_TEST_SUITE_P(Breaks, ABrokenChunkedBody, ::testing::ValuesIn(BrokenChunkCases),
                         [](const ::testing::TestParamInfo<BrokenChunkCase>& info) {
                             return KaNuvTest::CaseName(info.index, info.param.name);
                         });

// The reader of a broken chunked body meets message 60 as before, followed by what broke it.
TEST_P(ABrokenChunkedBody, FailsWithMessage60FollowedByItsCause) {
    const BrokenChunkCase& c = GetParam();
    std::atomic<bool> done{false};
    HttpTestPeer peer([&c, &done](Socket_t& s, int) {
        if (HttpTestPeer::ReadHead(s).empty()) return;
        std::string body = c.body;
        // A size line past its bound: extension bytes without end.
        if (c.cause == 1114) body += std::string(8192, 'e');
        HttpTestPeer::Send(s, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + body);
        if (!c.closes) KaNuvHttpTest::WaitFor([&done] { return done.load(); }, PeerSendsForMs);
    });
    HttpClient client = MakeClient();
    HttpOutputRequest request = client.CreateRequest(HttpMethod::GET, KaPaxNet::URI_t(peer.Url("/c").c_str()));
    HttpInputResponse response = request.ReceiveResponse();
    char buffer[256];
    std::string read;
    try {
        for (int n; (n = response.Read(buffer, sizeof buffer)) >= 0;) read.append(buffer, static_cast<size_t>(n));
        ADD_FAILURE() << "the body ended well";
    } catch (const KaPaxIo::EOFException_t& e) {
        EXPECT_EQ(KaNuvTest::MessageNumber(e), 60);
        EXPECT_TRUE(Holds(e, c.cause)) << e.GetMessageList().Format().Std();
    }
    EXPECT_EQ(read.substr(0, 5), "hello");
    done = true;
}

}  // namespace
