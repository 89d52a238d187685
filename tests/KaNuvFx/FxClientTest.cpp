// The file-transfer client against a small in-memory server: the "Range" values, which bytes and
// headers each mode sends, the result of each reply, and the retries after read time-outs, which
// never add a byte twice.
#include "KaNuvFx/FxClient.h"
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include "KaNuvFx/FxClientImpl.h"
#include "KaNuvFx/support/FxClientDirTest.h"
#include "KaNuvFx/support/FxStallPeer.h"
#include "KaNuvHttp/Encode.h"
#include "KaNuvHttp/support/ClientTestSupport.h"
#include "KaNuvHttp/support/HttpTestPeer.h"
#include "KaPaxIo/FileDescriptor_t.h"
#include "KaPaxIo/IOException_t.h"
#include "support/CaseName.h"
#include "support/MessageNumber.h"

namespace {

using KaNuvFx::FxClient;
using KaNuvFx::FxClientImpl;
using KaNuvFxTest::FxStallPeer;
using KaNuvHttpTest::HttpTestPeer;
using KaNuvTest::MessageNumber;
using Mode = FxClient::FxMode;

std::string Random(size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(random());
    return s;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// The client as the tests use it: toward a plain HTTP peer, with read time-outs of one second.
KaPaxConfig::Configuration_t Config(const char* retries = nullptr) {
    KaPaxConfig::Configuration_t config;
    config.SetAttrValue("NUV_SERVER", "false");
    config.SetAttrValue("APP_NAME", "fxclienttest");
    config.SetAttrValue("RESPONSE_TIMEOUT", "1");
    if (retries) config.SetAttrValue("FX_MAX_RETRIES", retries);
    return config;
}

class FxClientTest : public KaNuvFxTest::FxClientDirTest {
protected:
    FxClientTest() : FxClientDirTest("kanuv-fxclient-") {}
};

struct RangeCase {
    std::string name;
    int first, last;
    std::string range;
};

class FxClientRangeTest : public ::testing::TestWithParam<RangeCase> {};

TEST_P(FxClientRangeTest, TheRangeValueFollowsTheTable) {
    EXPECT_EQ(FxClientImpl::CalculateRange(GetParam().first, GetParam().last), GetParam().range);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FxClientRangeTest,
    ::testing::Values(RangeCase{"Suffix", -1, 10, "bytes=-10"}, RangeCase{"SuffixOfOne", -5, 1, "bytes=-1"},
                      RangeCase{"FirstToLast", 100, 199, "bytes=100-199"},
                      RangeCase{"FirstByteOnly", 0, 0, "bytes=0-0"}, RangeCase{"FromFirst", 5, -1, "bytes=5-"},
                      RangeCase{"BothUnset", -1, -1, ""}, RangeCase{"NegativeFirstZeroLast", -1, 0, ""},
                      RangeCase{"WholeFile", 0, -1, ""}, RangeCase{"LastBeforeFirst", 5, 3, ""},
                      RangeCase{"Largest", 2147483646, 2147483647, "bytes=2147483646-2147483647"}),
    [](const ::testing::TestParamInfo<RangeCase>& info) { return info.param.name; });

TEST_F(FxClientTest, OptionsStartUnsetAndRefuseRetriesBelowOne) {
    FxClient::Options options;
    const FxClient::OptionsImpl* impl = FxClient::OptionsImpl::GetImpl(options);
    EXPECT_EQ(impl->GetFxMode(), FxClient::Overwrite);
    EXPECT_EQ(impl->GetFirstByte(), 0);
    EXPECT_EQ(impl->GetLastByte(), -1);
    EXPECT_EQ(impl->GetMaximumRetries(), -1);
    EXPECT_FALSE(impl->TargetIDSet());
    options.SetMaximumRetries(4).SetFxMode(FxClient::Resume).SetFirstByte(7).SetLastByte(9).SetTargetID(S("node"));
    for (int bad : {0, -1}) {
        try {
            options.SetMaximumRetries(bad);
            ADD_FAILURE() << bad << " was taken";
        } catch (const KaPaxMsg::IllegalStateError_t& e) {
            EXPECT_EQ(MessageNumber(e), 115);
        }
    }
    EXPECT_EQ(impl->GetMaximumRetries(), 4);
    EXPECT_TRUE(impl->TargetIDSet());
    EXPECT_EQ(impl->GetTargetID().Std(), "node");
    const FxClient::Options copy(options);
    EXPECT_EQ(FxClient::OptionsImpl::GetImpl(copy)->GetFirstByte(), 7);
    options.SetFirstByte(1);
    EXPECT_EQ(FxClient::OptionsImpl::GetImpl(copy)->GetFirstByte(), 7);
}

TEST_F(FxClientTest, AnEmptyHandleAndAnEmptyMessengerAreRefused) {
    const FxClient empty;
    try {
        empty.GetFile(S("a"), S(Path("a")), U("http://127.0.0.1:1/"), FxClient::Options());
        ADD_FAILURE();
    } catch (const KaPaxMsg::IllegalStateError_t& e) {
        EXPECT_EQ(MessageNumber(e), 16);
        EXPECT_NE(e.GetMessageList().Format().Std().find("FxClient::GetFile()"), std::string::npos);
    }
    EXPECT_THROW(empty.PutFile(S("a"), S("a"), U("http://127.0.0.1:1/"), FxClient::Options()),
                 KaPaxMsg::IllegalStateError_t);
    EXPECT_THROW(empty.GetMessenger(), KaPaxMsg::IllegalStateError_t);
    try {
        FxClient client(Config(), KaNuvMsg::Messenger());
        ADD_FAILURE();
    } catch (const KaPaxMsg::IllegalArgumentError_t& e) {
        EXPECT_EQ(MessageNumber(e), 116);
    }
}

TEST_F(FxClientTest, TheConfigurationSetsTriesAndBlockSizes) {
    KaPaxConfig::Configuration_t config = Config("7");
    config.SetAttrValue("BUFFERSIZE_OUTPUT_STREAM", "4096");
    const FxClient client(config);
    EXPECT_EQ(client->GetMaximumRetries(), 7);
    EXPECT_EQ(client->GetOutputBufferSize(), 4096);
    EXPECT_EQ(client->GetInputBufferSize(), 8192);
    EXPECT_FALSE(client.GetMessenger().IsNull());
}

TEST_F(FxClientTest, ADownloadSendsTheRangeAndTheNameAndWritesTheFile) {
    FxStallPeer peer;
    const std::string content = Random(20000, 1);
    peer.SetFile(content);
    const FxClient client(Config());
    const std::string local = Path("whole");
    KaNuvMsg::MsgStatus status = client.GetFile(S("dir/ä.bin"), S(local), U(peer.Url()), FxClient::Options());
    EXPECT_STREQ(status.GetMsg(), "OK");
    EXPECT_EQ(status, KaNuvMsg::MsgStatus::Unlisted);
    EXPECT_EQ(ReadFile(local), content);
    std::string head = peer.Heads("GET").at(0);
    EXPECT_EQ(HttpTestPeer::Field(head, "filename"), KaNuvHttp::Encode::Base64Encode("dir/ä.bin").c_str());
    EXPECT_EQ(HttpTestPeer::Field(head, "range"), "");
    EXPECT_EQ(head.rfind("GET /nuvfxserver/file HTTP/1.1", 0), 0u) << head;

    // A range; an empty name sends no "Filename".
    status =
        client.GetFile(S(""), S(Path("part")), U(peer.Url()), FxClient::Options().SetFirstByte(100).SetLastByte(199));
    EXPECT_STREQ(status.GetMsg(), "OK");
    EXPECT_EQ(ReadFile(Path("part")), content.substr(100, 100));
    head = peer.Heads("GET").at(1);
    EXPECT_EQ(HttpTestPeer::Field(head, "range"), "bytes=100-199");
    EXPECT_EQ(head.find("\r\nfilename:"), std::string::npos) << head;

    // Resume from a local file of 100 bytes asks for the rest and appends it.
    WriteFile(Path("resume"), content.substr(0, 100));
    status = client.GetFile(S("f"), S(Path("resume")), U(peer.Url()), FxClient::Options().SetFxMode(FxClient::Resume));
    EXPECT_EQ(HttpTestPeer::Field(peer.Heads("GET").at(2), "range"), "bytes=100-");
    EXPECT_EQ(ReadFile(Path("resume")), content);

    // Resume without a local file fetches the whole file.
    status = client.GetFile(S("f"), S(Path("fresh")), U(peer.Url()), FxClient::Options().SetFxMode(FxClient::Resume));
    EXPECT_EQ(HttpTestPeer::Field(peer.Heads("GET").at(3), "range"), "");
    EXPECT_EQ(ReadFile(Path("fresh")), content);

    // Append adds to what is there; Create refuses an existing file before sending anything.
    WriteFile(Path("append"), "head:");
    client.GetFile(S("f"), S(Path("append")), U(peer.Url()), FxClient::Options().SetFxMode(FxClient::Append));
    EXPECT_EQ(ReadFile(Path("append")), "head:" + content);
    const size_t sent = peer.Heads().size();
    try {
        client.GetFile(S("f"), S(Path("append")), U(peer.Url()), FxClient::Options().SetFxMode(FxClient::Create));
        ADD_FAILURE();
    } catch (const KaPaxIo::IOException_t& e) {
        EXPECT_EQ(MessageNumber(e), 117);
        EXPECT_NE(e.GetMessageList().Format().Std().find(Path("append")), std::string::npos);
    }
    EXPECT_EQ(peer.Heads().size(), sent);
}

// An overwriting download replaces a regular file, but writes into anything else as it is: run as
// root into "/dev/null", deleting the path first would leave a regular file where the device was.
// A named pipe stands in for the device here.
TEST_F(FxClientTest, AnOverwritingDownloadWritesIntoAPipeInsteadOfReplacingIt) {
    FxStallPeer peer;
    const std::string content = Random(20000, 3);  // within the pipe's buffer: no reader thread needed
    peer.SetFile(content);
    const std::string pipe = Path("pipe");
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    // Open for reading first, so that the download's open for writing does not wait for a reader.
    const KaPaxIo::FileDescriptor_t reader(::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader);
    const FxClient client(Config());
    EXPECT_STREQ(client.GetFile(S("f"), S(pipe), U(peer.Url()), FxClient::Options()).GetMsg(), "OK");
    struct stat st {};
    ASSERT_EQ(::lstat(pipe.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    std::string got;
    char buffer[4096];
    for (ssize_t n; (n = ::read(reader.Get(), buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<size_t>(n));
    EXPECT_EQ(got.size(), content.size());
    EXPECT_TRUE(got == content);
}

TEST_F(FxClientTest, ADownloadAnsweredNotFoundLeavesTheLocalFileAndReturnsTheStatus) {
    FxStallPeer peer;
    peer.AnswerAll("404 Not Found");
    const FxClient client(Config());
    WriteFile(Path("kept"), "old");
    const KaNuvMsg::MsgStatus status = client.GetFile(S("f"), S(Path("kept")), U(peer.Url()), FxClient::Options());
    EXPECT_STREQ(status.GetMsg(), "Not Found");
    EXPECT_EQ(ReadFile(Path("kept")), "old");
}

// A server that fails in the middle of a download cuts the connection before the chunked
// terminator: the client reports a failure, never "OK" with a short file.
TEST_F(FxClientTest, ADownloadCutBeforeItsTerminatorThrows) {
    const std::string chunk(1024, 'x');
    HttpTestPeer peer([&](KaPaxNet::Socket_t& s, int) {
        if (HttpTestPeer::ReadHead(s).empty()) return;
        HttpTestPeer::Send(s, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" + chunk + "\r\n400\r\n" +
                                  chunk.substr(0, 100));
    });
    const FxClient client(Config("1"));
    bool thrown = false;
    try {
        const KaNuvMsg::MsgStatus status =
            client.GetFile(S("f"), S(Path("cut")), U(peer.Url("/nuvfxserver/")), FxClient::Options());
        ADD_FAILURE() << "returned " << status.GetMsg();
    } catch (const KaPaxMsg::Exception_t&) {
        thrown = true;
    }
    EXPECT_TRUE(thrown);
}

TEST_F(FxClientTest, AnUploadSendsTheSelectedBytesWithTheModesQuery) {
    FxStallPeer peer;
    const std::string content = Random(1000, 2);
    WriteFile(Path("src"), content);
    const FxClient client(Config());
    auto put = [&](FxClient::Options options, const std::string& url) {
        return std::string(client.PutFile(S(Path("src")), S("r"), U(url), options).GetMsg());
    };
    EXPECT_EQ(put(FxClient::Options(), peer.Url()), "OK");
    std::string head = peer.Heads("PUT").at(0);
    EXPECT_EQ(head.rfind("PUT /nuvfxserver/file?Overwrite HTTP/1.1", 0), 0u) << head;
    EXPECT_EQ(HttpTestPeer::Field(head, "content-length"), "1000");
    EXPECT_EQ(HttpTestPeer::Field(head, "filename"), "cg==");
    EXPECT_EQ(peer.File(), content);

    EXPECT_EQ(put(FxClient::Options().SetLastByte(99), peer.Url()), "OK");
    EXPECT_EQ(peer.File(), content.substr(0, 100));
    EXPECT_EQ(HttpTestPeer::Field(peer.Heads("PUT").at(1), "content-length"), "");

    EXPECT_EQ(put(FxClient::Options().SetFirstByte(-1).SetLastByte(600), peer.Url()), "OK");
    EXPECT_EQ(peer.File(), content.substr(400));
    EXPECT_EQ(put(FxClient::Options().SetFirstByte(-1).SetLastByte(2000), peer.Url()), "OK");
    EXPECT_EQ(peer.File(), content);
    EXPECT_EQ(put(FxClient::Options().SetFirstByte(10).SetLastByte(19), peer.Url()), "OK");
    EXPECT_EQ(peer.File(), content.substr(10, 10));

    EXPECT_EQ(put(FxClient::Options().SetFxMode(FxClient::Append), peer.Url()), "OK");
    EXPECT_EQ(peer.File(), content.substr(10, 10) + content);
    EXPECT_NE(peer.Heads("PUT").back().find("?Append HTTP"), std::string::npos);

    // A URI with a query of its own: sent as it is, without a probe, whatever the mode.
    const size_t heads = peer.Heads("HEAD").size();
    EXPECT_EQ(put(FxClient::Options().SetFxMode(FxClient::Resume), peer.Url("/nuvfxserver/file?Own")), "OK");
    EXPECT_EQ(peer.Heads("PUT").back().rfind("PUT /nuvfxserver/file?Own HTTP/1.1", 0), 0u);
    EXPECT_EQ(peer.Heads("HEAD").size(), heads);
}

// Bodies are gathered from many blocks into larger writes: with blocks that divide neither the
// gathering room nor the chunk size, every byte goes, once, and a range ends at its last byte.
TEST_F(FxClientTest, TransfersLargerThanTheGatheringKeepEveryByteAndTheRange) {
    FxStallPeer peer;
    const std::string content = Random(700001, 11);
    WriteFile(Path("src"), content);
    KaPaxConfig::Configuration_t config = Config();
    config.SetAttrValue("BUFFERSIZE_OUTPUT_STREAM", "1000");
    config.SetAttrValue("BUFFERSIZE_INPUT_STREAM", "1000");
    const FxClient client(config);
    EXPECT_STREQ(client.PutFile(S(Path("src")), S("r"), U(peer.Url()), FxClient::Options()).GetMsg(), "OK");
    EXPECT_EQ(peer.File(), content);
    EXPECT_STREQ(
        client
            .PutFile(S(Path("src")), S("r"), U(peer.Url()), FxClient::Options().SetFirstByte(1234).SetLastByte(555555))
            .GetMsg(),
        "OK");
    EXPECT_EQ(peer.File(), content.substr(1234, 555555 - 1234 + 1));

    peer.SetFile(content);
    EXPECT_STREQ(client.GetFile(S("r"), S(Path("copy")), U(peer.Url()), FxClient::Options()).GetMsg(), "OK");
    EXPECT_EQ(ReadFile(Path("copy")), content);
}

TEST_F(FxClientTest, AResumedUploadProbesAndSendsTheRest) {
    FxStallPeer peer;
    const std::string content = Random(5000, 3);
    WriteFile(Path("src"), content);
    const FxClient client(Config());
    const FxClient::Options resume = FxClient::Options().SetFxMode(FxClient::Resume);
    // Nothing held: the whole file with its length, resumable so that the server keeps what
    // arrives should it break off.
    peer.SetFile("", false);
    EXPECT_STREQ(client.PutFile(S(Path("src")), S("r"), U(peer.Url()), resume).GetMsg(), "OK");
    const std::string probe = peer.Heads("HEAD").at(0);
    EXPECT_EQ(probe.rfind("HEAD /nuvfxserver/file HTTP/1.1", 0), 0u) << probe;
    EXPECT_EQ(HttpTestPeer::Field(probe, "filename"), "cg==");
    EXPECT_NE(peer.Heads("PUT").at(0).find("?Resume HTTP"), std::string::npos);
    EXPECT_EQ(HttpTestPeer::Field(peer.Heads("PUT").at(0), "content-length"), "5000");
    EXPECT_EQ(peer.File(), content);
    // A part held: the rest, chunked, under "?Resume".
    peer.SetFile(content.substr(0, 1234));
    EXPECT_STREQ(client.PutFile(S(Path("src")), S("r"), U(peer.Url()), resume).GetMsg(), "OK");
    EXPECT_NE(peer.Heads("PUT").at(1).find("?Resume HTTP"), std::string::npos);
    EXPECT_EQ(peer.Bodies().back(), content.substr(1234));
    EXPECT_EQ(peer.File(), content);
    // More held than the local file has: not continued, sent again from byte 0.
    peer.SetFile(content + "more");
    EXPECT_STREQ(client.PutFile(S(Path("src")), S("r"), U(peer.Url()), resume).GetMsg(), "OK");
    EXPECT_NE(peer.Heads("PUT").at(2).find("?Overwrite HTTP"), std::string::npos);
    EXPECT_EQ(peer.File(), content);
}

TEST_F(FxClientTest, ARefusedProbeUploadsFromByteZero) {
    // A server that refuses the probe with 403 and takes the upload.
    HttpTestPeer peer([](KaPaxNet::Socket_t& s, int) {
        for (std::string head; !(head = HttpTestPeer::ReadHead(s)).empty();) {
            if (head.starts_with("HEAD")) {
                HttpTestPeer::Send(s, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                return;
            }
            const std::string length = HttpTestPeer::Field(head, "content-length");
            const std::string body = HttpTestPeer::ReadExactly(s, std::stoul(length.empty() ? "0" : length));
            HttpTestPeer::Send(s, head.find("?Overwrite HTTP") != std::string::npos && body.size() == 300
                                      ? "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"
                                      : "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
        }
    });
    WriteFile(Path("src"), Random(300, 4));
    const FxClient client(Config());
    EXPECT_STREQ(
        client.PutFile(S(Path("src")), S("r"), U(peer.Url("/fx/f")), FxClient::Options().SetFxMode(FxClient::Resume))
            .GetMsg(),
        "OK");
}

TEST_F(FxClientTest, AnUploadAnsweredConflictThrowsTheStatusText) {
    FxStallPeer peer;
    peer.SetFile("there");
    WriteFile(Path("src"), "new");
    const FxClient client(Config());
    try {
        client.PutFile(S(Path("src")), S("r"), U(peer.Url()), FxClient::Options().SetFxMode(FxClient::Create));
        ADD_FAILURE();
    } catch (const KaPaxIo::IOException_t& e) {
        EXPECT_EQ(e.GetMessageList().Format().Std(), "Conflict");
        EXPECT_EQ(MessageNumber(e), 0);
    }
    EXPECT_EQ(peer.File(), "there");
    EXPECT_NE(peer.Heads("PUT").at(0).find("?Create HTTP"), std::string::npos);
}

TEST_F(FxClientTest, AnUploadRefusedBeforeItsBodyReturnsTheStatus) {
    FxStallPeer peer;
    peer.AnswerAll("403 Forbidden");
    WriteFile(Path("src"), "new");
    const FxClient client(Config());
    const KaNuvMsg::MsgStatus status = client.PutFile(S(Path("src")), S("r"), U(peer.Url()), FxClient::Options());
    EXPECT_STREQ(status.GetMsg(), "Forbidden");
}

// Retries: the server stalls twice, the third try succeeds; the result is the file exactly.
struct RetryCase {
    std::string name;
    bool get;
    Mode mode;
};

class FxClientRetryTest : public FxClientTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(FxClientRetryTest, TwoStallsAndThreeTriesEndWithTheFileExactly) {
    const RetryCase& c = GetParam();
    FxStallPeer peer(2);
    const std::string content = Random(300000, 5);
    const std::string prefix = Random(1000, 6);
    const FxClient client(Config());
    const FxClient::Options options = FxClient::Options().SetFxMode(c.mode).SetMaximumRetries(3);
    if (c.get) {
        peer.SetFile(content);
        const std::string local = Path("local");
        // Append adds to a local file's own bytes; Resume continues a local part.
        if (c.mode == FxClient::Append) WriteFile(local, prefix);
        if (c.mode == FxClient::Resume) WriteFile(local, content.substr(0, 1000));
        EXPECT_STREQ(client.GetFile(S("f"), S(local), U(peer.Url()), options).GetMsg(), "OK");
        EXPECT_EQ(ReadFile(local), c.mode == FxClient::Append ? prefix + content : content);
        EXPECT_EQ(peer.Heads("GET").size(), 3u);
        // The tries that broke off leave nothing beside the local file.
        for (const auto& entry : std::filesystem::directory_iterator(dir_))
            EXPECT_EQ(entry.path().filename().string(), "local");
        return;
    }
    WriteFile(Path("src"), content);
    if (c.mode == FxClient::Resume) peer.SetFile(content.substr(0, 1000));
    if (c.mode == FxClient::Append) {
        peer.SetFile(prefix);
        // Once its body was sent an appending upload is not repeated: the server may hold it.
        EXPECT_THROW(client.PutFile(S(Path("src")), S("r"), U(peer.Url()), options), KaPaxIo::InterruptedIOException_t);
        EXPECT_EQ(peer.Heads("PUT").size(), 1u);
        EXPECT_EQ(peer.File(), prefix + content);
        return;
    }
    EXPECT_STREQ(client.PutFile(S(Path("src")), S("r"), U(peer.Url()), options).GetMsg(), "OK");
    EXPECT_EQ(peer.File(), content);
    EXPECT_EQ(peer.Heads("PUT").size(), 3u);
    // Each resumed try asks again what the server holds.
    if (c.mode == FxClient::Resume) {
        EXPECT_EQ(peer.Heads("HEAD").size(), 3u);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, FxClientRetryTest,
                         ::testing::Values(RetryCase{"GetOverwrite", true, FxClient::Overwrite},
                                           RetryCase{"GetCreate", true, FxClient::Create},
                                           RetryCase{"GetAppend", true, FxClient::Append},
                                           RetryCase{"GetResume", true, FxClient::Resume},
                                           RetryCase{"PutOverwrite", false, FxClient::Overwrite},
                                           RetryCase{"PutCreate", false, FxClient::Create},
                                           RetryCase{"PutAppend", false, FxClient::Append},
                                           RetryCase{"PutResume", false, FxClient::Resume}),
                         [](const ::testing::TestParamInfo<RetryCase>& info) { return info.param.name; });

TEST_F(FxClientTest, FiveStallsWithThreeTriesGiveMessage38) {
    FxStallPeer peer(5);
    peer.SetFile(Random(100000, 7));
    const FxClient client(Config());
    WriteFile(Path("local"), "before");
    try {
        client.GetFile(S("f"), S(Path("local")), U(peer.Url()),
                       FxClient::Options().SetFxMode(FxClient::Append).SetMaximumRetries(3));
        ADD_FAILURE();
    } catch (const KaPaxIo::InterruptedIOException_t& e) {
        EXPECT_EQ(MessageNumber(e), 38);
    }
    EXPECT_EQ(ReadFile(Path("local")), "before");
    EXPECT_EQ(peer.Heads().size(), 3u);
    // An overwriting download whose tries all break off keeps the former file, and nothing else.
    FxStallPeer overwrites(5);
    overwrites.SetFile(Random(100000, 9));
    try {
        client.GetFile(S("f"), S(Path("local")), U(overwrites.Url()), FxClient::Options().SetMaximumRetries(3));
        ADD_FAILURE();
    } catch (const KaPaxIo::InterruptedIOException_t& e) {
        EXPECT_EQ(MessageNumber(e), 38);
    }
    EXPECT_EQ(ReadFile(Path("local")), "before");
    for (const auto& entry : std::filesystem::directory_iterator(dir_))
        EXPECT_EQ(entry.path().filename().string(), "local");
    FxStallPeer uploads(5);
    WriteFile(Path("src"), Random(1000, 8));
    try {
        // The configured three tries when the options set none.
        client.PutFile(S(Path("src")), S("r"), U(uploads.Url()), FxClient::Options());
        ADD_FAILURE();
    } catch (const KaPaxIo::InterruptedIOException_t& e) {
        EXPECT_EQ(MessageNumber(e), 38);
    }
    EXPECT_EQ(uploads.Heads().size(), 3u);
}

// What a download finds at its local name when the reply arrives, put there by another local user
// while the request travelled: a link to someone else's file, or a plain file.
struct LateNameCase {
    std::string name;
    Mode mode;
    bool fileBefore;  // the local file exists when the call begins
    bool link;        // a link to the other file appears at the name (else a plain file)
    int message;      // 0: the download succeeds and the name holds what arrived
};

void PrintTo(const LateNameCase& c, std::ostream* os) { *os << c.name; }

class FxClientLateNameTest : public FxClientTest, public ::testing::WithParamInterface<LateNameCase> {};

TEST_P(FxClientLateNameTest, IsNeverWrittenThrough) {
    const LateNameCase& c = GetParam();
    const std::string content = Random(5000, 11);
    const std::string local = Path("local");
    const std::string other = Path("other");
    WriteFile(other, "other's own bytes");
    if (c.fileBefore) WriteFile(local, "before");
    HttpTestPeer peer([&](KaPaxNet::Socket_t& s, int) {
        if (HttpTestPeer::ReadHead(s).empty()) return;
        // The name changes between the request and its reply.
        const std::string aside = Path("aside");
        if (c.link) {
            ASSERT_EQ(::symlink(other.c_str(), aside.c_str()), 0);
        } else {
            WriteFile(aside, "placed meanwhile");
        }
        ASSERT_EQ(::rename(aside.c_str(), local.c_str()), 0);
        HttpTestPeer::Send(s, HttpTestPeer::Ok(content));
    });
    const FxClient client(Config("1"));
    int number = 0;
    try {
        EXPECT_STREQ(
            client.GetFile(S("f"), S(local), U(peer.Url("/nuvfxserver/")), FxClient::Options().SetFxMode(c.mode))
                .GetMsg(),
            "OK");
    } catch (const KaPaxIo::IOException_t& e) {
        number = MessageNumber(e);
        const std::string text = e.GetMessageList().Format().Std();
        EXPECT_NE(text.find(local), std::string::npos) << text;
    }
    EXPECT_EQ(number, c.message);
    EXPECT_TRUE(ReadFile(other) == "other's own bytes") << ReadFile(other).size() << " bytes";
    struct stat st {};
    ASSERT_EQ(::lstat(local.c_str(), &st), 0);
    if (c.message == 0) {
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_TRUE(ReadFile(local) == content);
    } else {
        EXPECT_EQ(S_ISLNK(st.st_mode), c.link);
        if (!c.link) {
            EXPECT_EQ(ReadFile(local), "placed meanwhile");
        }
    }
    // Nothing else is left beside the name.
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "local" || name == "other") << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, FxClientLateNameTest,
                         ::testing::Values(LateNameCase{"CreateLink", FxClient::Create, false, true, 117},
                                           LateNameCase{"CreatePlainFile", FxClient::Create, false, false, 117},
                                           LateNameCase{"OverwriteLink", FxClient::Overwrite, true, true, 0},
                                           LateNameCase{"OverwriteNewLink", FxClient::Overwrite, false, true, 0},
                                           LateNameCase{"AppendLinkOverFile", FxClient::Append, true, true, 1150},
                                           LateNameCase{"AppendFileOverFile", FxClient::Append, true, false, 1150},
                                           LateNameCase{"AppendNewLink", FxClient::Append, false, true, 117},
                                           LateNameCase{"ResumeLinkOverFile", FxClient::Resume, true, true, 1150},
                                           LateNameCase{"ResumeNewLink", FxClient::Resume, false, true, 117}),
                         [](const ::testing::TestParamInfo<LateNameCase>& info) { return info.param.name; });

// An overwriting download that breaks off keeps the former file whole, and leaves nothing beside it.
TEST_F(FxClientTest, AnOverwritingDownloadThatBreaksOffKeepsTheFormerFile) {
    const std::string chunk(1024, 'x');
    HttpTestPeer peer([&](KaPaxNet::Socket_t& s, int) {
        if (HttpTestPeer::ReadHead(s).empty()) return;
        HttpTestPeer::Send(s, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" + chunk + "\r\n400\r\n" +
                                  chunk.substr(0, 100));
    });
    const std::string local = Path("local");
    WriteFile(local, "the former content");
    const FxClient client(Config("1"));
    EXPECT_THROW(client.GetFile(S("f"), S(local), U(peer.Url("/nuvfxserver/")), FxClient::Options()),
                 KaPaxMsg::Exception_t);
    EXPECT_TRUE(ReadFile(local) == "the former content") << ReadFile(local).size() << " bytes";
    size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
        EXPECT_EQ(entry.path().filename().string(), "local");
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
}

// Sets or clears the immutable flag of a directory (no entry can be made or removed there, even by
// root); false when the file system or the process cannot.
bool SetImmutable(const std::string& dir, bool on) {
    const KaPaxIo::FileDescriptor_t fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int flags = 0;
    if (!fd || ::ioctl(fd.Get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    return ::ioctl(fd.Get(), FS_IOC_SETFLAGS, &flags) == 0;
}

// A directory where no new file can be made: an overwriting download writes the file there in place.
TEST_F(FxClientTest, AnOverwritingDownloadWritesInPlaceWhereNoNewFileCanBeMade) {
    FxStallPeer peer;
    const std::string content = Random(3000, 13);
    peer.SetFile(content);
    const std::string sealed = Path("sealed");
    std::filesystem::create_directories(sealed);
    const std::string local = sealed + "/local";
    WriteFile(local, "the former content");
    if (!SetImmutable(sealed, true)) GTEST_SKIP() << "no immutable directories here";
    const FxClient client(Config());
    std::string status;
    try {
        status = client.GetFile(S("f"), S(local), U(peer.Url()), FxClient::Options()).GetMsg();
    } catch (const KaPaxMsg::Exception_t& e) {
        status = e.GetMessageList().Format().Std();
    }
    ASSERT_TRUE(SetImmutable(sealed, false));
    EXPECT_EQ(status, "OK");
    EXPECT_TRUE(ReadFile(local) == content);
}

// Overwriting downloads while another local user keeps swapping a fresh link to their file into the
// local name: the linked file is never written, whichever moment the swap hits.
TEST_F(FxClientTest, OverwritingDownloadsUnderALinkSwapNeverWriteThroughTheLink) {
    constexpr int Downloads = 400;
    constexpr auto MaxRun = std::chrono::seconds(60);
    FxStallPeer peer;
    const std::string content = Random(2000, 12);
    peer.SetFile(content);
    const std::string local = Path("local");
    const std::string other = Path("other");
    const std::string fresh = Path("fresh");
    WriteFile(other, "other's own bytes");
    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    std::thread swapper([&] {
        const auto end = std::chrono::steady_clock::now() + MaxRun;
        while (!stop && std::chrono::steady_clock::now() < end) {
            if (::symlink(other.c_str(), fresh.c_str()) == 0 && ::rename(fresh.c_str(), local.c_str()) == 0) ++swaps;
        }
    });
    const FxClient client(Config());
    int ok = 0;
    const auto end = std::chrono::steady_clock::now() + MaxRun;
    for (int i = 0; i < Downloads && std::chrono::steady_clock::now() < end; ++i) {
        try {
            if (std::string(client.GetFile(S("f"), S(local), U(peer.Url()), FxClient::Options()).GetMsg()) == "OK")
                ++ok;
        } catch (const KaPaxIo::IOException_t& e) {
            ADD_FAILURE() << e.GetMessageList().Format().Std();
        }
        if (ReadFile(other) != "other's own bytes") {
            ADD_FAILURE() << "the linked file was written at download " << i;
            break;
        }
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(ok, Downloads);
    EXPECT_GT(swaps.load(), 0);
    EXPECT_TRUE(ReadFile(other) == "other's own bytes") << ReadFile(other).size() << " bytes";
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "local" || name == "other" || name == "fresh") << name;
    }
}

// An overwriting download writes a new file beside the local name and moves it onto the name at
// the end. In a directory others may write, another file (or a link to a file elsewhere) may take
// the new file's name while the body comes: that one is never moved onto the local name, which
// keeps its former content, and the download fails (nuv-1152).
TEST_F(FxClientTest, AnOverwritingDownloadNeverMovesAFileThatTookItsNewFilesPlace) {
    const std::string half(256 * 1024, 'h');
    const std::string outside = Path("outside");
    WriteFile(outside, "outside");
    for (const bool link : {false, true}) {
        const std::string what = link ? "a link" : "a file";
        std::promise<void> swapped;
        std::shared_future<void> swappedDone = swapped.get_future().share();
        HttpTestPeer peer([&](KaPaxNet::Socket_t& s, int) {
            if (HttpTestPeer::ReadHead(s).empty()) return;
            HttpTestPeer::Send(
                s, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(2 * half.size()) + "\r\n\r\n" + half);
            if (swappedDone.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return;
            HttpTestPeer::Send(s, half);
        });
        const std::string local = Path(link ? "kept-link" : "kept-file");
        WriteFile(local, "former");
        KaPaxConfig::Configuration_t config = Config("1");
        config.SetAttrValue("RESPONSE_TIMEOUT", "60");
        const FxClient client(config);
        std::future<int> download = std::async(std::launch::async, [&] {
            try {
                client.GetFile(S("f"), S(local), U(peer.Url("/nuvfxserver/")), FxClient::Options());
                return 0;
            } catch (const KaPaxMsg::Exception_t& e) {
                return MessageNumber(e);
            }
        });
        // The new file holds the first half: its name is taken now.
        std::string name;
        const bool written = KaNuvHttpTest::WaitFor(
            [&] {
                for (const auto& e : std::filesystem::directory_iterator(dir_)) {
                    const std::string n = e.path().filename().string();
                    std::error_code ignored;
                    if (n.starts_with("." + std::filesystem::path(local).filename().string() + ".nuvfx-") &&
                        std::filesystem::file_size(e.path(), ignored) >= half.size() / 2) {
                        name = e.path().string();
                        return true;
                    }
                }
                return false;
            },
            30000);
        if (written) {
            std::filesystem::rename(name, name + ".away");
            if (link)
                std::filesystem::create_symlink(outside, name);
            else
                WriteFile(name, "intruder");
        }
        swapped.set_value();
        ASSERT_TRUE(written) << what;
        EXPECT_EQ(download.get(), 1152) << what;
        EXPECT_FALSE(std::filesystem::is_symlink(local)) << what;
        EXPECT_EQ(ReadFile(local), "former") << what;
        EXPECT_EQ(ReadFile(outside), "outside") << what;
    }
}

}  // namespace
