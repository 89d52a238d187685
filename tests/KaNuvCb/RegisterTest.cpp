/*
 * Tests KaNuvCb::Register, KaNuvCb::Deregister, CBRegHandler's retry threads and CBOptions against
 * FakeBroker and EndlessBroker. Register is expected to write a registration file under the temp
 * "nuv" directory and send its name with an MD5 checksum. A 500, a 503 or an unreachable broker
 * leaves one retry a second, which ends on acceptance, a 400, 403 or 404, a deleted file, or a
 * Deregister. Deregister locates the path first and sends DeRegister only when a port comes back.
 * TearDown stops any "/svc" retry and waits for the running count to reach zero, so nothing
 * reaches the next test's broker.
 */
#include <gtest/gtest.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include "KaNuvCb/CBRegHandler.h"
#include "KaNuvCb/KaNuvCb.h"
#include "KaNuvCb/support/CbTestSupport.h"
#include "KaNuvHttp/Encode.h"
#include "KaNuvHttp/support/HttpTestPeer.h"
#include "KaPaxNet/ServerSocket_t.h"
#include "KaPaxRuntime/App_t.h"

namespace {

using KaNuvCb::CBOptions;
using KaNuvCb::CBRegHandler;
using KaNuvCbTest::Answer;
using KaNuvCbTest::BrokerRequest;
using KaNuvCbTest::FakeBroker;
using KaNuvCbTest::LineValue;
using KaPaxArray::CharArray_t;

// Hex MD5 from the library's own encoder, used to recompute the checksum the broker received.
std::string Md5(const std::string& text) { return KaNuvHttp::Encode::MD5Encode(text.c_str()).ToStdString(); }

// access with F_OK only tests whether the path exists.
bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

class RegisterTest : public KaNuvCbTest::CbFixture {
protected:
    void TearDown() override {
        // A retry a failed test left behind must not reach the next test's broker.
        CBRegHandler::StopRetry("/svc");
        EXPECT_TRUE(KaNuvCbTest::WaitFor([] { return CBRegHandler::GetRunningCount() == 0; }, 10000));
        CbFixture::TearDown();
    }
    void UseBroker(int port) { SetCb("SERVER_PORT", std::to_string(port)); }
    static bool Register(const std::string& path, CBOptions options = CBOptions()) {
        return KaNuvCb::Register(CharArray_t(path), 4711, CharArray_t("HTTPS"), CharArray_t("10.0.0.1"), options);
    }
    // Returns an ephemeral loopback port after its socket has closed, so most likely nothing
    // listens on it.
    static int ClosedPort() {
        KaPaxNet::ServerSocket_t probe(0, 1, KaPaxStr::String_t("127.0.0.1"));
        return probe.GetLocalPort();
    }
};

TEST_F(RegisterTest, AnAcceptedRegistrationSendsTheFileAndItsChecksumAndLeavesNothing) {
    FakeBroker broker([](const BrokerRequest&) { return Answer(200); });
    UseBroker(broker.Port());
    EXPECT_TRUE(Register("svc"));
    ASSERT_EQ(broker.Requests().size(), 1u);
    const BrokerRequest r = broker.Requests()[0];
    EXPECT_EQ(r.method, "Register");
    EXPECT_EQ(r.path, "/svc");
    const std::string dir = KaPaxRuntime::Dir_t::Path(KaPaxRuntime::Dir_t::Temp, "nuv").Std();
    // The file name must start with the temp "nuv" directory followed by "/NUVCB". The file must
    // be a regular file with mode 0600.
    EXPECT_EQ(r.fileName.rfind(dir + "/NUVCB", 0), 0u) << r.fileName;
    EXPECT_TRUE(r.fileRegular);
    EXPECT_EQ(r.fileMode, 0600u);
    // Authenticate=1 comes from the default CBOptions, whose method is REMOTE.
    EXPECT_EQ(r.fileText, "BasePath=/svc\r\nProtocol=HTTPS\r\nPort=4711\r\nBindAddress=10.0.0.1\r\nAuthenticate=1\r\n");
    EXPECT_EQ(r.body, "File=" + r.fileName + "\r\nChecksum=" + LineValue(r.body, "Checksum") + "\r\n");
    // The checksum is the MD5 of the method and the file name, then each key and value of the file
    // joined without separators, then the file name again.
    EXPECT_EQ(LineValue(r.body, "Checksum"),
              Md5("Register" + r.fileName + "BasePath/svcProtocolHTTPSPort4711BindAddress10.0.0.1Authenticate1" +
                  r.fileName));
    // After an accepted first try the file is gone and no retry thread runs.
    EXPECT_FALSE(Exists(r.fileName));
    EXPECT_EQ(CBRegHandler::GetRunningCount(), 0);
}

TEST_F(RegisterTest, EnforceServerSslAllInTheExtensionNamespaceOverridesTheOptions) {
    FakeBroker broker([](const BrokerRequest&) { return Answer(200); });
    UseBroker(broker.Port());
    const KaPaxStr::String_t name = KaPaxRuntime::App_t::GetName();
    const KaPaxStr::String_t component = KaPaxRuntime::App_t::GetComponentId();
    KaPaxRuntime::App_t::SetName("cbtest");
    KaPaxRuntime::App_t::SetComponentId("cbcomp");
    // The key sits in "nuv.http.ext.<component>.<name>". "aLL" in mixed case is expected to force
    // Authenticate=2 over the options' NONE.
    Set("nuv.http.ext.cbcomp.cbtest", "ENFORCE_SERVER_SSL", "aLL");
    EXPECT_TRUE(Register("/svc", CBOptions().SetAuthenticationMethod(CBOptions::NONE)));
    // An unknown word there keeps the options' value, whatever "nuv.http" says.
    Set("nuv.http.ext.cbcomp.cbtest", "ENFORCE_SERVER_SSL", "sometimes");
    Set("nuv.http", "ENFORCE_SERVER_SSL", "NONE");
    EXPECT_TRUE(Register("/svc", CBOptions().SetAuthenticationMethod(CBOptions::ALL)));
    // Without one there, "nuv.http" decides.
    Set("nuv.http.ext.cbcomp.cbtest", "ENFORCE_SERVER_SSL", "");
    EXPECT_TRUE(Register("/svc", CBOptions().SetAuthenticationMethod(CBOptions::ALL)));
    // Restores the application name and component id for later tests.
    KaPaxRuntime::App_t::SetName(name.c_str());
    KaPaxRuntime::App_t::SetComponentId(component.c_str());
    ASSERT_EQ(broker.Requests().size(), 3u);
    // The expected values are 2 and 2 for the forced and the unknown word, both with options set
    // to ALL. Then 0 from "nuv.http"'s NONE once the extension value is empty.
    EXPECT_EQ(LineValue(broker.Requests()[0].fileText, "Authenticate"), "2");
    EXPECT_EQ(LineValue(broker.Requests()[1].fileText, "Authenticate"), "2");
    EXPECT_EQ(LineValue(broker.Requests()[2].fileText, "Authenticate"), "0");
}

TEST_F(RegisterTest, ARefusedFirstTryIsRetriedASecondApartUntilAccepted) {
    std::atomic<int> registers{0};
    // The first three Register requests get 500 and the fourth 200, so the first try is followed
    // by three retries.
    FakeBroker broker([&](const BrokerRequest&) { return Answer(++registers <= 3 ? 500 : 200); });
    UseBroker(broker.Port());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(Register("/svc"));
    // The caller was answered by the first try: the retries, a second apart, come after it returns.
    EXPECT_EQ(broker.Requests().size(), 1u) << "Register waited for a retry";
    // Right after Register returns, one retry thread is running.
    EXPECT_EQ(CBRegHandler::GetRunningCount(), 1);
    ASSERT_TRUE(KaNuvCbTest::WaitFor([] { return CBRegHandler::GetRunningCount() == 0; }, 15000));
    const auto took = std::chrono::steady_clock::now() - start;
    // Three retries a second apart take about 3 seconds; 2900 ms leaves room for timer slack.
    EXPECT_GE(took, std::chrono::milliseconds(2900));
    const auto requests = broker.Requests();
    ASSERT_EQ(requests.size(), 4u);
    // Every try names the same file with the same checksum.
    for (const auto& r : requests) {
        EXPECT_EQ(r.body, requests[0].body);
        EXPECT_TRUE(r.fileRegular);
    }
    // The file is removed once a retry is accepted.
    EXPECT_FALSE(Exists(requests[0].fileName));
}

TEST_F(RegisterTest, WithoutABrokerRegisterStartsARetry) {
    UseBroker(ClosedPort());
    // With nothing listening, Register still returns true and leaves a retry running.
    EXPECT_TRUE(Register("/svc"));
    EXPECT_EQ(CBRegHandler::GetRunningCount(), 1);
    // StopRetry is given the path without its slash and is expected to stop the "/svc" retry.
    CBRegHandler::StopRetry("svc");
    EXPECT_TRUE(KaNuvCbTest::WaitFor([] { return CBRegHandler::GetRunningCount() == 0; }, 30000));
}

TEST_F(RegisterTest, ALaterRegisterOfThePathTakesTheRetrysPlace) {
    FakeBroker broker([](const BrokerRequest&) { return Answer(503); });
    UseBroker(broker.Port());
    EXPECT_TRUE(Register("/svc"));
    EXPECT_TRUE(Register("svc"));
    // Both tries get 503. Once only one thread remains, the first file is expected to be deleted
    // and the second kept for the retry that replaced it.
    EXPECT_TRUE(KaNuvCbTest::WaitFor([] { return CBRegHandler::GetRunningCount() == 1; }, 30000));
    ASSERT_EQ(broker.Requests().size(), 2u);
    EXPECT_FALSE(Exists(broker.Requests()[0].fileName));
    EXPECT_TRUE(Exists(broker.Requests()[1].fileName));
}

TEST_F(RegisterTest, ARefusalEndsTheRetryAndDeletesTheFile) {
    // Each refusal code gets a fresh broker: the first Register gets 503 and the retry gets the
    // refusal.
    for (int refusal : {400, 403, 404}) {
        std::atomic<int> registers{0};
        FakeBroker broker([&](const BrokerRequest& r) {
            if (r.method == "Locate") return Answer(404);
            return Answer(++registers == 1 ? 503 : refusal);
        });
        UseBroker(broker.Port());
        EXPECT_TRUE(Register("/svc"));
        ASSERT_TRUE(KaNuvCbTest::WaitFor([] { return CBRegHandler::GetRunningCount() == 0; }, 10000)) << refusal;
        // Exactly two Register requests: the refusal ends the retry with no further try.
        EXPECT_EQ(registers.load(), 2) << refusal;
        EXPECT_FALSE(Exists(broker.Requests()[0].fileName)) << refusal;
    }
}

TEST_F(RegisterTest, ADeletedFileEndsTheRetryAtItsNextTry) {
    FakeBroker broker([](const BrokerRequest&) { return Answer(503); });
    UseBroker(broker.Port());
    EXPECT_TRUE(Register("/svc"));
    ASSERT_EQ(broker.Requests().size(), 1u);
    // Deleting the file the broker was told about must make the next retry end without sending.
    ASSERT_EQ(unlink(broker.Requests()[0].fileName.c_str()), 0);
    ASSERT_TRUE(KaNuvCbTest::WaitFor([] { return CBRegHandler::GetRunningCount() == 0; }, 30000));
    EXPECT_EQ(broker.Requests().size(), 1u);
}

TEST_F(RegisterTest, DeregisterDuringARetryEndsItForGood) {
    FakeBroker broker([](const BrokerRequest& r) { return Answer(r.method == "Locate" ? 404 : 503); });
    UseBroker(broker.Port());
    EXPECT_TRUE(Register("svc"));
    // Waits until at least one retry has reached the broker.
    ASSERT_TRUE(KaNuvCbTest::WaitFor([&] { return broker.Count("Register") >= 2; }, 30000));
    EXPECT_TRUE(KaNuvCb::Deregister(CharArray_t("svc")));
    // Deregister waits out a Register on the wire, not the end of the retry thread: that follows
    // on its own. Once the thread has gone, no later Register can come.
    const int registers = broker.Count("Register");
    // By the time Deregister returns, the retry's file is already gone.
    EXPECT_FALSE(Exists(broker.Requests()[0].fileName));
    ASSERT_TRUE(KaNuvCbTest::WaitFor([] { return CBRegHandler::GetRunningCount() == 0; }, 30000));
    EXPECT_EQ(broker.Count("Register"), registers);
}

TEST_F(RegisterTest, DeregisterLocatesThenSendsTheLocatedProtocolAndPort) {
    FakeBroker broker([](const BrokerRequest& r) {
        // The located protocol and port are expected in the DeRegister file. The empty BindAddress
        // gives no line there.
        return r.method == "Locate" ? Answer(200, "Protocol=HTTPS\r\nPort=4711\r\nBindAddress=\r\n") : Answer(200);
    });
    UseBroker(broker.Port());
    EXPECT_TRUE(KaNuvCb::Deregister(CharArray_t("svc")));
    const auto requests = broker.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "Locate");
    EXPECT_EQ(requests[0].path, "/svc");
    const BrokerRequest& r = requests[1];
    EXPECT_EQ(r.method, "DeRegister");
    EXPECT_EQ(r.path, "/svc");
    EXPECT_EQ(r.fileText, "BasePath=/svc\r\nProtocol=HTTPS\r\nPort=4711\r\n");
    EXPECT_EQ(LineValue(r.body, "Checksum"),
              Md5("DeRegister" + r.fileName + "BasePath/svcProtocolHTTPSPort4711" + r.fileName));
    EXPECT_FALSE(Exists(r.fileName));
}

TEST_F(RegisterTest, DeregisterOfAnUnknownPathSendsNothingMore) {
    FakeBroker broker([](const BrokerRequest&) { return Answer(404); });
    UseBroker(broker.Port());
    EXPECT_TRUE(KaNuvCb::Deregister(CharArray_t("/unknown")));
    // A 404 to Locate means the path is unknown: Deregister returns true and sends nothing after
    // the Locate.
    EXPECT_EQ(broker.Requests().size(), 1u);
}

TEST_F(RegisterTest, DeregisterWithoutBrokerFailsAndARefusalIsFalse) {
    UseBroker(ClosedPort());
    EXPECT_FALSE(KaNuvCb::Deregister(CharArray_t("/svc")));
    FakeBroker broker(
        [](const BrokerRequest& r) { return r.method == "Locate" ? Answer(200, "Port=1\n") : Answer(400); });
    UseBroker(broker.Port());
    // Locate finds port 1, but DeRegister is answered with 400, so false is expected.
    EXPECT_FALSE(KaNuvCb::Deregister(CharArray_t("/svc")));
}

TEST_F(RegisterTest, ARegistrationThatCannotBeWrittenThrows) {
    // The directory is a file: nothing can be created in it.
    const std::string dir = KaPaxRuntime::Dir_t::Path(KaPaxRuntime::Dir_t::Temp, "nuv").Std();
    // The temp "nuv" directory is replaced by a plain file, so no registration file can be
    // created.
    std::filesystem::remove_all(dir);
    { std::ofstream(dir) << "x"; }
    EXPECT_THROW(Register("/svc"), KaPaxMsg::Exception_t);
    FakeBroker broker(
        [](const BrokerRequest& r) { return r.method == "Locate" ? Answer(200, "Port=1\n") : Answer(200); });
    UseBroker(broker.Port());
    // Deregister cannot write its file either and returns false, though the broker would accept.
    EXPECT_FALSE(KaNuvCb::Deregister(CharArray_t("/svc")));
    // Removes the plain file so that later tests can create the directory again.
    std::filesystem::remove(dir);
}

TEST_F(RegisterTest, CBOptionsCopyTheirValue) {
    CBOptions a;
    EXPECT_EQ(a.GetAuthenticationMethod(), CBOptions::REMOTE);
    // SetAuthenticationMethod returns the options, so b copies a as set to ALL, and a's later
    // change to NONE must not reach b.
    CBOptions b(a.SetAuthenticationMethod(CBOptions::ALL));
    a.SetAuthenticationMethod(CBOptions::NONE);
    EXPECT_EQ(b.GetAuthenticationMethod(), CBOptions::ALL);
    // Self-assignment must keep the value.
    b = b;
    EXPECT_EQ(b.GetAuthenticationMethod(), CBOptions::ALL);
    b = a;
    EXPECT_EQ(b.GetAuthenticationMethod(), CBOptions::NONE);
}

// A broker whose answer never ends: Register and Deregister take its status, read a bounded part
// of the body and shut the connection instead of draining it for ever.
TEST_F(RegisterTest, AnEndlessRegisterOrDeRegisterAnswerIsCutAndItsConnectionShut) {
    KaNuvCbTest::EndlessBroker broker;
    UseBroker(broker.Port());
    auto start = std::chrono::steady_clock::now();
    // Register is expected to return true within 8 seconds and leave no retry, so the 200 status
    // counts though the body is cut. WaitShut confirms that the client closed the connection.
    EXPECT_TRUE(Register("/svc"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    EXPECT_EQ(CBRegHandler::GetRunningCount(), 0);
    EXPECT_TRUE(broker.WaitShut());
    start = std::chrono::steady_clock::now();
    EXPECT_TRUE(KaNuvCb::Deregister(CharArray_t("/svc")));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    EXPECT_TRUE(broker.WaitShut());
}

}  // namespace
