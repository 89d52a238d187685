/*
 * Checks the http and https URI stream providers, which work through the global client set in
 * SetUp: opening a URI for input issues a GET, and opening one for output issues a POST. Each peer
 * built from Answer records every head, together with any chunked body, under the fixture's mutex,
 * and the tests lock that mutex before they read the records. A 404 on open and a 201 on close
 * both surface as IOException_t with message 40 carrying the reason phrase.
 */
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvHttp/support/ClientTestSupport.h"
#include "KaNuvHttp/support/HttpTestPeer.h"
#include "KaPaxIo/IOException_t.h"
#include "KaPaxNet/UriInputProvider_t.h"
#include "KaPaxNet/UriOutputProvider_t.h"
#include "support/MessageNumber.h"

using KaNuvHttp::HttpClient;
using KaNuvHttpTest::HttpTestPeer;
using KaPaxNet::Socket_t;

namespace {

class HttpClientUriStreamTest : public KaNuvHttpTest::ClientFixture {
protected:
    void SetUp() override {
        ClientFixture::SetUp();
        // The providers go through the global client, so it is replaced before each test and
        // emptied afterwards.
        HttpClient::SetGlobalClient(MakeClient());
    }
    void TearDown() override { HttpClient::SetGlobalClient(HttpClient()); }

    // Answers each request with `answer`, keeping the heads and bodies it read.
    HttpTestPeer::Script Answer(const std::string& answer) {
        return [this, answer](Socket_t& s, int) {
            for (std::string head; !(head = HttpTestPeer::ReadHead(s)).empty();) {
                std::string body;
                // Only a chunked body is read, so bodies[0] can hold "posted" only if the POST
                // arrives chunked.
                if (head.find("chunked") != std::string::npos) body = HttpTestPeer::ReadChunked(s);
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    heads.push_back(head);
                    bodies.push_back(body);
                }
                HttpTestPeer::Send(s, answer);
            }
        };
    }
    static std::string ReadAll(KaPaxIo::InputStream_t& in) {
        std::string body;
        char buffer[4096];
        // Read returns a negative count at the end; a zero count appends nothing and the loop goes
        // on.
        for (int n; (n = in.Read(buffer, sizeof buffer)) >= 0;) body.append(buffer, static_cast<size_t>(n));
        return body;
    }

    std::mutex mutex;
    std::vector<std::string> heads;
    std::vector<std::string> bodies;
};

TEST_F(HttpClientUriStreamTest, ReadingGetsTheBodyOverAConnectionThatCloses) {
    ASSERT_TRUE(KaPaxNet::UriInputProvider_t::IsRegistered("http"));
    ASSERT_TRUE(KaPaxNet::UriInputProvider_t::IsRegistered("https"));
    HttpTestPeer peer(Answer(HttpTestPeer::Ok("resource body")));
    KaPaxIo::InputStream_t in = KaPaxNet::UriInputProvider_t::Open(KaPaxNet::URI_t(peer.Url("/x").c_str()));
    EXPECT_EQ(ReadAll(in), "resource body");
    in.Close();
    // A second Close must not throw.
    in.Close();
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(heads[0].substr(0, heads[0].find("\r\n")), "GET /x HTTP/1.1");
    // The input provider asks for the connection to be closed after the answer.
    EXPECT_NE(heads[0].find("\r\nconnection: close\r\n"), std::string::npos) << heads[0];
}

TEST_F(HttpClientUriStreamTest, ReadingAMissingResourceFailsWithMessage40) {
    HttpTestPeer peer(Answer("HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone"));
    try {
        KaPaxNet::UriInputProvider_t::Open(KaPaxNet::URI_t(peer.Url("/x").c_str()));
        FAIL() << "no refusal";
    } catch (const KaPaxIo::IOException_t& e) {
        EXPECT_EQ(KaNuvTest::MessageNumber(e), 40);
        EXPECT_NE(e.GetMessageList().Format().Std().find("Not Found"), std::string::npos);
    }
}

TEST_F(HttpClientUriStreamTest, WritingPostsTheBodyAndOnlyA200Succeeds) {
    HttpTestPeer ok(Answer(HttpTestPeer::Ok("")));
    KaPaxIo::OutputStream_t out = KaPaxNet::UriOutputProvider_t::Open(KaPaxNet::URI_t(ok.Url("/in").c_str()));
    out.Write("posted", 6);
    out.Close();
    {
        std::lock_guard<std::mutex> lock(mutex);
        ASSERT_EQ(heads.size(), 1u);
        EXPECT_EQ(heads[0].substr(0, heads[0].find("\r\n")), "POST /in HTTP/1.1");
        EXPECT_EQ(bodies[0], "posted");
    }
    HttpTestPeer created(Answer("HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n"));
    KaPaxIo::OutputStream_t refused = KaPaxNet::UriOutputProvider_t::Open(KaPaxNet::URI_t(created.Url("/in").c_str()));
    refused.Write("x", 1);
    try {
        // The 201 is only judged at Close, which must throw.
        refused.Close();
        FAIL() << "a 201 counted as success";
    } catch (const KaPaxIo::IOException_t& e) {
        EXPECT_EQ(KaNuvTest::MessageNumber(e), 40);
        EXPECT_NE(e.GetMessageList().Format().Std().find("Created"), std::string::npos);
    }
}

}  // namespace
