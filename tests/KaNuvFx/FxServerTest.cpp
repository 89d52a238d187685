// The file-transfer server as a URI handler on a dispatcher: construction and its directories,
// the routing of each request (refusals before the method, the permission check with the file
// the operation uses), the rule without a handler, require-authentication, the status view and
// the close while a request runs.
#include "KaNuvFx/FxServer.h"
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <future>
#include <string>
#include "KaNuvFx/support/FxServerFixture.h"
#include "KaPaxRuntime/Dir_t.h"
#include "support/MessageNumber.h"

namespace {

using KaNuvFx::FxServer;
using KaNuvFxTest::Base64;
using KaNuvFxTest::FxServerFixture;
using KaNuvFxTest::ReadFile;
using KaNuvFxTest::RecordingHandler;
using KaNuvFxTest::WriteFile;

class FxServerTest : public FxServerFixture {};

TEST_F(FxServerTest, ConstructionMakesMissingDirectoriesAndTheStatusNamesThem) {
    config.SetAttrValue("FX_MAX_REQUESTS", "7");
    FxServer server(config, FxServer::Options());
    EXPECT_TRUE(std::filesystem::is_directory(base));
    EXPECT_TRUE(std::filesystem::is_directory(temp));
    EXPECT_TRUE(std::filesystem::is_directory(upload));
    const KaNuvFx::FxStatus* status = server.GetStatus();
    EXPECT_EQ(status->GetBaseDirectory().Std(), base);
    EXPECT_EQ(status->GetTempDirectory().Std(), temp);
    EXPECT_EQ(status->GetUploadDirectory().Std(), upload);
    EXPECT_EQ(status->GetMaxRequests(), 7);
    EXPECT_EQ(status->GetRequestsInProgress(), 0);
    EXPECT_STREQ(server.GetBasePath(), "/nuvfxserver/");
    server.Close();
}

TEST_F(FxServerTest, TheUploadDirectoryIsTheBaseDirectoryWhenNotConfigured) {
    KaPaxConfig::Configuration_t c;
    c.SetAttrValue("FX_BASE_DIRECTORY", base.c_str());
    c.SetAttrValue("FX_TEMP_DIRECTORY", temp.c_str());
    FxServer server(c, FxServer::Options());
    EXPECT_EQ(server.GetStatus()->GetUploadDirectory().Std(), base);
    server.Close();
}

TEST_F(FxServerTest, SettingsComeFromTheNamespaceWhenTheGivenConfigurationHasNone) {
    keys.Set("nuv.fx", "FX_MAX_REQUESTS", "12");
    keys.Set("nuv.fx", "FX_TEMP_DIRECTORY", dirs.Sub("nstemp"));
    KaPaxConfig::Configuration_t c;
    c.SetAttrValue("FX_BASE_DIRECTORY", base.c_str());
    FxServer server(c, FxServer::Options());
    EXPECT_EQ(server.GetStatus()->GetMaxRequests(), 12);
    EXPECT_EQ(server.GetStatus()->GetTempDirectory().Std(), dirs.Sub("nstemp"));
    server.Close();
}

// Each directory that cannot be used names itself in its message, which ends with a line feed.
TEST_F(FxServerTest, ADirectoryThatCannotBeMadeIsReportedWithItsMessage) {
    const std::string file = dirs.Sub("plainfile");
    WriteFile(file, "x");
    for (const auto& [key, number] : std::vector<std::pair<std::string, int>>{
             {"FX_BASE_DIRECTORY", 118}, {"FX_TEMP_DIRECTORY", 120}, {"FX_UPLOAD_DIRECTORY", 123}}) {
        KaPaxConfig::Configuration_t c;
        for (const char* k : {"FX_BASE_DIRECTORY", "FX_TEMP_DIRECTORY", "FX_UPLOAD_DIRECTORY"})
            c.SetAttrValue(k, config.GetValue(k).c_str());
        c.SetAttrValue(key.c_str(), (file + "/below").c_str());
        try {
            FxServer server(c, FxServer::Options());
            ADD_FAILURE() << key;
        } catch (const KaPaxMsg::IllegalArgumentError_t& e) {
            EXPECT_EQ(KaNuvTest::MessageNumber(e), number) << key;
            const std::string text = e.what();
            EXPECT_NE(text.find(key + "='" + file + "/below'.\n"), std::string::npos) << text;
        }
    }
}

// With no configuration the data directory serves as base and upload directory, its
// "tmp/nuv/fx" is made, and without a handler nothing is served (with a warning).
TEST_F(FxServerTest, WithoutConfigurationTheDataDirectoryIsRefusedToEveryoneWithoutAHandler) {
    KaNuvServerTest::LogCapture log;
    const std::string data = KaPaxRuntime::Dir_t::Path(KaPaxRuntime::Dir_t::Data, "").Std();
    KaNuvFx::FxServer server{KaPaxConfig::Configuration_t(), FxServer::Options()};
    Mount(static_cast<KaNuvHttp::URIHandler*>(server));
    servers.push_back(server);
    EXPECT_EQ(server.GetStatus()->GetBaseDirectory().Std(), data);
    EXPECT_EQ(server.GetStatus()->GetUploadDirectory().Std(), data);
    EXPECT_TRUE(std::filesystem::is_directory(data + "/tmp/nuv/fx"));
    EXPECT_EQ(log.Count(984), 1) << log.All();
    WriteFile(data + "/secret.txt", "secret");
    KaNuvRpcTest::RawAnswer a = Exchange(Request("GET", "/nuvfxserver/secret.txt"));
    EXPECT_EQ(a.status, 403);
    EXPECT_TRUE(a.closed);
    a = Exchange(KaNuvFxTest::FxServerFixture::Put("/nuvfxserver/new.txt", "new"));
    EXPECT_EQ(a.status, 403);
    EXPECT_FALSE(std::filesystem::exists(data + "/new.txt"));
    a = Exchange(Request("HEAD", "/nuvfxserver/secret.txt"));
    EXPECT_EQ(a.status, 403);
    EXPECT_TRUE(a.closed);

    // A handler decides.
    RecordingHandler handler;
    server.SetNotifyHandler(&handler);
    a = Exchange(Request("GET", "/nuvfxserver/secret.txt"), false);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "secret");
    server.SetNotifyHandler(nullptr);
    EXPECT_EQ(handler.detached.load(), 1);
    std::filesystem::remove(data + "/secret.txt");
}

TEST_F(FxServerTest, WithAConfiguredBaseAndNoHandlerEverythingIsAllowed) {
    KaNuvServerTest::LogCapture log;
    MountNew();
    EXPECT_EQ(log.Count(984), 0);
    WriteFile(base + "/a.txt", "hello");
    KaNuvRpcTest::RawAnswer a = Exchange(Request("GET", "/nuvfxserver/a.txt"), false);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "hello");
    a = Exchange(Put("/nuvfxserver/b.txt", "uploaded"), false);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(ReadFile(upload + "/b.txt"), "uploaded");
}

// The refusals of the reply table: ".." anywhere in the URI path before the method is looked at
// (also for HEAD and DELETE), a name from "Filename" that leaves the directories, other methods.
// (The dispatcher resolves dot segments before it picks the handler, so "x/../a" arrives as "a".)
TEST_F(FxServerTest, RefusalsComeWithTheirStatusLengthZeroAndAClose) {
    RecordingHandler handler;
    FxServer server = MountNew();
    server.SetNotifyHandler(&handler);
    WriteFile(base + "/a..b", "dots inside a name");
    struct Row {
        std::string request;
        int status;
    };
    const std::vector<Row> rows = {
        {Request("GET", "/nuvfxserver/a..txt"), 400},
        {Request("HEAD", "/nuvfxserver/x/..%2f/a.txt"), 400},
        {Request("DELETE", "/nuvfxserver/..x"), 400},
        {Request("GET", "/nuvfxserver/x", {"Filename: " + Base64("../../etc/passwd")}), 400},
        {Request("HEAD", "/nuvfxserver/x", {"Filename: " + Base64("a/../../x")}), 400},
        {Request("DELETE", "/nuvfxserver/a.txt"), 405},
        {Request("POST", "/nuvfxserver/a.txt"), 405},
    };
    for (const Row& row : rows) {
        const KaNuvRpcTest::RawAnswer a = Exchange(row.request);
        EXPECT_EQ(a.status, row.status) << row.request;
        EXPECT_EQ(KaNuvRpcTest::HeadField(a.head, "content-length"), "0") << row.request;
        EXPECT_TRUE(a.closed) << row.request;
        EXPECT_EQ(a.body, "") << row.request;
    }
    // Refused before the handler was asked.
    EXPECT_TRUE(handler.Questions().empty());
    // A name with two dots inside is no step up.
    const KaNuvRpcTest::RawAnswer a =
        Exchange(Request("GET", "/nuvfxserver/x", {"Filename: " + Base64("a..b")}), false);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "dots inside a name");
    // The reply can arrive before the request has left the count.
    EXPECT_TRUE(KaNuvHttpTest::WaitFor([&] { return server.GetStatus()->GetRequestsInProgress() == 0; }, 10000));
}

// The handler sees the file the operation works on: the name from "Filename" (else the URI
// path) in the base directory for a read, in the upload directory for a write, with the
// requester's "SenderID" and its authentication.
TEST_F(FxServerTest, TheHandlerIsAskedAboutTheFileTheOperationUses) {
    RecordingHandler handler;
    FxServer server = MountNew();
    server.SetNotifyHandler(&handler);
    EXPECT_EQ(handler.attached.load(), 1);
    WriteFile(base + "/sub/real.txt", "real");
    WriteFile(base + "/public/a", "public");
    KaNuvRpcTest::RawAnswer a = Exchange(
        Request("GET", "/nuvfxserver/public/a", {"Filename: " + Base64("sub/real.txt"), "SenderID: peer-7"}), false);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "real");
    a = Exchange(Request("GET", "/nuvfxserver/public/a"), false);
    EXPECT_EQ(a.body, "public");
    a = Exchange(Put("/nuvfxserver/up/u.txt", "u", {"SenderID: peer-8"}), false);
    EXPECT_EQ(a.status, 200);
    const std::vector<KaNuvFxTest::Question> q = handler.Questions();
    ASSERT_EQ(q.size(), 3u);
    EXPECT_EQ(q[0].path, base + "/sub/real.txt");
    EXPECT_TRUE(q[0].read);
    EXPECT_EQ(q[0].originator, "peer-7");
    EXPECT_FALSE(q[0].authenticated);
    EXPECT_EQ(q[1].path, base + "/public/a");
    EXPECT_EQ(q[1].originator, "unknown");
    EXPECT_EQ(q[2].path, upload + "/up/u.txt");
    EXPECT_FALSE(q[2].read);
    EXPECT_EQ(q[2].originator, "peer-8");
}

TEST_F(FxServerTest, ARefusedDownloadOrUploadGets403AndAClose) {
    RecordingHandler handler;
    handler.allowRead = false;
    handler.allowWrite = false;
    FxServer server = MountNew();
    server.SetNotifyHandler(&handler);
    WriteFile(base + "/a.txt", "a");
    KaNuvRpcTest::RawAnswer a = Exchange(Request("GET", "/nuvfxserver/a.txt"));
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(KaNuvRpcTest::HeadField(a.head, "content-length"), "0");
    EXPECT_TRUE(a.closed);
    a = Exchange(Put("/nuvfxserver/b.txt", "b"));
    EXPECT_EQ(a.status, 403);
    EXPECT_TRUE(a.closed);
    EXPECT_FALSE(std::filesystem::exists(upload + "/b.txt"));
}

// The probe asks as the upload it prepares, and shows a file of the base directory only to who
// may read it.
TEST_F(FxServerTest, TheProbeAsksForTheUploadAndForReadingTheBaseDirectory) {
    RecordingHandler handler;
    FxServer server = MountNew();
    server.SetNotifyHandler(&handler);
    WriteFile(base + "/only-in-base", "12345");
    WriteFile(upload + "/uploaded", "123");

    KaNuvRpcTest::RawAnswer a =
        Exchange(Request("HEAD", "/nuvfxserver/x", {"Filename: " + Base64("only-in-base")}), false);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(KaNuvRpcTest::HeadField(a.head, "content-length"), "5");
    std::vector<KaNuvFxTest::Question> q = handler.Questions();
    ASSERT_EQ(q.size(), 2u);
    EXPECT_EQ(q[0].path, upload + "/only-in-base");
    EXPECT_FALSE(q[0].read);
    EXPECT_EQ(q[1].path, base + "/only-in-base");
    EXPECT_TRUE(q[1].read);

    handler.allowRead = false;
    a = Exchange(Request("HEAD", "/nuvfxserver/only-in-base"), false);
    EXPECT_EQ(a.status, 404);
    a = Exchange(Request("HEAD", "/nuvfxserver/uploaded"), false);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(KaNuvRpcTest::HeadField(a.head, "content-length"), "3");

    handler.allowWrite = false;
    a = Exchange(Request("HEAD", "/nuvfxserver/uploaded"));
    EXPECT_EQ(a.status, 403);
    EXPECT_TRUE(a.closed);
}

TEST_F(FxServerTest, RequireAuthenticationRefusesAPlainRequestOnTheUriFace) {
    WriteFile(base + "/a.txt", "a");
    MountNew(FxServer::Options().SetRequireAuthentication(true));
    for (const std::string& r : {Request("GET", "/nuvfxserver/a.txt"), Put("/nuvfxserver/b.txt", "b"),
                                 Request("HEAD", "/nuvfxserver/a.txt")}) {
        const KaNuvRpcTest::RawAnswer a = Exchange(r);
        EXPECT_EQ(a.status, 403) << r;
        EXPECT_TRUE(a.closed) << r;
    }
    EXPECT_FALSE(std::filesystem::exists(upload + "/b.txt"));
}

// A close while an upload reads its body: that upload ends normally, later requests get no
// answer of this server (the HTTP server's 500), and the handler is detached once, when the
// last request has ended.
TEST_F(FxServerTest, CloseWhileARequestRunsDetachesTheHandlerWhenItEnds) {
    RecordingHandler handler;
    FxServer server = MountNew();
    server.SetNotifyHandler(&handler);
    WriteFile(base + "/a.txt", "a");
    KaNuvServerTest::RawClient running(port);
    ASSERT_TRUE(running.Send("PUT /nuvfxserver/slow.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n12345"));
    // The upload counts as running before it asks the handler: both are awaited.
    ASSERT_TRUE(KaNuvHttpTest::WaitFor(
        [&] { return server.GetStatus()->GetRequestsInProgress() == 1 && handler.Questions().size() == 1; }, 10000));
    server.Close();
    server.Close();
    EXPECT_EQ(handler.detached.load(), 0);

    KaNuvRpcTest::RawAnswer a = Exchange(Request("GET", "/nuvfxserver/a.txt"));
    EXPECT_EQ(a.status, 500);
    EXPECT_EQ(handler.Questions().size(), 1u);

    ASSERT_TRUE(running.Send("67890"));
    a = FxServerFixture::Answer(running, false, false);
    EXPECT_EQ(a.status, 200);
    ASSERT_TRUE(KaNuvHttpTest::WaitFor([&] { return handler.detached.load() == 1; }, 30000));
    EXPECT_EQ(server.GetStatus()->GetRequestsInProgress(), 0);
    EXPECT_EQ(handler.detached.load(), 1);
}

TEST(FxServerHandleTest, AnEmptyHandleThrowsMessage16NamingTheOperation) {
    FxServer empty;
    auto number = [](auto call) {
        try {
            call();
        } catch (const KaPaxMsg::IllegalStateError_t& e) {
            return KaNuvTest::MessageNumber(e);
        }
        return 0;
    };
    EXPECT_EQ(number([&] { empty.GetStatus(); }), 16);
    EXPECT_EQ(number([&] { empty.GetBasePath(); }), 16);
    EXPECT_EQ(number([&] { empty.Close(); }), 16);
    EXPECT_EQ(number([&] { empty.SetNotifyHandler(nullptr); }), 16);
    EXPECT_EQ(number([&] { (void)static_cast<KaNuvMsg::MsgHandler*>(empty); }), 16);
    EXPECT_EQ(number([&] { (void)static_cast<KaNuvHttp::URIHandler*>(empty); }), 16);
}

}  // namespace
