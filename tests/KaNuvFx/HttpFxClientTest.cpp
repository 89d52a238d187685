// The older file-transfer client: its own HTTP client with one connection per transfer, the raw
// status of the last reply (409 returned, not thrown), its configuration read as given, and the
// originator of the last reply.
#include "KaNuvFx/HttpFxClient.h"
#include <gtest/gtest.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include "KaNuvFx/HttpFxClientImpl.h"
#include "KaNuvFx/support/FxClientDirTest.h"
#include "KaNuvFx/support/FxStallPeer.h"
#include "KaPaxIo/IOException_t.h"
#include "support/MessageNumber.h"

namespace {

using KaNuvFxTest::FxStallPeer;
using KaNuvHttpTest::HttpTestPeer;
using KaNuvTest::MessageNumber;
using OldClient = KaNuvHttp::FxClient;

// Every client here starts from the same three attributes, and the pairs given are set after them,
// in order.
KaPaxConfig::Configuration_t Config(std::initializer_list<std::pair<const char*, const char*>> values = {}) {
    KaPaxConfig::Configuration_t config;
    config.SetAttrValue("NUV_SERVER", "false");
    config.SetAttrValue("APP_NAME", "httpfxclienttest");
    // The single try in OneTryTimingOutGivesMessage38 has to end by timing out, so the response
    // timeout is kept short.
    config.SetAttrValue("RESPONSE_TIMEOUT", "1");
    for (const auto& [key, value] : values) config.SetAttrValue(key, value);
    return config;
}

// Reads the whole file as binary. A file that is missing or empty gives an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// Each test gets a fresh local directory whose name starts with "kanuv-httpfxclient-", and it is
// removed after the test.
class HttpFxClientTest : public KaNuvFxTest::FxClientDirTest {
protected:
    HttpFxClientTest() : FxClientDirTest("kanuv-httpfxclient-") {}
};

// The defaults are 1024-byte blocks both ways and 3 retries.
TEST_F(HttpFxClientTest, BlocksAreOf1024BytesUnlessConfigured) {
    EXPECT_EQ(OldClient(Config(), nullptr, "")->GetInputBufferSize(), 1024);
    EXPECT_EQ(OldClient(Config(), nullptr, "")->GetOutputBufferSize(), 1024);
    EXPECT_EQ(OldClient(Config(), nullptr, "")->GetMaximumRetries(), 3);
    // A zero, negative or non-numeric input block size falls back to 1024 instead of failing.
    for (const char* unusable : {"0", "-5", "x"})
        EXPECT_EQ(OldClient(Config({{"BUFFERSIZE_INPUT_STREAM", unusable}}), nullptr, "")->GetInputBufferSize(), 1024)
            << unusable;
    // Block sizes that can be used are taken as given, each direction on its own.
    const OldClient configured(Config({{"BUFFERSIZE_INPUT_STREAM", "4096"}, {"BUFFERSIZE_OUTPUT_STREAM", "2048"}}),
                               nullptr, "");
    EXPECT_EQ(configured->GetInputBufferSize(), 4096);
    EXPECT_EQ(configured->GetOutputBufferSize(), 2048);
}

// A retry count of 0 or -2 makes both GetFile and PutFile throw InterruptedIOException with
// message 38 before any connection is made.
TEST_F(HttpFxClientTest, NoTriesConfiguredGivesMessage38WithoutARequest) {
    FxStallPeer peer;
    peer.SetFile("content");
    // "src" exists, so the put has a local file to send and the retry count is what stops it.
    std::ofstream(Path("src")) << "x";
    for (const char* tries : {"0", "-2"}) {
        const OldClient client(Config({{"FX_MAX_RETRIES", tries}}), nullptr, "");
        try {
            client.GetFile(S(Path("local")), U(peer.Url()), S("f"), OldClient::Overwrite);
            ADD_FAILURE();
        } catch (const KaPaxIo::InterruptedIOException_t& e) {
            EXPECT_EQ(MessageNumber(e), 38);
        }
        try {
            client.PutFile(U(peer.Url()), S(Path("src")), S("f"), OldClient::Overwrite);
            ADD_FAILURE();
        } catch (const KaPaxIo::InterruptedIOException_t& e) {
            EXPECT_EQ(MessageNumber(e), 38);
        }
        // Create's precondition comes first.
        try {
            // The local "src" already exists. Create refuses it with message 39 while the tries
            // are still unusable, so this check runs before the retry check.
            client.GetFile(S(Path("src")), U(peer.Url()), S("f"), OldClient::Create);
            ADD_FAILURE();
        } catch (const KaPaxIo::IOException_t& e) {
            EXPECT_EQ(MessageNumber(e), 39);
        }
    }
    // Six calls are made over the two retry values, yet no connection is opened and no download
    // target is created.
    EXPECT_EQ(peer.Connections(), 0);
    EXPECT_FALSE(std::filesystem::exists(Path("local")));
}

TEST_F(HttpFxClientTest, OneTryTimingOutGivesMessage38) {
    FxStallPeer peer(1);
    peer.SetFile(std::string(50000, 'a'));
    const OldClient client(Config({{"FX_MAX_RETRIES", "1"}}), nullptr, "");
    try {
        client.GetFile(S(Path("local")), U(peer.Url()), S("f"), OldClient::Overwrite);
        ADD_FAILURE();
    } catch (const KaPaxIo::InterruptedIOException_t& e) {
        EXPECT_EQ(MessageNumber(e), 38);
    }
    // There is exactly one request head, so with FX_MAX_RETRIES at 1 the client does not try again
    // after the timeout.
    EXPECT_EQ(peer.Heads().size(), 1u);
}

TEST_F(HttpFxClientTest, StatusesAreReturnedAndEachRequestClosesItsConnection) {
    FxStallPeer peer;
    peer.SetFile("held");
    peer.SetSenderId("peer-node");
    std::ofstream(Path("src")) << "new content";
    const OldClient client(Config(), nullptr, "");
    EXPECT_STREQ(client.GetOriginatorID(), "");
    EXPECT_FALSE(client.Authenticated());
    // The peer already holds "f", so Create gets 409 back as a status instead of an exception. The
    // peer's file stays unchanged, and the originator comes from the reply.
    KaNuvHttp::HttpStatus status = client.PutFile(U(peer.Url()), S(Path("src")), S("f"), OldClient::Create);
    EXPECT_STREQ(status.GetCode(), "409");
    EXPECT_STREQ(status.GetMsg(), "Conflict");
    EXPECT_EQ(peer.File(), "held");
    EXPECT_STREQ(client.GetOriginatorID(), "peer-node");
    // Start and end are both inclusive. Bytes 4 to 6 of "new content" are "con", and those are
    // what the peer stores.
    status = client.PutFile(U(peer.Url()), S(Path("src")), S("f"), 4, 6, OldClient::Overwrite);
    EXPECT_STREQ(status.GetCode(), "200");
    EXPECT_EQ(peer.File(), "con");
    // An end of -1 reads to the end of the file, so from offset 1 of "con" the local file receives
    // "on".
    status = client.GetFile(S(Path("local")), U(peer.Url()), S("f"), 1, -1, OldClient::Overwrite);
    EXPECT_STREQ(status.GetCode(), "200");
    EXPECT_EQ(ReadFile(Path("local")), "on");
    // Every request asks for Connection: close, so the three calls open three connections.
    for (const std::string& head : peer.Heads()) EXPECT_EQ(HttpTestPeer::Field(head, "connection"), "close") << head;
    EXPECT_EQ(peer.Connections(), 3);

    peer.AnswerAll("404 Not Found");
    status = client.GetFile(S(Path("local")), U(peer.Url()), S("f"), OldClient::Overwrite);
    EXPECT_STREQ(status.GetCode(), "404");
    // A 404 download leaves the earlier local file untouched.
    EXPECT_EQ(ReadFile(Path("local")), "on");
}

TEST_F(HttpFxClientTest, AnEmptyHandleNamesTheCall) {
    const OldClient empty;
    // Returns the formatted message of the expected error. It returns "nothing thrown" when no
    // error comes, so a missing throw fails the find.
    auto member = [](auto call) {
        try {
            call();
        } catch (const KaPaxMsg::IllegalStateError_t& e) {
            EXPECT_EQ(MessageNumber(e), 16);
            return e.GetMessageList().Format().Std();
        }
        return std::string("nothing thrown");
    };
    const KaPaxNet::URI_t uri("http://127.0.0.1:1/");
    EXPECT_NE(member([&] { empty.GetFile(S("a"), uri, S("a"), OldClient::Overwrite); }).find("FxClient::GetFile()"),
              std::string::npos);
    EXPECT_NE(member([&] {
                  // The ranged overload names itself differently from the plain GetFile.
                  empty.GetFile(S("a"), uri, S("a"), 0, 1, OldClient::Overwrite);
              }).find("FxClient::GetFile(...,start, end,...)"),
              std::string::npos);
    EXPECT_NE(member([&] { empty.PutFile(uri, S("a"), S("a"), OldClient::Overwrite); }).find("FxClient::PutFile()"),
              std::string::npos);
    EXPECT_NE(member([&] { empty.GetOriginatorID(); }).find("FxClient::GetOriginatorID()"), std::string::npos);
    EXPECT_NE(member([&] { empty.Authenticated(); }).find("FxClient::Authenticated()"), std::string::npos);
}

// The older client refuses a late name of a creating download with its own message.
TEST_F(HttpFxClientTest, TheOlderClientRefusesALateNameOfACreatingDownload) {
    const std::string local = Path("local");
    const std::string other = Path("other");
    std::ofstream(other) << "other's own bytes";
    HttpTestPeer peer([&](KaPaxNet::Socket_t& s, int) {
        // A connection that sends no head is dropped without an answer.
        if (HttpTestPeer::ReadHead(s).empty()) return;
        // The local name appears, as a link, after the client has asked and before the answer
        // arrives.
        ASSERT_EQ(::symlink(other.c_str(), local.c_str()), 0);
        HttpTestPeer::Send(s, HttpTestPeer::Ok("new bytes"));
    });
    const OldClient client(Config({{"FX_MAX_RETRIES", "1"}}), nullptr, "");
    try {
        client.GetFile(S(local), U(peer.Url("/nuvfxserver/")), S("f"), OldClient::Create);
        ADD_FAILURE();
    } catch (const KaPaxIo::IOException_t& e) {
        EXPECT_EQ(MessageNumber(e), 39);
    }
    // The link's target keeps its bytes, so the download did not write through the link.
    EXPECT_EQ(ReadFile(other), "other's own bytes");
}

}  // namespace
