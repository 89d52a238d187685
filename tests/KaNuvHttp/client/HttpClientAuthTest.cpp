#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>
#include "KaNuvHttp/AuthorizationExceptionAfterConnectionShutdownAndDelete.h"
#include "KaNuvHttp/DefaultClientCredentials.h"
#include "KaNuvHttp/Encode.h"
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvHttp/client/HttpClientImpl.h"
#include "KaNuvHttp/support/ClientTestSupport.h"
#include "KaNuvHttp/support/HttpTestPeer.h"
#include "support/CpuTime.h"
#include "support/MessageNumber.h"

using KaNuvHttp::DefaultClientCredentials;
using KaNuvHttp::HttpClient;
using KaNuvHttp::HttpCredentials;
using KaNuvHttp::HttpInputResponse;
using KaNuvHttp::HttpMethod;
using KaNuvHttp::HttpOutputRequest;
using KaNuvHttpTest::HttpTestPeer;
using KaPaxNet::Socket_t;

namespace {

std::string Md5(const std::string& text) { return KaNuvHttp::Encode::MD5Encode(text.c_str()).ToStdString(); }

// The parameters of a Digest value in the order written, quotes removed.
std::vector<std::pair<std::string, std::string>> DigestParts(const std::string& value) {
    std::vector<std::pair<std::string, std::string>> parts;
    if (value.rfind("Digest ", 0) != 0) return parts;
    size_t at = 7;
    while (at < value.size()) {
        const size_t equals = value.find('=', at);
        if (equals == std::string::npos) break;
        std::string name = value.substr(at, equals - at);
        std::string text;
        size_t end;
        if (value[equals + 1] == '"') {
            end = value.find('"', equals + 2);
            text = value.substr(equals + 2, end - equals - 2);
            ++end;
        } else {
            end = value.find(',', equals);
            if (end == std::string::npos) end = value.size();
            text = value.substr(equals + 1, end - equals - 1);
        }
        parts.emplace_back(name, text);
        at = end;
        while (at < value.size() && (value[at] == ',' || value[at] == ' ')) ++at;
    }
    return parts;
}

std::string Part(const std::vector<std::pair<std::string, std::string>>& parts, const std::string& name) {
    for (const auto& [key, value] : parts)
        if (key == name) return value;
    return std::string();
}

std::string Challenge(const std::string& value) {
    return "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: " + value + "\r\nContent-Length: 0\r\n\r\n";
}

// What a server of another maker checks: the response digest of an "auth" answer.
bool DigestVerifies(const std::string& value, const std::string& method, const std::string& user,
                    const std::string& realm, const std::string& password) {
    const auto parts = DigestParts(value);
    const std::string ha1 = Md5(user + ":" + realm + ":" + password);
    const std::string ha2 = Md5(method + ":" + Part(parts, "uri"));
    return Part(parts, "response") == Md5(ha1 + ":" + Part(parts, "nonce") + ":" + Part(parts, "nc") + ":" +
                                          Part(parts, "cnonce") + ":" + Part(parts, "qop") + ":" + ha2);
}

class HttpClientAuthTest : public KaNuvHttpTest::ClientFixture {
protected:
    void Provide(const char* realm, HttpCredentials::E schemes, const char* password = "secret") {
        credentials.SetUserCredentials(
            "alice", realm, schemes,
            credentials.CreateCredentials(
                schemes == HttpCredentials::Basic ? HttpCredentials::Basic : HttpCredentials::Digest, "alice", password,
                realm));
    }
    HttpClient MakeAuthClient(bool withProvider = true, bool nuvServer = false) {
        HttpClient client = MakeClient(nuvServer);
        if (withProvider) client.SetClientCredentialsProvider(&credentials, 0);
        return client;
    }
    // Records every head and answers with `answer`.
    HttpTestPeer::Script Recording(std::function<std::string(const std::string&)> answer) {
        return [this, answer](Socket_t& s, int) {
            for (std::string head; !(head = HttpTestPeer::ReadHead(s)).empty();) {
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    heads.push_back(head);
                }
                HttpTestPeer::Send(s, answer(head));
            }
        };
    }
    std::vector<std::string> Heads() {
        std::lock_guard<std::mutex> lock(mutex);
        return heads;
    }
    // The first message of the refusal the request's answer ends with, inside message 423.
    std::string Refusal(const HttpClient& client, const std::string& url) {
        HttpOutputRequest request = client.CreateRequest(HttpMethod::GET, KaPaxNet::URI_t(url.c_str()));
        try {
            request.ReceiveResponse();
        } catch (const KaNuvHttp::AuthorizationExceptionAfterConnectionShutdownAndDelete& e) {
            EXPECT_EQ(KaNuvTest::MessageNumber(e), 423);
            EXPECT_EQ(std::atoi(request.ReceiveResponse().GetStatus().GetCode()), 401);
            return e.GetMessageList().Format().Std();
        }
        return "no refusal";
    }

    DefaultClientCredentials credentials;
    std::mutex mutex;
    std::vector<std::string> heads;
};

TEST_F(HttpClientAuthTest, DigestAnswerCarriesItsPartsInOrderAndTheCacheAnswersTheDirectoryAtOnce) {
    Provide("lab", HttpCredentials::Digest);
    HttpTestPeer peer(Recording([](const std::string& head) {
        if (HttpTestPeer::Field(head, "authorization").empty())
            return Challenge("Digest realm=\"lab\", nonce=\"n0nce\", opaque=\"0paque\", qop=\"auth,auth-int\"");
        return HttpTestPeer::Ok("in");
    }));
    HttpClient client = MakeAuthClient();
    EXPECT_EQ(Get(client, peer.Url("/dir/a?x=1")), "in");
    EXPECT_EQ(Get(client, peer.Url("/dir/b")), "in");
    const std::vector<std::string> seen = Heads();
    ASSERT_EQ(seen.size(), 3u);
    const std::string first = HttpTestPeer::Field(seen[1], "authorization");
    std::vector<std::string> names;
    for (const auto& part : DigestParts(first)) names.push_back(part.first);
    EXPECT_EQ(names, (std::vector<std::string>{"username", "realm", "nonce", "uri", "qop", "cnonce", "nc", "response",
                                               "opaque"}));
    const auto parts = DigestParts(first);
    EXPECT_EQ(Part(parts, "uri"), "/dir/a?x=1");
    EXPECT_EQ(Part(parts, "qop"), "auth");
    EXPECT_EQ(Part(parts, "nc"), "00000001");
    EXPECT_EQ(Part(parts, "opaque"), "0paque");
    EXPECT_TRUE(DigestVerifies(first, "GET", "alice", "lab", "secret")) << first;
    // The neighbour in the same directory: no challenge, the next count, a fresh client nonce.
    const std::string second = HttpTestPeer::Field(seen[2], "authorization");
    EXPECT_EQ(Part(DigestParts(second), "nc"), "00000002");
    EXPECT_NE(Part(DigestParts(second), "cnonce"), Part(parts, "cnonce"));
    EXPECT_EQ(Part(DigestParts(second), "uri"), "/dir/b");
    EXPECT_TRUE(DigestVerifies(second, "GET", "alice", "lab", "secret")) << second;
    EXPECT_EQ(client->GetAuthCache()->GetCount(), 2);
}

TEST_F(HttpClientAuthTest, BasicAnswerCarriesTheProvidersText) {
    Provide("lab", HttpCredentials::Basic);
    HttpTestPeer peer(Recording([](const std::string& head) {
        if (HttpTestPeer::Field(head, "authorization").empty()) return Challenge("Basic realm=\"lab\"");
        return HttpTestPeer::Ok("in");
    }));
    HttpClient client = MakeAuthClient();
    EXPECT_EQ(Get(client, peer.Url("/b")), "in");
    ASSERT_EQ(Heads().size(), 2u);
    EXPECT_EQ(HttpTestPeer::Field(Heads()[1], "authorization"), "Basic YWxpY2U6c2VjcmV0");
}

TEST_F(HttpClientAuthTest, TheThirdChallengeEndsWithMessage433) {
    Provide("lab", HttpCredentials::Digest, "wrong");
    HttpTestPeer peer(Recording([](const std::string&) { return Challenge("Digest realm=\"lab\", nonce=\"n\""); }));
    HttpClient client = MakeAuthClient();
    EXPECT_NE(Refusal(client, peer.Url("/x")).find("The maximum number of attempts"), std::string::npos);
    const std::vector<std::string> seen = Heads();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(HttpTestPeer::Field(seen[0], "authorization"), "");
    EXPECT_NE(HttpTestPeer::Field(seen[2], "authorization"), "");
}

TEST_F(HttpClientAuthTest, RefusalsOfChallengesNameTheirCause) {
    HttpTestPeer peer(Recording([](const std::string& head) {
        if (head.rfind("GET /basic ", 0) == 0) return Challenge("Basic realm=\"lab\"");
        if (head.rfind("GET /int ", 0) == 0) return Challenge("Digest realm=\"lab\", nonce=\"n\", qop=\"auth-int\"");
        return Challenge("Digest realm=\"other\", nonce=\"n\", qop=\"auth\"");
    }));
    Provide("lab", HttpCredentials::Digest);
    HttpClient client = MakeAuthClient();
    EXPECT_NE(Refusal(client, peer.Url("/basic")).find("does not match"), std::string::npos);
    EXPECT_NE(Refusal(client, peer.Url("/int")).find("does not match"), std::string::npos);
    EXPECT_NE(Refusal(client, peer.Url("/realm")).find("no credentials for HTTP authentication were specified"),
              std::string::npos);
    HttpClient bare = MakeAuthClient(false);
    EXPECT_NE(Refusal(bare, peer.Url("/realm")).find("The maximum number of attempts"), std::string::npos);
}

TEST_F(HttpClientAuthTest, AChallengeDuringTheContinueWaitIsAnsweredBeforeTheBody) {
    Provide("lab", HttpCredentials::Basic);
    std::string body;
    HttpTestPeer peer([&](Socket_t& s, int) {
        for (std::string head; !(head = HttpTestPeer::ReadHead(s)).empty();) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                heads.push_back(head);
            }
            if (HttpTestPeer::Field(head, "authorization").empty()) {
                HttpTestPeer::Send(s, Challenge("Basic realm=\"lab\""));
                continue;
            }
            HttpTestPeer::Send(s, "HTTP/1.1 100 Continue\r\n\r\n");
            body = HttpTestPeer::ReadChunked(s);
            HttpTestPeer::Send(s, HttpTestPeer::Ok("stored"));
        }
    });
    HttpClient client = MakeAuthClient(true, true);
    HttpOutputRequest request = client.CreateRequest(HttpMethod::POST, KaPaxNet::URI_t(peer.Url("/up").c_str()));
    request.Write("abc", 3);
    HttpInputResponse response = request.ReceiveResponse();
    EXPECT_EQ(ReadAll(response), "stored");
    ASSERT_EQ(Heads().size(), 2u);
    EXPECT_EQ(HttpTestPeer::Field(Heads()[1], "expect"), "100-continue");
    EXPECT_FALSE(body.empty());
}

// A challenge that names an algorithm other than MD5 is refused naming it, not answered with an
// MD5 digest sure to fail; one that names MD5 is answered.
TEST_F(HttpClientAuthTest, DigestWithAnotherAlgorithmThanMd5IsRefusedNamingIt) {
    HttpTestPeer peer(Recording([](const std::string& head) {
        if (!HttpTestPeer::Field(head, "authorization").empty()) return HttpTestPeer::Ok("in");
        const size_t at = head.find(' ') + 2;
        const std::string algorithm = head.substr(at, head.find(' ', at) - at);
        return Challenge("Digest realm=\"lab\", nonce=\"n\", qop=\"auth\", algorithm=" + algorithm);
    }));
    Provide("lab", HttpCredentials::Digest);
    HttpClient client = MakeAuthClient();
    for (const char* algorithm : {"SHA-512-256", "MD5-sess", "SHA-256"}) {
        const std::string refusal = Refusal(client, peer.Url(std::string("/") + algorithm));
        EXPECT_NE(refusal.find(std::string("'") + algorithm + "'"), std::string::npos) << refusal;
        EXPECT_NE(refusal.find("MD5 only"), std::string::npos) << refusal;
    }
    // No answer went out for any of them.
    for (const std::string& head : Heads()) EXPECT_EQ(HttpTestPeer::Field(head, "authorization"), "") << head;
    EXPECT_EQ(Get(client, peer.Url("/MD5")), "in");
    EXPECT_EQ(Get(client, peer.Url("/md5")), "in");
}

// Without a qop the answer carries neither a client nonce nor a nonce count, and its digest is
// the one of RFC 2069 that such a server checks.
TEST_F(HttpClientAuthTest, AChallengeWithoutQopIsAnsweredWithoutNcAndCnonce) {
    Provide("lab", HttpCredentials::Digest);
    HttpTestPeer peer(Recording([](const std::string& head) {
        if (HttpTestPeer::Field(head, "authorization").empty())
            return Challenge("Digest realm=\"lab\", nonce=\"plain\"");
        return HttpTestPeer::Ok("in");
    }));
    HttpClient client = MakeAuthClient();
    EXPECT_EQ(Get(client, peer.Url("/d/a")), "in");
    EXPECT_EQ(Get(client, peer.Url("/d/b")), "in");
    const std::vector<std::string> seen = Heads();
    ASSERT_EQ(seen.size(), 3u);
    for (size_t i : {1u, 2u}) {
        const std::string value = HttpTestPeer::Field(seen[i], "authorization");
        std::vector<std::string> names;
        for (const auto& part : DigestParts(value)) names.push_back(part.first);
        EXPECT_EQ(names, (std::vector<std::string>{"username", "realm", "nonce", "uri", "response"})) << value;
        const auto parts = DigestParts(value);
        const std::string ha1 = Md5("alice:lab:secret");
        const std::string ha2 = Md5("GET:" + Part(parts, "uri"));
        EXPECT_EQ(Part(parts, "response"), Md5(ha1 + ":plain:" + ha2)) << value;
    }
}

// A server that challenges every new place with a 60 KB nonce (and sends the client on to ever
// new places): each request costs its two exchanges, not a scan of all that came before, and the
// cache holds none of the oversized challenges. The cost is compared within the run, in CPU time:
// the last block of requests costs about what the first did, where a scan of all that came
// before makes every block dearer than the one before it (the run stops at the first block past
// the bound, so such a fault ends it early).
TEST_F(HttpClientAuthTest, ChallengesWithHugeNoncesAtEverNewPlacesStayCheap) {
    // 120 requests: each costs four exchanges with two 60 KB challenges, and a scan of what came
    // before grows with every one of them.
    constexpr int Blocks = 6;
    constexpr int BlockRequests = 20;
    // Well above what noise makes of equal blocks, well below the growth of a scan of the
    // challenges before (fivefold and more from the first block to the last).
    constexpr double MaxGrowth = 3.0;
    Provide("lab", HttpCredentials::Digest);
    const std::string huge(60000, 'N');
    std::atomic<int> served{0};
    // The client sends a head only once the answer to the one before came: a head is what one
    // burst of reads brings up to its empty line, read in blocks (not byte by byte: 60 KB each).
    auto readHead = [](Socket_t& s) {
        std::string head;
        char block[16384];
        KaPaxIo::InputStream_t in = s.GetInputStream();
        while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
            const int n = in.Read(block, sizeof block);
            if (n < 0 || head.size() > 262144) return std::string();
            head.append(block, static_cast<size_t>(n));
        }
        return head;
    };
    HttpTestPeer peer([&huge, &served, &readHead](Socket_t& s, int) {
        for (std::string head; !(head = readHead(s)).empty();) {
            if (HttpTestPeer::Field(head, "authorization").empty()) {
                const std::string nonce = std::to_string(served.load()) + huge;
                HttpTestPeer::Send(s, Challenge("Digest realm=\"lab\", nonce=\"" + nonce + "\", qop=\"auth\""));
                continue;
            }
            const size_t at = head.find(' ') + 1;
            const std::string path = head.substr(at, head.find(' ', at) - at);
            if (path.rfind("/hop/", 0) == 0) {
                HttpTestPeer::Send(s, "HTTP/1.1 302 Found\r\nLocation: /to" + path + "\r\nContent-Length: 0\r\n\r\n");
                continue;
            }
            ++served;
            HttpTestPeer::Send(s, HttpTestPeer::Ok("in"));
        }
    });
    HttpClient client = MakeAuthClient();
    // The first connection and the first challenge are set up outside the blocks compared.
    ASSERT_EQ(Get(client, peer.Url("/hop/warm/x")), "in");
    // Each request and the place it is sent on to lie in a directory of their own, which no
    // challenge kept before covers.
    std::vector<long long> blockUs;
    int done = 0;
    for (int b = 0; b < Blocks; ++b) {
        const auto start = KaNuvTest::ProcessCpuTime();
        for (int i = 0; i < BlockRequests; ++i, ++done)
            ASSERT_EQ(Get(client, peer.Url("/hop/" + std::to_string(done) + "/x")), "in");
        const auto used = std::chrono::duration_cast<std::chrono::microseconds>(KaNuvTest::ProcessCpuTime() - start);
        blockUs.push_back(std::max<long long>(used.count(), 1));
        if (blockUs.back() > MaxGrowth * static_cast<double>(blockUs.front())) break;
    }
    std::string costs;
    for (long long us : blockUs) costs += " " + std::to_string(us / 1000);
    // Read by whoever reports the figures.
    std::printf("CPU ms of each block of %d requests:%s\n", BlockRequests, costs.c_str());
    EXPECT_EQ(done, Blocks * BlockRequests) << "CPU ms of each block of " << BlockRequests << " requests:" << costs;
    EXPECT_LE(blockUs.back(), MaxGrowth * static_cast<double>(blockUs.front())) << "CPU ms per block:" << costs;
    EXPECT_EQ(client->GetAuthCache()->GetCount(), 0);
}

}  // namespace
