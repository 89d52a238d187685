#include "KaNuvSnf/HttpForwarder.h"
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvHttp/client/HttpClientImpl.h"
#include "KaNuvHttp/support/ClientTestSupport.h"
#include "KaNuvHttp/support/HttpTestPeer.h"
#include "KaNuvSnf/IForwardStored.h"
#include "KaNuvSnf/SnfOutputRequest.h"
#include "KaPaxIo/CharArrayInputStream_t.h"
#include "KaPaxNet/ServerSocket_t.h"
#include "KaSecSsl/SslServerConnection.h"
#include "KaNuvSnf/support/SnfTargetPeer.h"
#include "KaNuvSnf/support/SnfLogLines.h"
#include "KaNuvSnf/support/SnfTestSupport.h"
#include "platform/KaSec/TestPki.h"
#include "support/CaseName.h"
#include "support/ChildTestRun.h"
#include "support/ForwardingFileSystem.h"
#include "support/HeapInUse.h"

using KaNuvHttp::HttpClient;
using KaNuvHttp::HttpInputResponse;
using KaNuvHttpTest::HttpTestPeer;
using KaNuvSnf::HttpForwarder;
using KaNuvSnf::IForward;
using KaNuvSnf::SnfOutputRequest;
using KaNuvSnfTest::TargetPeer;
using KaPaxNet::Socket_t;
using KaPaxNet::URI_t;
using KaPaxStr::String_t;

namespace {

std::string RandomBytes(size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(random());
    return out;
}

class HttpForwarderTest : public KaNuvHttpTest::ClientFixture {
protected:
    void SetUp() override {
        ClientFixture::SetUp();
        dir_ = KaNuvSnfTest::MakeTempDir("kanuv-fwd");
        path_ = String_t((dir_ + "/").c_str());
        std::filesystem::create_directory(dir_ + "/snfd0");
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
        ClientFixture::TearDown();
    }

    // Stores `body` as the store does: scrambled, keyed with its relative path.
    String_t StoreBody(const std::string& body, const std::string& name = "snfd0/snf1") {
        const String_t relative(name.c_str());
        KaNuvSnfTest::StoreBodyFile(path_, relative, body);
        return relative;
    }

    HttpForwarder& Forwarder(bool nuvServer = true) {
        forwarder_ = std::make_unique<HttpForwarder>(MakeClient(nuvServer));
        return *forwarder_;
    }

    static SnfOutputRequest::Options Options() { return SnfOutputRequest::Options(); }

    // Forwards the stored `body` to `uri` four ways: to a server of this library and to one of
    // another maker, with the body read beforehand and from its file. `check` sees each forward's
    // result and response once its forwarder is gone.
    void ForwardStoredEveryWay(const URI_t& uri, const std::string& body,
                               const std::function<void(int result, const HttpInputResponse& response)>& check) {
        for (const bool nuvServer : {true, false}) {
            for (const bool readBefore : {true, false}) {
                SCOPED_TRACE(std::string(nuvServer ? "server of this library" : "server of another maker") +
                             (readBefore ? ", body read beforehand" : ", body from its file"));
                HttpInputResponse response;
                const int result = Forwarder(nuvServer).ForwardStored(
                    uri, path_, StoreBody(body), readBefore ? body.data() : nullptr,
                    readBefore ? static_cast<int>(body.size()) : 0, true, Options(), response, false, [] {});
                forwarder_.reset();
                check(result, response);
            }
        }
    }

    std::string dir_;
    String_t path_;
    std::unique_ptr<HttpForwarder> forwarder_;
};

// A port on loopback where nothing listens.
int ClosedPort() {
    KaPaxNet::ServerSocket_t listener(0, 1, String_t("127.0.0.1"));
    const int port = listener.GetLocalPort();
    listener.Close();
    return port;
}

// ---- The interface ------------------------------------------------------------------------------

// A forwarder of another maker implements the nine operations of IForward and nothing more.
class NineSlots final : public IForward {
public:
    int Forward(const URI_t&, const String_t&, const String_t&, bool, const SnfOutputRequest::Options&,
                HttpInputResponse&) override {
        return 1;
    }
    int Forward(const URI_t&, const KaPaxArray::CharArray_t&, bool, const SnfOutputRequest::Options&,
                HttpInputResponse&) override {
        return 2;
    }
    int Forward(const URI_t&, const String_t&, const String_t&, bool, const SnfOutputRequest::Options&) override {
        return 3;
    }
    int Forward(const URI_t&, const KaPaxIo::InputStream_t&, int, bool, const SnfOutputRequest::Options&) override {
        return 4;
    }
    int Forward(const URI_t&, const KaPaxIo::InputStream_t&, bool, const SnfOutputRequest::Options&) override {
        return 5;
    }
    int Forward(const URI_t&, const char*, int, bool, const SnfOutputRequest::Options&) override { return 6; }
    int Forward(const URI_t&, const KaPaxArray::CharArray_t&, bool, const SnfOutputRequest::Options&) override {
        return 7;
    }
    void ReleaseConnections() override {}
    bool GetKeepConnections() override { return false; }
};
static_assert(!std::is_abstract_v<NineSlots>);
static_assert(std::is_abstract_v<IForward> && std::is_polymorphic_v<IForward>);
static_assert(!std::has_virtual_destructor_v<IForward>);
template <class T>
constexpr bool HasForwardStored = requires {
    &T::ForwardStored;
};
static_assert(!HasForwardStored<IForward>);
// The stored body read beforehand is HttpForwarder's own interface beside IForward.
static_assert(HasForwardStored<KaNuvSnf::IForwardStored> && std::is_base_of_v<KaNuvSnf::IForwardStored, HttpForwarder>);
static_assert(std::is_base_of_v<IForward, HttpForwarder>);

// The slot (counted from 1) of a virtual member, from its pointer as the Itanium C++ ABI encodes it:
// the byte offset in the virtual table plus one.
template <class F>
std::ptrdiff_t SlotOf(F member) {
    static_assert(sizeof(F) == 2 * sizeof(std::ptrdiff_t));
    std::ptrdiff_t at = 0;
    std::memcpy(&at, &member, sizeof at);
    return at & 1 ? (at - 1) / static_cast<std::ptrdiff_t>(sizeof(void*)) + 1 : -1;
}

TEST(IForwardTest, NineOperationsInTheirSlotOrder) {
    using Options = const SnfOutputRequest::Options&;
    using Array = const KaPaxArray::CharArray_t&;
    using Stream = const KaPaxIo::InputStream_t&;
    EXPECT_EQ(SlotOf(static_cast<int (IForward::*)(const URI_t&, const String_t&, const String_t&, bool, Options,
                                                   HttpInputResponse&)>(&IForward::Forward)),
              1);
    EXPECT_EQ(SlotOf(static_cast<int (IForward::*)(const URI_t&, Array, bool, Options, HttpInputResponse&)>(
                  &IForward::Forward)),
              2);
    EXPECT_EQ(SlotOf(static_cast<int (IForward::*)(const URI_t&, const String_t&, const String_t&, bool, Options)>(
                  &IForward::Forward)),
              3);
    EXPECT_EQ(SlotOf(static_cast<int (IForward::*)(const URI_t&, Stream, int, bool, Options)>(&IForward::Forward)), 4);
    EXPECT_EQ(SlotOf(static_cast<int (IForward::*)(const URI_t&, Stream, bool, Options)>(&IForward::Forward)), 5);
    EXPECT_EQ(SlotOf(static_cast<int (IForward::*)(const URI_t&, const char*, int, bool, Options)>(&IForward::Forward)),
              6);
    EXPECT_EQ(SlotOf(static_cast<int (IForward::*)(const URI_t&, Array, bool, Options)>(&IForward::Forward)), 7);
    EXPECT_EQ(SlotOf(&IForward::ReleaseConnections), 8);
    EXPECT_EQ(SlotOf(&IForward::GetKeepConnections), 9);
    // Each slot calls the operation of its own place.
    NineSlots nine;
    IForward& f = nine;
    const URI_t target("http://127.0.0.1:1/");
    const KaPaxArray::CharArray_t data("x");
    HttpInputResponse response;
    const KaPaxIo::InputStream_t stream;
    EXPECT_EQ(f.Forward(target, String_t("a/"), String_t("b"), false, SnfOutputRequest::Options(), response), 1);
    EXPECT_EQ(f.Forward(target, data, false, SnfOutputRequest::Options(), response), 2);
    EXPECT_EQ(f.Forward(target, String_t("a/"), String_t("b"), false, SnfOutputRequest::Options()), 3);
    EXPECT_EQ(f.Forward(target, stream, 1, false, SnfOutputRequest::Options()), 4);
    EXPECT_EQ(f.Forward(target, stream, false, SnfOutputRequest::Options()), 5);
    EXPECT_EQ(f.Forward(target, "x", 1, false, SnfOutputRequest::Options()), 6);
    EXPECT_EQ(f.Forward(target, data, false, SnfOutputRequest::Options()), 7);
}

// ---- How replies are classified -----------------------------------------------------------------

struct Row {
    const char* status;
    TargetPeer::When when;
    int expected;
};

const Row Rows[] = {
    {"200 OK", TargetPeer::When::AfterBody, IForward::SNF_FW_SUCCEEDED},
    {"204 No Content", TargetPeer::When::AfterBody, IForward::SNF_FW_SUCCEEDED},
    {"301 Moved Permanently", TargetPeer::When::AfterBody, IForward::SNF_FW_CONNECTION_FAILED},
    {"404 Not Found", TargetPeer::When::AfterBody, IForward::SNF_FW_REJECTED},
    {"408 Request Timeout", TargetPeer::When::AfterBody, IForward::SNF_FW_RETRY_LATER},
    {"500 Internal Server Error", TargetPeer::When::AfterBody, IForward::SNF_FW_RETRY_LATER},
    {"503 Service Unavailable", TargetPeer::When::AfterBody, IForward::SNF_FW_RETRY_LATER},
    {"501 Not Implemented", TargetPeer::When::AfterBody, IForward::SNF_FW_REJECTED},
    {"505 HTTP Version Not Supported", TargetPeer::When::AfterBody, IForward::SNF_FW_REJECTED},
    {"700 Beyond", TargetPeer::When::AfterBody, IForward::SNF_FW_RETRY_LATER},
    {"401 Unauthorized", TargetPeer::When::AfterBody, IForward::SNF_FW_REJECTED},
    // Answered before "100 Continue": judged by the answer, as when it comes after the body.
    {"503 Service Unavailable", TargetPeer::When::Early, IForward::SNF_FW_RETRY_LATER},
    {"408 Request Timeout", TargetPeer::When::Early, IForward::SNF_FW_RETRY_LATER},
    {"404 Not Found", TargetPeer::When::Early, IForward::SNF_FW_REJECTED},
    {"500 Internal Server Error", TargetPeer::When::Early, IForward::SNF_FW_RETRY_LATER},
    {"403 Forbidden", TargetPeer::When::Early, IForward::SNF_FW_NOT_AUTHORIZED},
};

class HttpForwarderReplyTest : public HttpForwarderTest, public testing::WithParamInterface<Row> {};

TEST_P(HttpForwarderReplyTest, StoredBodyIsClassifiedByTheReply) {
    const Row& row = GetParam();
    TargetPeer target(row.status, row.when);
    const std::string body = RandomBytes(70000, 1);
    const String_t name = StoreBody(body);
    EXPECT_EQ(Forwarder().Forward(target.Uri(), path_, name, false, Options()), row.expected);
    ASSERT_TRUE(target.WaitFinished(1));
    EXPECT_EQ(target.Connections(), 1);
    const std::vector<std::string> heads = target.Heads();
    ASSERT_GE(heads.size(), 1u);
    EXPECT_EQ(heads[0].substr(0, heads[0].find("\r\n")), "PUT /snf HTTP/1.1");
    if (row.when == TargetPeer::When::AfterBody) {
        // The body went whole before the answer, whatever the answer was.
        ASSERT_EQ(target.Bodies().size(), 1u);
        EXPECT_TRUE(target.Bodies()[0] == body);
    } else {
        EXPECT_TRUE(target.Bodies().empty());
    }
}

TEST_P(HttpForwarderReplyTest, ByteArrayIsClassifiedByTheReply) {
    const Row& row = GetParam();
    TargetPeer target(row.status, row.when);
    const std::string body = RandomBytes(5000, 2);
    EXPECT_EQ(Forwarder().Forward(target.Uri(), KaPaxArray::CharArray_t(body.data(), static_cast<int>(body.size())),
                                  false, Options()),
              row.expected);
}

// A body read beforehand goes out in place of the file's bytes, and the wait task runs once the
// request has reached the target whole, before the reply is read; the results are the file's.
TEST_P(HttpForwarderReplyTest, StoredBodyReadBeforehandIsClassifiedByTheReplyAndWaitedOn) {
    const Row& row = GetParam();
    const std::string inFile = RandomBytes(5000, 4);
    const std::string readBefore = RandomBytes(7000, 5);
    for (const bool given : {true, false}) {
        SCOPED_TRACE(given);
        TargetPeer target(row.status, row.when);
        const String_t name = StoreBody(inFile);
        int waits = 0;
        size_t bodiesWhileWaiting = 0;
        HttpInputResponse response;
        const int result = Forwarder().ForwardStored(
            target.Uri(), path_, name, given ? readBefore.data() : nullptr,
            given ? static_cast<int>(readBefore.size()) : 0, false, Options(), response, false, [&] {
                ++waits;
                if (row.when == TargetPeer::When::AfterBody)
                    KaNuvHttpTest::WaitFor([&] { return !target.Bodies().empty(); }, 20000);
                bodiesWhileWaiting = target.Bodies().size();
            });
        // A body read beforehand waits for "100 Continue" as the file's does: a refusal before
        // it is judged alike.
        const bool early = row.when == TargetPeer::When::Early;
        EXPECT_EQ(result, row.expected);
        EXPECT_TRUE(response.IsNull());
        ASSERT_TRUE(target.WaitFinished(1));
        if (!early) {
            EXPECT_EQ(waits, 1);
            EXPECT_EQ(bodiesWhileWaiting, 1u);
            ASSERT_EQ(target.Bodies().size(), 1u);
            EXPECT_TRUE(target.Bodies()[0] == (given ? readBefore : inFile));
        } else {
            EXPECT_LE(waits, 1);
            EXPECT_TRUE(target.Bodies().empty());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, HttpForwarderReplyTest, testing::ValuesIn(Rows),
                         [](const testing::TestParamInfo<Row>& info) {
                             return KaNuvTest::CaseName(info.index, info.param.status,
                                                        info.param.when == TargetPeer::When::Early ? "early" : "");
                         });

// ---- One outcome, one result, whatever the slot -------------------------------------------------

// Each way a forward can end, over a real peer on loopback or a failure of the connection, with
// the result every slot gives: the file slots (1 and 3), the byte-array slots (2 and 7) and the
// queue workers' stored body read beforehand (with and without its reply), to a server of this
// library (with "Expect: 100-continue") and to one of another maker.
struct Outcome {
    const char* name;
    const char* status;  // null: no peer (`refused` or an unknown host)
    TargetPeer::When when;
    bool refused;
    int fileResult;
    int arrayResult;
    // To a server of another maker, where the body follows the head at once: an answer "before
    // the body" comes after it has gone, and is judged as such. -1: as to this library's servers.
    int otherResult = -1;
};

const Outcome Outcomes[] = {
    {"200 after body", "200 OK", TargetPeer::When::AfterBody, false, 0, 0},
    {"204 after body", "204 No Content", TargetPeer::When::AfterBody, false, 0, 0},
    {"301 after body", "301 Moved Permanently", TargetPeer::When::AfterBody, false, 2, 2},
    {"401 after body", "401 Unauthorized", TargetPeer::When::AfterBody, false, 3, 3},
    {"403 after body", "403 Forbidden", TargetPeer::When::AfterBody, false, 5, 5},
    {"404 after body", "404 Not Found", TargetPeer::When::AfterBody, false, 3, 3},
    {"408 after body", "408 Request Timeout", TargetPeer::When::AfterBody, false, 1, 1},
    {"500 after body", "500 Internal Server Error", TargetPeer::When::AfterBody, false, 1, 1},
    {"501 after body", "501 Not Implemented", TargetPeer::When::AfterBody, false, 3, 3},
    {"503 after body", "503 Service Unavailable", TargetPeer::When::AfterBody, false, 1, 1},
    {"505 after body", "505 HTTP Version Not Supported", TargetPeer::When::AfterBody, false, 3, 3},
    // Before the body: the refusal of an authorization (401 without credentials to answer with,
    // 403) is result 5; any other answer is judged as after the body.
    {"401 before body", "401 Unauthorized", TargetPeer::When::Early, false, 5, 5, 3},
    {"403 before body", "403 Forbidden", TargetPeer::When::Early, false, 5, 5},
    {"404 before body", "404 Not Found", TargetPeer::When::Early, false, 3, 3},
    {"408 before body", "408 Request Timeout", TargetPeer::When::Early, false, 1, 1},
    {"503 before body", "503 Service Unavailable", TargetPeer::When::Early, false, 1, 1},
    {"closed without answer", "200 OK", TargetPeer::When::Never, false, 2, 2},
    // A status line that cannot be read is no answer: kept for another try, as when none came.
    {"malformed status line after body", "HTTP/2.0 200 OK", TargetPeer::When::AfterBody, false, 2, 2},
    // A code no answer may carry is retry-later wherever the line comes, as a code past 599 is.
    {"code 099 after body", "099 Early", TargetPeer::When::AfterBody, false, 1, 1},
    {"code 099 before body", "099 Early", TargetPeer::When::Early, false, 1, 1},
    {"code 1000 after body", "1000 Beyond", TargetPeer::When::AfterBody, false, 1, 1},
    {"connection refused", nullptr, TargetPeer::When::AfterBody, true, 2, 2},
    {"unknown host", nullptr, TargetPeer::When::AfterBody, false, 4, 2},
};

class HttpForwarderOutcomeTest : public HttpForwarderTest, public testing::WithParamInterface<Outcome> {};

TEST_P(HttpForwarderOutcomeTest, EverySlotGivesTheResultOfTheOutcome) {
    const Outcome& row = GetParam();
    const std::string body = RandomBytes(3000, 9);
    const KaPaxArray::CharArray_t data(body.data(), static_cast<int>(body.size()));
    for (const bool nuvServer : {true, false}) {
        const std::vector<std::pair<std::string, std::function<int(HttpForwarder&, const URI_t&)>>> slots = {
            {"slot 1",
             [&](HttpForwarder& f, const URI_t& t) {
                 HttpInputResponse response;
                 const int result = f.Forward(t, path_, StoreBody(body), false, Options(), response);
                 if (!response.IsNull()) response.Close();
                 return result;
             }},
            {"slot 3",
             [&](HttpForwarder& f, const URI_t& t) { return f.Forward(t, path_, StoreBody(body), false, Options()); }},
            {"slot 2",
             [&](HttpForwarder& f, const URI_t& t) {
                 HttpInputResponse response;
                 const int result = f.Forward(t, data, false, Options(), response);
                 if (!response.IsNull()) response.Close();
                 return result;
             }},
            {"slot 7", [&](HttpForwarder& f, const URI_t& t) { return f.Forward(t, data, false, Options()); }},
        };
        std::vector<std::pair<std::string, std::function<int(HttpForwarder&, const URI_t&)>>> stored;
        for (const bool keep : {true, false}) {
            stored.emplace_back(
                keep ? "stored body with its reply" : "stored body", [&, keep](HttpForwarder& f, const URI_t& t) {
                    HttpInputResponse response;
                    const int result =
                        f.ForwardStored(t, path_, StoreBody("in the file"), body.data(), static_cast<int>(body.size()),
                                        false, Options(), response, keep, [] {});
                    if (!response.IsNull()) response.Close();
                    return result;
                });
        }
        auto run = [&](const std::string& slot, const std::function<int(HttpForwarder&, const URI_t&)>& call,
                       int expected) {
            SCOPED_TRACE(slot + (nuvServer ? ", server of this library" : ", server of another maker"));
            if (!row.status) {
                const URI_t target(row.refused ? ("http://127.0.0.1:" + std::to_string(ClosedPort()) + "/snf").c_str()
                                               : "http://no-such-host.invalid:8080/snf");
                EXPECT_EQ(call(Forwarder(nuvServer), target), expected);
                return;
            }
            TargetPeer target(row.status, row.when);
            EXPECT_EQ(call(Forwarder(nuvServer), target.Uri()), expected);
        };
        const bool other = !nuvServer && row.otherResult >= 0;
        for (const auto& [slot, call] : slots)
            run(slot, call,
                other                                  ? row.otherResult
                : slot == "slot 2" || slot == "slot 7" ? row.arrayResult
                                                       : row.fileResult);
        for (const auto& [slot, call] : stored) run(slot, call, other ? row.otherResult : row.fileResult);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, HttpForwarderOutcomeTest, testing::ValuesIn(Outcomes),
                         [](const testing::TestParamInfo<Outcome>& info) {
                             return KaNuvTest::CaseName(info.index, info.param.name, "");
                         });

TEST(HttpForwarderStatusTest, StatusCodesMapToResults) {
    const struct {
        int code;
        int expected;
    } cases[] = {
        {100, 0}, {101, 0}, {200, 0}, {204, 0}, {299, 0}, {300, 2}, {301, 2},  {399, 2}, {400, 3},
        {404, 3}, {408, 1}, {499, 3}, {500, 1}, {501, 3}, {502, 1}, {503, 1},  {505, 3}, {599, 1},
        {0, 1},   {99, 1},  {600, 1}, {700, 1}, {999, 1}, {-1, 1},  {1000, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(HttpForwarder::ClassifyStatus(c.code), c.expected) << c.code;
}

// ---- Failures before any reply ------------------------------------------------------------------

TEST_F(HttpForwarderTest, RefusedConnectionIsConnectionFailed) {
    const String_t name = StoreBody("abc");
    const URI_t target(("http://127.0.0.1:" + std::to_string(ClosedPort()) + "/snf").c_str());
    HttpForwarder& forwarder = Forwarder();
    EXPECT_EQ(forwarder.Forward(target, path_, name, false, Options()), IForward::SNF_FW_CONNECTION_FAILED);
    EXPECT_EQ(forwarder.Forward(target, "abc", 3, false, Options()), IForward::SNF_FW_CONNECTION_FAILED);
}

TEST_F(HttpForwarderTest, UnknownHostIsTargetInvalidExceptForByteArrays) {
    const String_t name = StoreBody("abc");
    const URI_t target("http://no-such-host.invalid:8080/snf");
    HttpForwarder& forwarder = Forwarder();
    HttpInputResponse response;
    EXPECT_EQ(forwarder.Forward(target, path_, name, false, Options()), IForward::SNF_FW_TARGET_INVALID);
    EXPECT_EQ(forwarder.Forward(target, path_, name, false, Options(), response), IForward::SNF_FW_TARGET_INVALID);
    EXPECT_EQ(forwarder.Forward(target, "abc", 3, false, Options()), IForward::SNF_FW_TARGET_INVALID);
    const KaPaxIo::CharArrayInputStream_t stream("abc", 3);
    EXPECT_EQ(forwarder.Forward(target, stream, 3, false, Options()), IForward::SNF_FW_TARGET_INVALID);
    // The byte-array variants report any failure to open as a failed connection.
    const KaPaxArray::CharArray_t data("abc");
    EXPECT_EQ(forwarder.Forward(target, data, false, Options()), IForward::SNF_FW_CONNECTION_FAILED);
    EXPECT_EQ(forwarder.Forward(target, data, false, Options(), response), IForward::SNF_FW_CONNECTION_FAILED);
}

class HttpForwarderTlsTest : public HttpForwarderTest {
protected:
    static void SetUpTestSuite() {
        pki = std::make_unique<KaSecTest::TestPki>();
        node = pki->Issue("core-node-7");
    }
    static void TearDownTestSuite() { pki.reset(); }

    static std::unique_ptr<KaSecTest::TestPki> pki;
    static KaSecTest::TestPki::Node node;
};

std::unique_ptr<KaSecTest::TestPki> HttpForwarderTlsTest::pki;
KaSecTest::TestPki::Node HttpForwarderTlsTest::node;

TEST_F(HttpForwarderTlsTest, ServerWithAnotherCoreIdIsTargetIdMismatch) {
    std::atomic<int> bodies{0};
    HttpTestPeer peer([&](Socket_t& s, int) {
        KaSecSsl::SslConnection::Options o;
        o.SetOwnCertificate(node.certificateFile, node.keyFile, "");
        KaSecSsl::SslServerConnection ssl(s, o);
        for (std::string head; !(head = HttpTestPeer::ReadHead(ssl)).empty();) {
            if (HttpTestPeer::Field(head, "expect") == "100-continue")
                HttpTestPeer::Send(ssl, "HTTP/1.1 100 Continue\r\n\r\n");
            HttpTestPeer::ReadChunked(ssl);
            ++bodies;
            HttpTestPeer::Send(ssl, "HTTP/1.1 204 No Content\r\n\r\n");
        }
    });
    configuration.SetAttrValue("SSL_CA_CERTIFICATE_FILENAME", pki->GetCaFile().c_str());
    const String_t name = StoreBody("for core-node-7 only");
    const URI_t target(("https://127.0.0.1:" + std::to_string(peer.Port()) + "/snf").c_str());
    HttpForwarder& forwarder = Forwarder();
    SnfOutputRequest::Options other;
    other.SetTargetID("core-node-8");
    EXPECT_EQ(forwarder.Forward(target, path_, name, false, other), IForward::SNF_FW_TARGET_ID_MISMATCH);
    EXPECT_EQ(forwarder.Forward(target, "abc", 3, false, other), IForward::SNF_FW_TARGET_ID_MISMATCH);
    EXPECT_EQ(bodies.load(), 0);
    SnfOutputRequest::Options right;
    right.SetTargetID("core-node-7");
    EXPECT_EQ(forwarder.Forward(target, path_, name, false, right), IForward::SNF_FW_SUCCEEDED);
    EXPECT_EQ(bodies.load(), 1);
}

// ---- The stored body ----------------------------------------------------------------------------

TEST_F(HttpForwarderTest, MissingBodyFileDirectoryOrFifoIsBodyMissingWithoutAConnection) {
    TargetPeer target("200 OK");
    HttpForwarder& forwarder = Forwarder();
    HttpInputResponse response;
    EXPECT_EQ(forwarder.Forward(target.Uri(), path_, String_t("snfd0/snf9"), false, Options()),
              IForward::SNF_FW_BODY_MISSING);
    EXPECT_EQ(forwarder.Forward(target.Uri(), path_, String_t("snfd0"), false, Options(), response),
              IForward::SNF_FW_BODY_MISSING);
    EXPECT_TRUE(response.IsNull());
    // Not a regular file: refused without waiting for a writer.
    ASSERT_EQ(::mkfifo((dir_ + "/snfd0/snf5").c_str(), 0600), 0);
    EXPECT_EQ(forwarder.Forward(target.Uri(), path_, String_t("snfd0/snf5"), false, Options()),
              IForward::SNF_FW_BODY_MISSING);
    const String_t name = StoreBody("gone");
    std::filesystem::remove(dir_ + "/snfd0/snf1");
    EXPECT_EQ(forwarder.Forward(target.Uri(), path_, name, false, Options()), IForward::SNF_FW_BODY_MISSING);
    EXPECT_EQ(target.Connections(), 0);
}

// A body that cannot be opened is told in an ERROR naming it and the errno. The request ends only
// when the body itself is lost (gone, or a directory in its place); for a cause that may pass (no
// permission, a link in the file's or the directory's place) it waits and the body is kept.
TEST_F(HttpForwarderTest, AnUnopenableBodyIsToldAndEndsItsRequestOnlyWhenTheBodyItselfIsLost) {
    if (KaNuvTest::RanWithoutFileRights()) return;
    const std::string outside = dir_ + "-outside";
    std::filesystem::create_directories(outside);
    KaNuvSnfTest::WriteFile(outside + "/snf1", "outside");
    struct Case {
        const char* name;
        const char* relative;
        std::function<void()> prepare;
        int expected;
        int error;
    };
    const Case cases[] = {
        {"Missing", "snfd0/snf9", [] {}, IForward::SNF_FW_BODY_MISSING, ENOENT},
        {"DirectoryInItsPlace", "snfd0/snfA", [&] { std::filesystem::create_directory(dir_ + "/snfd0/snfA"); },
         IForward::SNF_FW_BODY_MISSING, EISDIR},
        {"LinkInItsPlace", "snfd0/snfB",
         [&] { ASSERT_EQ(::symlink((outside + "/snf1").c_str(), (dir_ + "/snfd0/snfB").c_str()), 0); },
         IForward::SNF_FW_CONNECTION_FAILED, ELOOP},
        {"DirectoryALink", "snfd7/snf1", [&] { ASSERT_EQ(::symlink(outside.c_str(), (dir_ + "/snfd7").c_str()), 0); },
         IForward::SNF_FW_CONNECTION_FAILED, ENOTDIR},
        {"DirectoryUnreadable", "snfd5/snf1",
         [&] {
             std::filesystem::create_directory(dir_ + "/snfd5");
             StoreBody("kept", "snfd5/snf1");
             ASSERT_EQ(::chmod((dir_ + "/snfd5").c_str(), 0), 0);
         },
         IForward::SNF_FW_CONNECTION_FAILED, EACCES},
    };
    TargetPeer target("200 OK");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        KaNuvSnfTest::LogLines log;
        EXPECT_EQ(Forwarder().Forward(target.Uri(), path_, String_t(c.relative), false, Options()), c.expected);
        EXPECT_EQ(log.Count("ERROR", dir_ + "/" + c.relative), 1u) << log.All();
        EXPECT_EQ(log.Count("ERROR", "errno: " + std::to_string(c.error) + " "), 1u) << log.All();
    }
    EXPECT_EQ(target.Connections(), 0);
    EXPECT_EQ(KaNuvSnfTest::ReadFile(outside + "/snf1"), "outside");
    // The body kept is sent once it can be read again.
    ASSERT_EQ(::chmod((dir_ + "/snfd5").c_str(), 0700), 0);
    EXPECT_EQ(Forwarder().Forward(target.Uri(), path_, String_t("snfd5/snf1"), false, Options()),
              IForward::SNF_FW_SUCCEEDED);
    std::error_code ignored;
    std::filesystem::remove_all(outside, ignored);
}

// A regular file outside the buffer's body form, or another file than a regular one in a body's
// place, is refused (result 6, no connection) in an ERROR that says so, not by a system error.
TEST_F(HttpForwarderTest, AFileThatIsNoBodyIsRefusedSayingWhatItIs) {
    const std::string outside = dir_ + "-outside";
    std::filesystem::create_directories(outside + "/snfd0");
    KaNuvSnfTest::WriteFile(outside + "/plain.txt", "outside");
    KaNuvSnfTest::WriteFile(dir_ + "/notes.txt", "beside");
    ASSERT_EQ(::mkfifo((dir_ + "/snfd0/snf5").c_str(), 0600), 0);
    struct Case {
        const char* name;
        String_t path;
        String_t relative;
        const char* said;
    };
    const Case cases[] = {
        {"BesideTheBodies", path_, String_t("notes.txt"), "is not that of a body file of the buffer"},
        {"Outside", String_t((outside + "/").c_str()), String_t("plain.txt"),
         "is not that of a body file of the buffer"},
        {"UpAndOut", path_,
         String_t(("../" + std::filesystem::path(outside).filename().string() + "/plain.txt").c_str()),
         "is not that of a body file of the buffer"},
        {"Fifo", path_, String_t("snfd0/snf5"), "another file than a regular one is in its place"},
    };
    TargetPeer target("200 OK");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool withReply : {false, true}) {
            KaNuvSnfTest::LogLines log;
            HttpInputResponse response;
            const int result = withReply
                                   ? Forwarder().Forward(target.Uri(), c.path, c.relative, false, Options(), response)
                                   : Forwarder().Forward(target.Uri(), c.path, c.relative, false, Options());
            EXPECT_EQ(result, IForward::SNF_FW_BODY_MISSING);
            EXPECT_EQ(log.Count("ERROR", (c.path + c.relative).Std()), 1u) << log.All();
            EXPECT_EQ(log.Count("ERROR", c.said), 1u) << log.All();
            EXPECT_EQ(log.Count("ERROR", "errno"), 0u) << log.All();
            EXPECT_EQ(log.Count("ERROR", "Invalid argument"), 0u) << log.All();
        }
    }
    EXPECT_EQ(target.Connections(), 0);
    EXPECT_EQ(KaNuvSnfTest::ReadFile(outside + "/plain.txt"), "outside");
    std::error_code ignored;
    std::filesystem::remove_all(outside, ignored);
}

TEST_F(HttpForwarderTest, EmptyBodyFileSendsAnEmptyBody) {
    TargetPeer target("200 OK");
    const String_t name = StoreBody("");
    EXPECT_EQ(Forwarder(false).Forward(target.Uri(), path_, name, false, Options()), IForward::SNF_FW_SUCCEEDED);
    ASSERT_TRUE(target.WaitFinished(1));
    ASSERT_EQ(target.Bodies().size(), 1u);
    EXPECT_EQ(target.Bodies()[0], "");
    EXPECT_EQ(HttpTestPeer::Field(target.Heads()[0], "content-length"), "0");
}

TEST_F(HttpForwarderTest, LargeBodyFileArrivesExactlyAndTheReplyCanBeHandedBack) {
    for (bool nuvServer : {true, false}) {
        SCOPED_TRACE(nuvServer);
        TargetPeer target("200 OK");
        // Several copy chunks and an odd tail.
        const std::string body = RandomBytes(3 * HttpForwarder::CopyChunkBytes + 12345, 3);
        const String_t name = StoreBody(body);
        HttpInputResponse response;
        EXPECT_EQ(Forwarder(nuvServer).Forward(target.Uri(), path_, name, true, Options(), response),
                  IForward::SNF_FW_SUCCEEDED);
        ASSERT_FALSE(response.IsNull());
        EXPECT_EQ(std::atoi(response.GetStatus().GetCode()), 200);
        EXPECT_EQ(ReadAll(response), "");
        response.Close();
        ASSERT_EQ(target.Bodies().size(), 1u);
        EXPECT_TRUE(target.Bodies()[0] == body);
        if (!nuvServer) {
            EXPECT_EQ(HttpTestPeer::Field(target.Heads()[0], "content-length"), std::to_string(body.size()));
        }
    }
}

// A file system on which a body file loses its second half between the look at its length and
// the reading of its bytes, as when it is cut behind the store's back.
class ShrinkingFileSystem : public KaNuvTest::ForwardingFileSystem {
public:
    int Open(const char* path, int flags, mode_t mode) override {
        const int fd = next_.Open(path, flags, mode);
        std::lock_guard<std::mutex> lock(mutex_);
        if (fd >= 0 && (flags & O_ACCMODE) == O_RDONLY) readers_[fd] = path;
        return fd;
    }
    int OpenAt(int dirFd, const char* name, int flags, mode_t mode) override {
        const int fd = next_.OpenAt(dirFd, name, flags, mode);
        std::lock_guard<std::mutex> lock(mutex_);
        if (fd >= 0 && (flags & O_ACCMODE) == O_RDONLY) readers_[fd] = PathAt(dirFd, name);
        return fd;
    }
    ssize_t Read(int fd, void* buffer, size_t length) override {
        std::string path;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = readers_.find(fd);
            if (it != readers_.end()) {
                path = it->second;
                readers_.erase(it);
            }
        }
        struct stat status {};
        if (!path.empty() && ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode))
            if (::truncate(path.c_str(), status.st_size / 2) != 0) return -1;
        return next_.Read(fd, buffer, length);
    }
    int Close(int fd) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            readers_.erase(fd);
        }
        return next_.Close(fd);
    }

private:
    std::mutex mutex_;
    // Descriptors opened for reading and not read yet, with their paths.
    std::map<int, std::string> readers_;
};

TEST_F(HttpForwarderTest, BodyFileShorterThanItsLengthFailsAndNeverArrivesWhole) {
    for (bool nuvServer : {true, false}) {
        SCOPED_TRACE(nuvServer);
        TargetPeer target("200 OK");
        const String_t name = StoreBody(RandomBytes(100000, 4));
        ShrinkingFileSystem shrinking;
        int result;
        {
            KaNuvTest::CurrentFileSystem current(shrinking);
            result = Forwarder(nuvServer).Forward(target.Uri(), path_, name, true, Options());
        }
        EXPECT_EQ(result, IForward::SNF_FW_CONNECTION_FAILED);
        ASSERT_TRUE(target.WaitFinished(1));
        // The target saw the connection end inside the body: it took nothing for a whole body.
        EXPECT_TRUE(target.Bodies().empty());
        EXPECT_EQ(forwarder_->GetKeepConnections(), false);
    }
}

// ---- Write failures of each variant -------------------------------------------------------------

TEST_F(HttpForwarderTest, FailedBodyWriteIsConnectionFailedButRetryLaterFromABuffer) {
    // More than the sockets' buffers hold, so that the writes meet the target's close.
    const std::string body = RandomBytes(24 << 20, 5);
    const String_t name = StoreBody(body);
    const KaPaxArray::CharArray_t data(body.data(), static_cast<int>(body.size()));
    struct Case {
        const char* name;
        std::function<int(HttpForwarder&, const URI_t&)> forward;
        int expected;
    };
    const Case cases[] = {
        {"file", [&](HttpForwarder& f, const URI_t& t) { return f.Forward(t, path_, name, false, Options()); },
         IForward::SNF_FW_CONNECTION_FAILED},
        {"array", [&](HttpForwarder& f, const URI_t& t) { return f.Forward(t, data, false, Options()); },
         IForward::SNF_FW_CONNECTION_FAILED},
        {"buffer",
         [&](HttpForwarder& f, const URI_t& t) {
             return f.Forward(t, body.data(), static_cast<int>(body.size()), false, Options());
         },
         IForward::SNF_FW_RETRY_LATER},
        {"stream",
         [&](HttpForwarder& f, const URI_t& t) {
             const KaPaxIo::CharArrayInputStream_t stream(body.data(), static_cast<int>(body.size()));
             return f.Forward(t, stream, false, Options());
         },
         IForward::SNF_FW_CONNECTION_FAILED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TargetPeer target("200 OK", TargetPeer::When::Never);
        EXPECT_EQ(c.forward(Forwarder(false), target.Uri()), c.expected);
        EXPECT_TRUE(target.Bodies().empty());
    }
}

// ---- The stream and buffer variants -------------------------------------------------------------

TEST_F(HttpForwarderTest, StreamSendsExactlyItsLength) {
    const std::string content = RandomBytes(100000, 6);
    {
        TargetPeer target("200 OK");
        const KaPaxIo::CharArrayInputStream_t stream(content.data(), static_cast<int>(content.size()));
        EXPECT_EQ(Forwarder(false).Forward(target.Uri(), stream, 40000, false, Options()), IForward::SNF_FW_SUCCEEDED);
        ASSERT_EQ(target.Bodies().size(), 1u);
        EXPECT_TRUE(target.Bodies()[0] == content.substr(0, 40000));
    }
    {
        TargetPeer target("200 OK");
        const KaPaxIo::CharArrayInputStream_t stream(content.data(), static_cast<int>(content.size()));
        EXPECT_EQ(Forwarder().Forward(target.Uri(), stream, false, Options()), IForward::SNF_FW_SUCCEEDED);
        ASSERT_EQ(target.Bodies().size(), 1u);
        EXPECT_TRUE(target.Bodies()[0] == content);
    }
    for (bool nuvServer : {true, false}) {
        SCOPED_TRACE(nuvServer);
        // A stream that ends before its length fails; the target never takes a whole body.
        TargetPeer target("200 OK");
        const KaPaxIo::CharArrayInputStream_t stream(content.data(), static_cast<int>(content.size()));
        EXPECT_EQ(Forwarder(nuvServer).Forward(target.Uri(), stream, 150000, false, Options()),
                  IForward::SNF_FW_CONNECTION_FAILED);
        ASSERT_TRUE(target.WaitFinished(1));
        EXPECT_TRUE(target.Bodies().empty());
    }
    TargetPeer target("200 OK");
    const KaPaxIo::CharArrayInputStream_t stream("x", 1);
    EXPECT_EQ(Forwarder().Forward(target.Uri(), stream, -1, false, Options()), IForward::SNF_FW_CONNECTION_FAILED);
    EXPECT_EQ(Forwarder().Forward(target.Uri(), static_cast<const char*>(nullptr), 4, false, Options()),
              IForward::SNF_FW_CONNECTION_FAILED);
    EXPECT_EQ(target.Connections(), 0);
}

TEST_F(HttpForwarderTest, BufferAndByteArrayBodiesArrive) {
    TargetPeer target("201 Created");
    HttpForwarder& forwarder = Forwarder();
    EXPECT_EQ(forwarder.Forward(target.Uri(), "one", 3, true, Options()), IForward::SNF_FW_SUCCEEDED);
    EXPECT_EQ(forwarder.Forward(target.Uri(), KaPaxArray::CharArray_t("two"), true, Options()),
              IForward::SNF_FW_SUCCEEDED);
    HttpInputResponse response;
    EXPECT_EQ(forwarder.Forward(target.Uri(), KaPaxArray::CharArray_t("three"), true, Options(), response),
              IForward::SNF_FW_SUCCEEDED);
    ASSERT_FALSE(response.IsNull());
    EXPECT_EQ(std::atoi(response.GetStatus().GetCode()), 201);
    response.Close();
    EXPECT_EQ(target.Bodies(), (std::vector<std::string>{"one", "two", "three"}));
    // Kept connections carry them all.
    EXPECT_EQ(target.Connections(), 1);
}

TEST_F(HttpForwarderTest, ReplyWhoseBodyIsCutStillCountsByItsStatus) {
    // The target took the body and answered 200; its answer's body then breaks off.
    HttpTestPeer peer([](Socket_t& s, int) {
        const std::string head = HttpTestPeer::ReadHead(s);
        HttpTestPeer::ReadExactly(s, std::stoul(HttpTestPeer::Field(head, "content-length")));
        HttpTestPeer::Send(s, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nabc");
    });
    const String_t name = StoreBody("delivered");
    const URI_t target(peer.Url("/snf").c_str());
    EXPECT_EQ(Forwarder(false).Forward(target, path_, name, true, Options()), IForward::SNF_FW_SUCCEEDED);
}

// ---- A reply that is not kept --------------------------------------------------------------------

// A target that takes the request whole and answers 200 with a body that has no end: sent as fast
// as it goes, or a byte every few milliseconds, chunked or under a length past any cap, up to
// `limit` bytes. It counts the body bytes it got out before the client hung up.
struct EndlessReply {
    const char* name;
    bool chunked;
    int pauseMs;
    long long limit;
};

const EndlessReply EndlessReplies[] = {
    {"endless chunked", true, 0, 300LL << 20},
    {"endless under a length of 1 GiB", false, 0, 300LL << 20},
    {"chunked a byte at a time", true, 5, 2000},
};

// Reads a request's body as it is framed: by its length, or in chunks (to a server of this library).
void ReadRequestBody(const KaPaxIo::Connection_t& s, const std::string& head) {
    if (HttpTestPeer::Field(head, "transfer-encoding") == "chunked")
        HttpTestPeer::ReadChunked(s);
    else
        HttpTestPeer::ReadExactly(s, std::stoul(HttpTestPeer::Field(head, "content-length")));
}

class EndlessTarget {
public:
    // Over TLS with `node`'s certificate when given.
    explicit EndlessTarget(const EndlessReply& reply, const KaSecTest::TestPki::Node* node = nullptr)
        : reply_(reply), node_(node), peer_([this](Socket_t& s, int) { Serve(s); }) {}
    URI_t Uri() const {
        return URI_t(((node_ ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(peer_.Port()) + "/snf")
                         .c_str());
    }
    // Body bytes sent on the last connection, once it ended.
    bool WaitEnded(int n) const {
        return KaNuvHttpTest::WaitFor([&] { return ended_.load() >= n; }, 60000);
    }
    long long LastSent() const { return lastSent_.load(); }

private:
    void Serve(Socket_t& s) {
        if (!node_) {
            Run(s);
            return;
        }
        try {
            KaSecSsl::SslConnection::Options o;
            o.SetOwnCertificate(node_->certificateFile, node_->keyFile, "");
            KaSecSsl::SslServerConnection ssl(s, o);
            Run(ssl);
        } catch (...) {
            ++ended_;
        }
    }
    void Run(const KaPaxIo::Connection_t& s) {
        long long sent = 0;
        try {
            const std::string head = HttpTestPeer::ReadHead(s);
            if (HttpTestPeer::Field(head, "expect") == "100-continue")
                HttpTestPeer::Send(s, "HTTP/1.1 100 Continue\r\n\r\n");
            ReadRequestBody(s, head);
            HttpTestPeer::Send(s, std::string("HTTP/1.1 200 OK\r\n") +
                                      (reply_.chunked ? "Transfer-Encoding: chunked" : "Content-Length: 1073741824") +
                                      "\r\n\r\n");
            const std::string piece(reply_.pauseMs > 0 ? 1 : 65536, 'x');
            char size[16];
            std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
            const std::string framed = reply_.chunked ? size + piece + "\r\n" : piece;
            while (sent < reply_.limit) {
                HttpTestPeer::Send(s, framed);
                sent += static_cast<long long>(piece.size());
                if (reply_.pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply_.pauseMs));
            }
            if (reply_.chunked) HttpTestPeer::Send(s, "0\r\n\r\n");
        } catch (...) {
            // The client hung up.
        }
        lastSent_ = sent;
        ++ended_;
    }

    const EndlessReply reply_;
    const KaSecTest::TestPki::Node* node_;
    std::atomic<long long> lastSent_{0};
    std::atomic<int> ended_{0};
    HttpTestPeer peer_;
};

class HttpForwarderEndlessReplyTest : public HttpForwarderTest, public testing::WithParamInterface<EndlessReply> {};

// The queue workers' stored body, read beforehand or from its file, to servers of both kinds: the
// reply is not kept, so its status decides, and the rest of it is read away within the bounds of a
// close (MaxReadAwayBytes, ReadAwayMs): the forward ends long before the target's reply would.
TEST_P(HttpForwarderEndlessReplyTest, IsADeliveryAndTheRestIsNotReadToItsEnd) {
    const EndlessReply& reply = GetParam();
    EndlessTarget target(reply);
    int connections = 0;
    ForwardStoredEveryWay(target.Uri(), RandomBytes(3000, 11), [&](int result, const HttpInputResponse& response) {
        EXPECT_EQ(result, IForward::SNF_FW_SUCCEEDED);
        EXPECT_TRUE(response.IsNull());
        ASSERT_TRUE(target.WaitEnded(++connections));
        EXPECT_LT(target.LastSent(), reply.limit) << "the reply was read to its end";
    });
}

INSTANTIATE_TEST_SUITE_P(Table, HttpForwarderEndlessReplyTest, testing::ValuesIn(EndlessReplies),
                         [](const testing::TestParamInfo<EndlessReply>& info) {
                             return KaNuvTest::CaseName(info.index, info.param.name, "");
                         });

// The same over TLS: a 200 whose body has no end is a delivery, the rest read away within the
// bounds of a close, for the stored body read beforehand and the one from its file.
TEST_F(HttpForwarderTlsTest, AReplyWithAnEndlessBodyIsADelivery) {
    configuration.SetAttrValue("SSL_CA_CERTIFICATE_FILENAME", pki->GetCaFile().c_str());
    const EndlessReply reply{"endless chunked", true, 0, 300LL << 20};
    EndlessTarget target(reply, &node);
    int connections = 0;
    ForwardStoredEveryWay(target.Uri(), RandomBytes(3000, 14), [&](int result, const HttpInputResponse&) {
        EXPECT_EQ(result, IForward::SNF_FW_SUCCEEDED);
        ASSERT_TRUE(target.WaitEnded(++connections));
        EXPECT_LT(target.LastSent(), reply.limit) << "the reply was read to its end";
    });
}

// ---- A reply kept in memory -----------------------------------------------------------------------

// The answer to a memory-based request of the client (the form a stored body read beforehand once
// took, and a request of the application may still take) is read into memory whole; it takes about
// its size at its peak, not twice it: the bytes the heap holds, looked at every millisecond while
// the answer comes, grow by at most the body and a few pieces. Fixed length and chunked, 48 MiB.
TEST_F(HttpForwarderTest, AnAnswerReadIntoMemoryPeaksNearItsSize) {
    constexpr size_t bodyBytes = 48u << 20;
    constexpr size_t slack = 6u << 20;
    for (const bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "fixed length");
        HttpTestPeer peer([&](Socket_t& s, int) {
            const std::string head = HttpTestPeer::ReadHead(s);
            ReadRequestBody(s, head);
            HttpTestPeer::Send(s, "HTTP/1.1 200 OK\r\n" +
                                      (chunked ? std::string("Transfer-Encoding: chunked")
                                               : "Content-Length: " + std::to_string(bodyBytes)) +
                                      "\r\n\r\n");
            const std::string piece(65536, 'k');
            const std::string framed = chunked ? "10000\r\n" + piece + "\r\n" : piece;
            for (size_t sent = 0; sent < bodyBytes; sent += piece.size()) HttpTestPeer::Send(s, framed);
            if (chunked) HttpTestPeer::Send(s, "0\r\n\r\n");
            HttpTestPeer::ReadHead(s);
        });
        const HttpClient client = MakeClient(false);
        KaNuvHttp::HttpOutputRequest request =
            client.CreateRequest(KaNuvHttp::HttpMethod::PUT, URI_t(peer.Url("/snf").c_str()), false, true);
        request.Write("body", 4);
        request.Close();
        const size_t before = KaNuvTest::HeapInUse();
        std::atomic<bool> done{false};
        std::atomic<size_t> peak{before};
        std::thread sampler([&] {
            while (!done.load()) {
                const size_t now = KaNuvTest::HeapInUse();
                if (now > peak.load()) peak = now;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        HttpInputResponse response;
        try {
            response = request.ReceiveResponse();
        } catch (...) {
        }
        done = true;
        sampler.join();
        ASSERT_FALSE(response.IsNull());
        EXPECT_LE(peak.load() - before, bodyBytes + slack)
            << "the heap grew by " << (peak.load() - before) << " bytes for a body of " << bodyBytes;
        size_t got = 0;
        char buffer[65536];
        for (int n; (n = response.Read(buffer, sizeof buffer)) >= 0;) got += static_cast<size_t>(n);
        EXPECT_EQ(got, bodyBytes);
        response.Close();
    }
}

// ---- A stop cuts the deliveries under way --------------------------------------------------------

// A target that takes the request whole and keeps silent. A cut ends the stored body's delivery at
// once with result 2 (the order waits for another try), and one begun while the cut holds makes no
// connection; after the cut, deliveries run again.
TEST_F(HttpForwarderTest, ACutEndsADeliveryToASilentTargetAndNoneBeginsWhileItHolds) {
    std::atomic<int> bodies{0};
    HttpTestPeer peer([&](Socket_t& s, int) {
        const std::string head = HttpTestPeer::ReadHead(s);
        if (HttpTestPeer::Field(head, "expect") == "100-continue")
            HttpTestPeer::Send(s, "HTTP/1.1 100 Continue\r\n\r\n");
        ReadRequestBody(s, head);
        ++bodies;
        // Silent until the client hangs up: longer than the test waits for the cut.
        s.SetSoTimeout(180000);
        HttpTestPeer::ReadHead(s);
    });
    // A silent target holds a delivery for the response time-out: longer than the test waits.
    configuration.SetAttrValue("RESPONSE_TIMEOUT", "120");
    const URI_t target(peer.Url("/snf").c_str());
    const std::string body = RandomBytes(2000, 12);
    for (const bool nuvServer : {true, false}) {
        for (const bool readBefore : {true, false}) {
            SCOPED_TRACE(std::string(nuvServer ? "server of this library" : "server of another maker") +
                         (readBefore ? ", body read beforehand" : ", body from its file"));
            HttpForwarder& forwarder = Forwarder(nuvServer);
            const int before = bodies.load();
            auto forward = [&] {
                HttpInputResponse response;
                return forwarder.ForwardStored(target, path_, StoreBody(body), readBefore ? body.data() : nullptr,
                                               readBefore ? static_cast<int>(body.size()) : 0, true, Options(),
                                               response, readBefore, [] {});
            };
            auto running = std::async(std::launch::async, forward);
            ASSERT_TRUE(KaNuvHttpTest::WaitFor([&] { return bodies.load() == before + 1; }, 20000));
            EXPECT_EQ(forwarder.DeliveriesUnderWay(), 1);
            forwarder.CutDeliveries(true);
            ASSERT_EQ(running.wait_for(std::chrono::seconds(60)), std::future_status::ready)
                << "the cut delivery still waits for the reply";
            EXPECT_EQ(running.get(), IForward::SNF_FW_CONNECTION_FAILED);
            EXPECT_EQ(forwarder.DeliveriesUnderWay(), 0);
            const int connections = peer.Connections();
            EXPECT_EQ(forward(), IForward::SNF_FW_CONNECTION_FAILED);
            EXPECT_EQ(peer.Connections(), connections) << "a delivery begun while cut connected";
            forwarder.CutDeliveries(false);
            forwarder_.reset();
        }
    }
}

// ---- Headers, connections, RC mode --------------------------------------------------------------

TEST_F(HttpForwarderTest, RequestCarriesMethodContentTypeAndConnectionClose) {
    TargetPeer target("200 OK");
    HttpForwarder& forwarder = Forwarder();
    EXPECT_EQ(forwarder.Forward(target.Uri("/a"), "x", 1, true, Options()), IForward::SNF_FW_SUCCEEDED);
    forwarder.SetContentType(KaPaxArray::CharArray_t("application/x-snf"));
    SnfOutputRequest::Options post;
    post.SetHttpMethod(KaNuvHttp::HttpMethod::POST);
    EXPECT_EQ(forwarder.Forward(target.Uri("/b"), "y", 1, false, post), IForward::SNF_FW_SUCCEEDED);
    ASSERT_TRUE(target.WaitFinished(1));
    const std::vector<std::string> heads = target.Heads();
    ASSERT_EQ(heads.size(), 2u);
    // Unset, the forwarder adds no type (the client's own default goes), and a kept connection is
    // not asked to close.
    EXPECT_EQ(heads[0].substr(0, heads[0].find("\r\n")), "PUT /a HTTP/1.1");
    EXPECT_EQ(HttpTestPeer::Field(heads[0], "content-type"), "application/octetstream");
    EXPECT_NE(HttpTestPeer::Field(heads[0], "connection"), "close");
    EXPECT_EQ(heads[1].substr(0, heads[1].find("\r\n")), "POST /b HTTP/1.1");
    EXPECT_EQ(HttpTestPeer::Field(heads[1], "content-type"), "application/x-snf");
    EXPECT_EQ(HttpTestPeer::Field(heads[1], "connection"), "close");
}

TEST_F(HttpForwarderTest, ContentTypeWithALineBreakFailsEveryForward) {
    TargetPeer target("200 OK");
    HttpForwarder& forwarder = Forwarder();
    forwarder.SetContentType(KaPaxArray::CharArray_t("text/plain\r\nX-Injected: 1"));
    const String_t name = StoreBody("abc");
    HttpInputResponse response;
    EXPECT_EQ(forwarder.Forward(target.Uri(), path_, name, false, Options()), IForward::SNF_FW_CONNECTION_FAILED);
    EXPECT_EQ(forwarder.Forward(target.Uri(), path_, name, false, Options(), response),
              IForward::SNF_FW_CONNECTION_FAILED);
    EXPECT_EQ(forwarder.Forward(target.Uri(), "abc", 3, false, Options()), IForward::SNF_FW_CONNECTION_FAILED);
    EXPECT_EQ(forwarder.Forward(target.Uri(), KaPaxArray::CharArray_t("abc"), false, Options()),
              IForward::SNF_FW_CONNECTION_FAILED);
    EXPECT_TRUE(target.Heads().empty());
}

TEST_F(HttpForwarderTest, ReleaseConnectionsClosesIdleOnesUnlessTheyAreKept) {
    TargetPeer target("200 OK");
    HttpClient client = MakeClient(true);
    HttpForwarder forwarder(client);
    EXPECT_FALSE(forwarder.GetKeepConnections());
    EXPECT_EQ(forwarder.Forward(target.Uri(), "a", 1, true, Options()), IForward::SNF_FW_SUCCEEDED);
    EXPECT_EQ(client->GetPooledCount(), 1);
    forwarder.SetKeepConnections(true);
    EXPECT_TRUE(forwarder.GetKeepConnections());
    forwarder.ReleaseConnections();
    EXPECT_EQ(client->GetPooledCount(), 1);
    forwarder.SetKeepConnections(false);
    forwarder.ReleaseConnections();
    EXPECT_EQ(client->GetPooledCount(), 0);
    EXPECT_EQ(forwarder.Forward(target.Uri(), "b", 1, true, Options()), IForward::SNF_FW_SUCCEEDED);
    EXPECT_EQ(client->GetPooledCount(), 1);
    forwarder.CloseUnusedConnections();
    EXPECT_EQ(client->GetPooledCount(), 0);
}

TEST_F(HttpForwarderTest, AReverseChannelRequestWithNoChannelToTheNodeIsAnInvalidTargetAndKeepsConnectionsForGood) {
    TargetPeer target("200 OK");
    HttpClient client = MakeClient(true);
    HttpForwarder forwarder(client);
    EXPECT_EQ(forwarder.Forward(target.Uri(), "a", 1, true, Options()), IForward::SNF_FW_SUCCEEDED);
    SnfOutputRequest::Options rc;
    SnfOutputRequest::OptionsImpl::GetImpl(rc).SetRcMode(true);
    const String_t name = StoreBody("abc");
    // No administration channel of the target's node is pooled: the engine answers that the host
    // is not known, and nothing goes to the target directly.
    EXPECT_EQ(forwarder.Forward(target.Uri(), path_, name, false, rc), IForward::SNF_FW_TARGET_INVALID);
    EXPECT_TRUE(forwarder.GetKeepConnections());
    forwarder.ReleaseConnections();
    EXPECT_EQ(client->GetPooledCount(), 1);
    EXPECT_EQ(target.Connections(), 1);
}

}  // namespace
