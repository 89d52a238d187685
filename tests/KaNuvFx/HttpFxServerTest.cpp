// The older-interface file-transfer server (KaNuvHttp::FxServer) on a dispatcher: SECURE_COMM,
// the live count and the status copied once, and a registration that keeps it alive.
#include "KaNuvFx/HttpFxServer.h"
#include <gtest/gtest.h>
#include <string>
#include "KaNuvFx/HttpFxServerImpl.h"
#include "KaNuvFx/support/FxServerFixture.h"
#include "support/MessageNumber.h"

namespace {

using KaNuvFxTest::FxServerFixture;
using KaNuvFxTest::WriteFile;

// Builds an older-interface server from the fixture's configuration and base path, then mounts its
// handler.
class HttpFxServerTest : public FxServerFixture {
protected:
    KaNuvHttp::FxServer MountOlder(const char* basePath) {
        KaNuvHttp::FxServer server(config, basePath);
        Mount(static_cast<KaNuvHttp::URIHandler*>(server));
        older.push_back(server);
        return server;
    }
    // Handles kept here live until the fixture is destroyed, which comes after TearDown has
    // deregistered them.
    std::vector<KaNuvHttp::FxServer> older;
};

// Under SECURE_COMM "ssl", the plain GET, PUT and HEAD each get 403 and a closed connection.
TEST_F(HttpFxServerTest, SecureCommSslInAnyCaseRefusesPlainRequestsWith403AndAClose) {
    WriteFile(base + "/a.txt", "a");
    config.SetAttrValue("SECURE_COMM", "ssl");
    KaNuvHttp::FxServer server = MountOlder("/secure/");
    for (const std::string& r :
         {Request("GET", "/secure/a.txt"), Put("/secure/b.txt", "b"), Request("HEAD", "/secure/a.txt")}) {
        const KaNuvRpcTest::RawAnswer a = Exchange(r);
        EXPECT_EQ(a.status, 403) << r;
        EXPECT_TRUE(a.closed) << r;
    }
    // The refused PUT leaves nothing in the upload directory.
    EXPECT_FALSE(std::filesystem::exists(upload + "/b.txt"));
}

TEST_F(HttpFxServerTest, OtherSecureCommValuesServePlainRequests) {
    WriteFile(base + "/a.txt", "plain");
    config.SetAttrValue("SECURE_COMM", "tls");
    // With no base path given, the handler takes "/nuvfxserver/".
    KaNuvHttp::FxServer server = MountOlder(nullptr);
    EXPECT_STREQ(static_cast<KaNuvHttp::URIHandler*>(server)->GetURI(), "/nuvfxserver/");
    EXPECT_TRUE(static_cast<KaNuvHttp::URIHandler*>(server)->GetThreadAwareFlag());
    EXPECT_FALSE(static_cast<KaNuvHttp::URIHandler*>(server)->GetMemoryBasedFlag());
    // The answer is read without waiting for the connection to close.
    const KaNuvRpcTest::RawAnswer a = Exchange(Request("GET", "/nuvfxserver/a.txt"), false);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "plain");
}

// The count follows a request through the wrapper; the directory texts stay as they were.
TEST_F(HttpFxServerTest, TheStatusCountsLiveAndKeepsTheDirectoriesItWasBuiltWith) {
    // FX_MAX_REQUESTS comes back unchanged, and each directory text equals the configured path.
    config.SetAttrValue("FX_MAX_REQUESTS", "4");
    KaNuvHttp::FxServer server = MountOlder("/old/");
    const KaNuvHttp::FxStatus* status = server.GetStatus();
    EXPECT_EQ(status->GetMaxRequests(), 4);
    EXPECT_STREQ(status->GetBaseDirectory(), base.c_str());
    EXPECT_STREQ(status->GetTempDirectory(), temp.c_str());
    EXPECT_STREQ(status->GetUploadDirectory(), upload.c_str());
    EXPECT_EQ(status->GetRequestsInProgress(), 0);

    KaNuvServerTest::RawClient running(port);
    // Only 3 of the 6 declared bytes are sent, so the request stays in progress and the count
    // reaches 1.
    ASSERT_TRUE(running.Send("PUT /old/slow.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 6\r\n\r\nabc"));
    ASSERT_TRUE(KaNuvHttpTest::WaitFor([&] { return status->GetRequestsInProgress() == 1; }, 30000));
    ASSERT_TRUE(running.Send("def"));
    const KaNuvRpcTest::RawAnswer a = FxServerFixture::Answer(running, false, false);
    EXPECT_EQ(a.status, 200);
    // The count is awaited because it may drop only after the answer has been sent.
    EXPECT_TRUE(KaNuvHttpTest::WaitFor([&] { return status->GetRequestsInProgress() == 0; }, 30000));
    EXPECT_EQ(KaNuvFxTest::ReadFile(upload + "/slow.txt"), "abcdef");
    server.Close();
    // The status still gives the base directory after Close.
    EXPECT_STREQ(status->GetBaseDirectory(), base.c_str());
}

// A use of the handler (the dispatcher's Attach around Process) keeps the wrapper itself alive,
// so the application's handle may go while a request still runs in it.
TEST_F(HttpFxServerTest, AnAttachedWrapperOutlivesTheLastHandle) {
    // The body declares 4 bytes, and only "ab" arrives while the handle's scope lasts.
    KaNuvServerTest::RawClient running(port);
    KaNuvHttp::URIHandler* handler = nullptr;
    {
        KaNuvHttp::FxServer server(config, "/gone/");
        handler = server;
        Mount(handler);
        ASSERT_TRUE(running.Send("PUT /gone/x.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nab"));
        ASSERT_TRUE(KaNuvHttpTest::WaitFor([&] { return server.GetStatus()->GetRequestsInProgress() == 1; }, 30000));
        // The attach is taken before the last handle goes, and it keeps the wrapper alive.
        handler->Attach();
    }
    ASSERT_TRUE(running.Send("cd"));
    const KaNuvRpcTest::RawAnswer a = FxServerFixture::Answer(running, false, false);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(KaNuvFxTest::ReadFile(upload + "/x.txt"), "abcd");
    // The mount is removed from `mounted` after deregistering, so TearDown does not deregister it
    // again. Detach then releases the attach.
    dispatcher.Deregister(handler);
    mounted.pop_back();
    handler->Detach();
}

TEST(HttpFxServerHandleTest, AnEmptyHandleThrowsMessage16NamingTheOperation) {
    KaNuvHttp::FxServer empty;
    // Puts the message number before the text. The rfind at offset 0 checks that the conversion's
    // message starts with "16 ", and an empty string means nothing was thrown.
    auto message = [](auto call) {
        try {
            call();
        } catch (const KaPaxMsg::IllegalStateError_t& e) {
            return std::to_string(KaNuvTest::MessageNumber(e)) + " " + e.what();
        }
        return std::string();
    };
    EXPECT_NE(message([&] { empty.GetStatus(); }).find("FxServer::GetStatus()"), std::string::npos);
    EXPECT_NE(message([&] { empty.Close(); }).find("FxServer::Close()"), std::string::npos);
    EXPECT_EQ(message([&] { (void)static_cast<KaNuvHttp::URIHandler*>(empty); }).rfind("16 ", 0), 0u);
}

}  // namespace
