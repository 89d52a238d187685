// The nuvbroker example as built, on loopback: this process's broker client (Register,
// Deregister, LocateServer, PingServer), nuvserve --register, nuvmsg serve, nuvget, curl, a
// messenger of this process and a python3 server talk to it; its JSON log tells what it received.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <fstream>
#include <map>
#include <sstream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include "KaNuvCb/CBRegHandler.h"
#include "KaNuvCb/KaNuvCb.h"
#include "KaNuvCb/support/CbTestSupport.h"
#include "KaNuvHttp/Encode.h"
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvHttp/support/HttpTestPeer.h"
#include "KaNuvHttp/support/ServerTestSupport.h"
#include "KaNuvMsg/IncomingReply.h"
#include "KaNuvMsg/Messenger.h"
#include "KaNuvMsg/OutgoingMsg.h"
#include "KaPaxConfig/Configuration_t.h"
#include "KaPaxNet/ServerSocket_t.h"
#include "KaPaxRuntime/App_t.h"
#include "KaPaxRuntime/Dir_t.h"
#include "examples/ExampleProcess.h"
#include "platform/KaSec/TestPki.h"

namespace {

using KaNuvCb::CBOptions;
using KaNuvCb::CBRegHandler;
using KaNuvExampleTest::ExampleProcess;
using KaNuvExampleTest::FreePort;
using KaNuvExampleTest::ReadFile;
using KaNuvExampleTest::Sha256Hex;
using KaNuvServerTest::ProcessResult;
using KaPaxArray::CharArray_t;

// Whether a JSON log line has `"name":value` (value written as the log writes it).
bool Has(const std::string& line, const std::string& name, const std::string& value) {
    return line.find("\"" + name + "\":" + value) != std::string::npos;
}
std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

// The number after `"name":` in a JSON log line, -1 when none.
long long Number(const std::string& line, const std::string& name) {
    const size_t at = line.find("\"" + name + "\":");
    if (at == std::string::npos) return -1;
    return std::atoll(line.c_str() + at + name.size() + 3);
}

// The text after `"name":"` up to the next quote (the tests' values carry no escapes).
std::string Text(const std::string& line, const std::string& name) {
    const std::string key = "\"" + name + "\":\"";
    const size_t at = line.find(key);
    if (at == std::string::npos) return std::string();
    const size_t start = at + key.size();
    return line.substr(start, line.find('"', start) - start);
}

bool Exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

std::string Md5(const std::string& text) { return KaNuvHttp::Encode::MD5Encode(text.c_str()).ToStdString(); }

class NuvbrokerTest : public KaNuvCbTest::CbFixture {
protected:
    void SetUp() override {
        CbFixture::SetUp();
        home_ = KaNuvHttpTest::TestRoot();
        log_ = home_ + "/nuvbroker" + std::to_string(counter_++) + ".log";
        // Each test's broker starts without what an earlier test's kept.
        std::filesystem::remove_all(StateDir());
    }
    void TearDown() override {
        // A retry a failed test left behind must not reach the next test's broker.
        for (const char* path : {"/svc", "/late", "/py", "/dead", "/app", "/app/rpc/"}) CBRegHandler::StopRetry(path);
        EXPECT_TRUE(KaNuvCbTest::WaitFor([] { return CBRegHandler::GetRunningCount() == 0; }, 10000));
        broker_.reset();
        CbFixture::TearDown();
    }
    // Starts nuvbroker with `args` (and its log) and points this process's broker port at it.
    void StartBroker(std::vector<std::string> args = {}, int port = 0) {
        args.insert(args.begin(), {"--port", std::to_string(port), "--log", log_});
        broker_ = std::make_unique<ExampleProcess>(NUVBROKER_PATH, "nuvbroker", args, home_);
        ASSERT_GT(broker_->Port(), 0) << broker_->Errors();
        SetCb("SERVER_PORT", std::to_string(broker_->Port()));
    }
    std::vector<std::string> LogLines() const {
        std::vector<std::string> lines;
        std::istringstream in(ReadFile(log_));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // The log lines of `method`.
    std::vector<std::string> Lines(const std::string& method) const {
        std::vector<std::string> found;
        for (const std::string& line : LogLines())
            if (Has(line, "method", Quoted(method))) found.push_back(line);
        return found;
    }
    // Waits until the log holds `count` lines of `method`.
    bool WaitLines(const std::string& method, size_t count, int ms = 20000) const {
        return KaNuvCbTest::WaitFor([&] { return Lines(method).size() >= count; }, ms);
    }
    static bool Register(const std::string& path, int port = 4711, const std::string& bind = "10.0.0.1",
                         CBOptions options = CBOptions()) {
        return KaNuvCb::Register(CharArray_t(path), port, CharArray_t("HTTPS"), CharArray_t(bind), options);
    }
    static int Locate(const std::string& path, std::string* protocol = nullptr) {
        CharArray_t found, bind;
        int port = -1;
        KaNuvCb::LocateServer("localhost", CharArray_t(path), found, bind, port);
        if (protocol) *protocol = found.ToStdString();
        return port;
    }
    std::string NuvDir() const { return KaPaxRuntime::Dir_t::Path(KaPaxRuntime::Dir_t::Temp, "nuv").Std(); }
    std::string TmpDir() const { return KaPaxRuntime::Dir_t::Path(KaPaxRuntime::Dir_t::Temp, nullptr).Std(); }
    // Where the broker keeps its registrations across a restart.
    std::string StateDir() const { return home_ + "/data/nuvbroker"; }
    // curl sends `method` with `body` to the broker: the status code, and the answer's head and body.
    ProcessResult Curl(const std::string& method, const std::string& path, const std::string& body,
                       std::vector<std::string> extra = {}) const {
        const std::string bodyFile = home_ + "/curl-body-" + std::to_string(counter_++);
        std::ofstream(bodyFile, std::ios::binary) << body;
        std::vector<std::string> args = {"curl", "-s", "-i", "-m", "20", "-X", method, "--data-binary", "@" + bodyFile};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back("http://127.0.0.1:" + std::to_string(broker_->Port()) + path);
        return KaNuvServerTest::Run(args, 30000);
    }
    // A Register body for `file` with the checksum its text would give there.
    static std::string RegisterBody(const std::string& file, const std::string& summedLines) {
        return "File=" + file + "\r\nChecksum=" + Md5("Register" + file + summedLines + file) + "\r\n";
    }

    std::string home_;
    std::string log_;
    std::unique_ptr<ExampleProcess> broker_;
    static inline int counter_ = 0;
};

const char* const RecomputeChecksums = R"(
import hashlib, json, sys
for text in open(sys.argv[1], encoding='utf-8'):
    r = json.loads(text)
    if r['method'] != 'Register' or r['status'] != 200:
        continue
    summed = 'Register' + r['file'] + ''.join(k + v for k, v in r['lines']) + r['file']
    ok = hashlib.md5(summed.encode('latin-1')).hexdigest() == r['checksum']
    print(r['path'], 'ok' if ok and r['mode'] == '0600' else 'bad')
)";

TEST_F(NuvbrokerTest, AcceptsARegistrationWhoseFileAndChecksumHoldAndTheClientLeavesNothing) {
    StartBroker();
    ASSERT_TRUE(Register("svc"));
    const std::vector<std::string> lines = Lines("Register");
    ASSERT_EQ(lines.size(), 1u);
    const std::string& line = lines[0];
    // "svc" goes out as "/svc", in the URL and in the file.
    EXPECT_TRUE(Has(line, "path", Quoted("/svc"))) << line;
    EXPECT_TRUE(Has(line, "status", "200")) << line;
    EXPECT_TRUE(Has(line, "verdict", Quoted("ok"))) << line;
    EXPECT_TRUE(Has(line, "lines",
                    R"([["BasePath","/svc"],["Protocol","HTTPS"],["Port","4711"],["BindAddress","10.0.0.1"],)"
                    R"(["Authenticate","1"]])"))
        << line;
    EXPECT_EQ(Text(line, "file").rfind(NuvDir() + "/NUVCB", 0), 0u) << line;
    const ProcessResult python = KaNuvServerTest::Run({"python3", "-c", RecomputeChecksums, log_});
    EXPECT_EQ(python.out, "/svc ok\n") << python.err;
    EXPECT_FALSE(Exists(Text(line, "file")));
    EXPECT_EQ(CBRegHandler::GetRunningCount(), 0);
    EXPECT_EQ(Locate("/svc/nuvrpcserver"), 4711);
}

TEST_F(NuvbrokerTest, EnforceServerSslAllInTheExtensionNamespaceRegistersAuthenticateTwo) {
    StartBroker();
    const KaPaxStr::String_t name = KaPaxRuntime::App_t::GetName();
    const KaPaxStr::String_t component = KaPaxRuntime::App_t::GetComponentId();
    KaPaxRuntime::App_t::SetName("brokertest");
    KaPaxRuntime::App_t::SetComponentId("brokercomp");
    Set("nuv.http.ext.brokercomp.brokertest", "ENFORCE_SERVER_SSL", "all");
    const bool registered = Register("/svc", 4711, "10.0.0.1", CBOptions().SetAuthenticationMethod(CBOptions::NONE));
    KaPaxRuntime::App_t::SetName(name.c_str());
    KaPaxRuntime::App_t::SetComponentId(component.c_str());
    ASSERT_TRUE(registered);
    ASSERT_EQ(Lines("Register").size(), 1u);
    EXPECT_TRUE(Has(Lines("Register")[0], "status", "200")) << Lines("Register")[0];
    EXPECT_NE(Lines("Register")[0].find(R"(["Authenticate","2"])"), std::string::npos) << Lines("Register")[0];
}

TEST_F(NuvbrokerTest, DeregisterLocatesThenSendsTheLocatedProtocolAndPort) {
    StartBroker({"--protocol", "LOCATED"});
    ASSERT_TRUE(Register("/svc"));
    std::string protocol;
    EXPECT_EQ(Locate("/svc/", &protocol), 4711);
    EXPECT_EQ(protocol, "LOCATED");
    EXPECT_TRUE(KaNuvCb::Deregister(CharArray_t("svc")));
    const std::vector<std::string> all = LogLines();
    ASSERT_GE(all.size(), 4u);
    // Register, the test's Locate, then Deregister's Locate and its DeRegister.
    EXPECT_TRUE(Has(all[2], "method", Quoted("Locate"))) << all[2];
    EXPECT_TRUE(Has(all[2], "path", Quoted("/svc"))) << all[2];
    EXPECT_TRUE(Has(all[3], "method", Quoted("DeRegister"))) << all[3];
    EXPECT_TRUE(Has(all[3], "status", "200")) << all[3];
    EXPECT_TRUE(Has(all[3], "lines", R"([["BasePath","/svc"],["Protocol","LOCATED"],["Port","4711"]])")) << all[3];
    EXPECT_FALSE(Exists(Text(all[3], "file")));
}

TEST_F(NuvbrokerTest, DeregisterRemovesTheEntryAndIsTrueForUnknownPathsAndFalseWithoutABroker) {
    StartBroker();
    ASSERT_TRUE(Register("/svc"));
    // A path below a registered one is located (the prefix), but nothing of its own goes.
    EXPECT_TRUE(KaNuvCb::Deregister(CharArray_t("/svc/sub")));
    EXPECT_EQ(Locate("/svc"), 4711);
    EXPECT_TRUE(KaNuvCb::Deregister(CharArray_t("/svc")));
    EXPECT_EQ(Locate("/svc"), -1);
    const size_t deregisters = Lines("DeRegister").size();
    EXPECT_EQ(deregisters, 2u);
    // Unknown: located as nothing, no DeRegister sent.
    EXPECT_TRUE(KaNuvCb::Deregister(CharArray_t("/never")));
    EXPECT_EQ(Lines("DeRegister").size(), deregisters);
    ASSERT_EQ(broker_->Stop(SIGTERM, std::chrono::seconds(10)), 0) << broker_->Errors();
    EXPECT_FALSE(KaNuvCb::Deregister(CharArray_t("/svc")));
}

TEST_F(NuvbrokerTest, WithCertInstalledRegisterAndLocateGoOverTls) {
    KaSecTest::TestPki pki;
    KaSecTest::TestPki::NodeSpec spec("nuvbroker-node");
    spec.ipAddresses = {"127.0.0.1"};
    spec.dnsNames = {"localhost"};
    const KaSecTest::TestPki::Node node = pki.Issue(spec);
    // HTTPS only: a request over plain HTTP gets no answer.
    StartBroker({"--tls", node.certificateFile, node.keyFile});
    Set("sec.cm.certificates", "CERT_INSTALLED", "true");
    KaPaxConfig::Configuration_t trust;
    trust.SetAttrValue("SSL_CA_CERTIFICATE_FILENAME", pki.GetCaFile().c_str());
    KaNuvHttp::HttpClient::SetGlobalClient(KaNuvHttp::HttpClient(trust));
    const bool registered = Register("/svc");
    const int port = Locate("/svc");
    KaNuvHttp::HttpClient::SetGlobalClient(KaNuvHttp::HttpClient());
    EXPECT_TRUE(registered);
    EXPECT_EQ(port, 4711);
    ASSERT_EQ(Lines("Register").size(), 1u);
    EXPECT_TRUE(Has(Lines("Register")[0], "status", "200")) << Lines("Register")[0];
    EXPECT_TRUE(Has(Lines("Register")[0], "tls", "true")) << Lines("Register")[0];
    EXPECT_EQ(CBRegHandler::GetRunningCount(), 0);
    // Without the key the client speaks plain HTTP, which this broker does not answer.
    EXPECT_EQ(KaNuvServerTest::Run({"curl", "-s", "-m", "10", "-X", "Locate", "-o", "/dev/null", "-w", "%{http_code}",
                                    "http://127.0.0.1:" + std::to_string(broker_->Port()) + "/svc"})
                  .out,
              "000");
}

TEST_F(NuvbrokerTest, ThreeRefusedRegistersAreRetriedAboutASecondApart) {
    StartBroker({"--fail-register", "3:500"});
    ASSERT_TRUE(Register("/svc"));
    // The first try's refusal does not hold the caller: the retries, a second apart, come after
    // it returned.
    EXPECT_LE(Lines("Register").size(), 1u) << "Register waited for a retry";
    ASSERT_TRUE(WaitLines("Register", 4));
    const std::vector<std::string> lines = Lines("Register");
    ASSERT_EQ(lines.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_TRUE(Has(lines[i], "status", i < 3 ? "500" : "200")) << lines[i];
        EXPECT_EQ(Text(lines[i], "file"), Text(lines[0], "file"));
        if (i == 0) continue;
        const long long gap = Number(lines[i], "ms") - Number(lines[i - 1], "ms");
        // One second apart, with room for a loaded machine.
        EXPECT_GE(gap, 900) << i;
        EXPECT_LE(gap, 5000) << i;
    }
    EXPECT_TRUE(KaNuvCbTest::WaitFor([] { return CBRegHandler::GetRunningCount() == 0; }, 10000));
    EXPECT_TRUE(KaNuvCbTest::WaitFor([&] { return !Exists(Text(lines[0], "file")); }, 10000));
    EXPECT_EQ(Locate("/svc"), 4711);
}

TEST_F(NuvbrokerTest, ABrokerStartedThreeSecondsLateGetsTheRegistration) {
    const int port = FreePort();
    SetCb("SERVER_PORT", std::to_string(port));
    ASSERT_TRUE(Register("/late"));
    EXPECT_EQ(CBRegHandler::GetRunningCount(), 1);
    // The broker comes up while the retry thread goes on trying.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    StartBroker({}, port);
    // Tries come 1 s apart five times, then every 60 s: on a loaded machine the broker may be
    // listening only after the fifth, and the sixth try is the one that reaches it.
    ASSERT_TRUE(KaNuvCbTest::WaitFor(
        [&] {
            for (const std::string& line : Lines("Register"))
                if (Has(line, "status", "200")) return true;
            return false;
        },
        80000));
    EXPECT_TRUE(KaNuvCbTest::WaitFor([] { return CBRegHandler::GetRunningCount() == 0; }, 10000));
    EXPECT_FALSE(Exists(Text(Lines("Register").back(), "file")));
    EXPECT_EQ(Locate("/late"), 4711);
}

// Each registration file a broker must refuse, made by the test; the checksum holds for each.
TEST_F(NuvbrokerTest, RefusesFilesThatAreLinksFifosOfAnotherUserOutsideTheDirectoryOrWrong) {
    StartBroker();
    std::filesystem::create_directories(NuvDir());
    // Names of their own, so that a repeated run finds none of the last one's files.
    const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(counter_++);
    const std::string lines = "BasePath=/svc\r\nProtocol=HTTP\r\nPort=4711\r\nBindAddress=\r\nAuthenticate=0\r\n";
    const std::string summed = "BasePath/svcProtocolHTTPPort4711BindAddressAuthenticate0";
    auto write = [&](const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
        ::chmod(path.c_str(), 0600);
    };
    auto status = [&](const std::string& file, const std::string& body = std::string()) {
        const ProcessResult r = Curl("Register", "/svc", body.empty() ? RegisterBody(file, summed) : body);
        return r.out.substr(0, r.out.find("\r\n"));
    };
    const std::string good = NuvDir() + "/NUVCBgood" + tag;
    write(good, lines);
    EXPECT_EQ(status(good), "HTTP/1.1 200 OK");
    // The broker leaves the file to the client.
    EXPECT_TRUE(Exists(good));

    const std::string link = NuvDir() + "/NUVCBlink" + tag;
    std::filesystem::create_symlink(good, link);
    EXPECT_EQ(status(link), "HTTP/1.1 400 Bad Request");
    const std::string fifo = NuvDir() + "/NUVCBfifo" + tag;
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(status(fifo), "HTTP/1.1 400 Bad Request");
    const std::string outside = home_ + "/NUVCBoutside" + tag;
    write(outside, lines);
    EXPECT_EQ(status(outside), "HTTP/1.1 400 Bad Request");
    const std::string dotted = NuvDir() + "/../nuv/NUVCBgood" + tag;
    EXPECT_EQ(status(dotted), "HTTP/1.1 400 Bad Request");
    const std::string large = NuvDir() + "/NUVCBlarge" + tag;
    write(large, lines + std::string(64 * 1024, 'x'));
    EXPECT_EQ(status(large), "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(status(good, "File=" + good + "\r\nChecksum=" + Md5("wrong") + "\r\n"), "HTTP/1.1 400 Bad Request");
    if (::geteuid() == 0) {
        const std::string others = NuvDir() + "/NUVCBothers" + tag;
        write(others, lines);
        ASSERT_EQ(::chown(others.c_str(), 65534, 65534), 0);
        EXPECT_EQ(status(others), "HTTP/1.1 400 Bad Request");
    }
    // The older client's file: four lines in the temporary directory itself.
    const std::string older = TmpDir() + "/NUVCBolder" + tag;
    write(older, "BasePath=svc\r\nProtocol=HTTP\r\nPort=4712\r\nBindAddress=\r\n");
    EXPECT_EQ(status(older, RegisterBody(older, "BasePathsvcProtocolHTTPPort4712BindAddress")), "HTTP/1.1 200 OK");

    std::map<std::string, std::string> verdicts;
    for (const std::string& line : Lines("Register")) verdicts[Text(line, "file")] = Text(line, "verdict");
    EXPECT_EQ(verdicts[link], "a symbolic link");
    EXPECT_EQ(verdicts[fifo], "not a regular file");
    EXPECT_EQ(verdicts[outside], "not in the registration directory");
    EXPECT_EQ(verdicts[dotted], "not in the registration directory");
    EXPECT_EQ(verdicts[large], "larger than 65536 bytes");
    if (::geteuid() == 0) {
        EXPECT_EQ(verdicts[NuvDir() + "/NUVCBothers" + tag], "owned by another user");
    }
    EXPECT_EQ(verdicts[older], "ok");
    EXPECT_EQ(Locate("/svc"), 4712);
}

TEST_F(NuvbrokerTest, NuvserveRegisterRegistersEveryPathInBothModesAndIsPingedThroughTheBroker) {
    StartBroker();
    const std::string brokerPort = "nuv.cb:SERVER_PORT=" + std::to_string(broker_->Port());
    {
        ExampleProcess quiet(NUVSERVE_PATH, "nuvserve", {"--port", "0", "--set", brokerPort}, home_);
        ASSERT_GT(quiet.Port(), 0) << quiet.Errors();
        EXPECT_EQ(quiet.Stop(SIGTERM, std::chrono::seconds(10)), 0);
    }
    EXPECT_EQ(Lines("Register").size(), 0u);
    size_t seen = 0;
    for (const bool pipelining : {false, true}) {
        std::vector<std::string> args = {"--port", "0", "--register", "--set", brokerPort};
        if (pipelining) args.push_back("--pipelining");
        ExampleProcess server(NUVSERVE_PATH, "nuvserve", args, home_);
        ASSERT_GT(server.Port(), 0) << server.Errors();
        ASSERT_TRUE(WaitLines("Register", seen + 2));
        std::set<std::string> paths;
        for (const std::string& line : Lines("Register")) {
            EXPECT_TRUE(Has(line, "status", "200")) << line;
            if (line.find(R"(["Port",")" + std::to_string(server.Port()) + "\"]") == std::string::npos) continue;
            EXPECT_NE(line.find(R"(["Protocol","HTTPS"])"), std::string::npos) << line;
            paths.insert(Text(line, "path"));
        }
        seen = Lines("Register").size();
        EXPECT_EQ(paths, (std::set<std::string>{"/bytes/", "/echo/"})) << (pipelining ? "pipelining" : "socket sets");
        EXPECT_EQ(Locate("/echo/"), server.Port());

        // No port: the broker's own ping page; a registered path: the server's, through the broker.
        CharArray_t sender, version, info1, info2, reflect("ping body");
        int count = 0, elapsed = 0;
        EXPECT_EQ(KaNuvCb::PingServer(KaPaxNet::URI_t("http://localhost/"), sender, version, info1, info2, reflect,
                                      count, elapsed),
                  KaNuvCb::ServiceOk);
        EXPECT_EQ(sender.ToStdString(), "nuvbroker");
        EXPECT_EQ(KaNuvCb::PingServer(KaPaxNet::URI_t("http://localhost/echo/"), sender, version, info1, info2, reflect,
                                      count, elapsed),
                  KaNuvCb::ServiceOk);
        EXPECT_EQ(sender.ToStdString(), "nuvserve");
        EXPECT_GE(count, 1);
        // The broker's 404 for a path nobody registered: the client locates it, finds nothing.
        EXPECT_EQ(KaNuvCb::PingServer(KaPaxNet::URI_t("http://localhost/nothing/here")), KaNuvCb::ServiceUnknown);
        EXPECT_EQ(server.Stop(SIGTERM, std::chrono::seconds(10)), 0);
    }
}

TEST_F(NuvbrokerTest, RelaysAMebibyteFromNuvgetToNuvserveWithoutWaitingForContinue) {
    StartBroker();
    ExampleProcess server(
        NUVSERVE_PATH, "nuvserve",
        {"--port", "0", "--register", "--set", "nuv.cb:SERVER_PORT=" + std::to_string(broker_->Port())}, home_);
    ASSERT_GT(server.Port(), 0) << server.Errors();
    ASSERT_TRUE(WaitLines("Register", 2));
    std::string payload(1 << 20, '\0');
    std::mt19937 random(11);
    for (char& c : payload) c = static_cast<char>(random());
    const std::string in = home_ + "/relay-in.bin", out = home_ + "/relay-out.bin";
    std::ofstream(in, std::ios::binary) << payload;
    const auto start = std::chrono::steady_clock::now();
    const ProcessResult r = KaNuvServerTest::Run(
        {"env", "KANUV_HOME=" + home_, NUVGET_PATH, "-v", "-d", "@" + in, "-H", "Content-Type: application/x-relay",
         "-o", out, "http://127.0.0.1:" + std::to_string(broker_->Port()) + "/echo/"},
        60000);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(ReadFile(out) == payload) << "came back " << ReadFile(out).size() << " bytes";
    // The client waits up to a minute for a 100 Continue that never comes.
    EXPECT_LT(took, std::chrono::seconds(30));
    EXPECT_NE(r.err.find("application/x-relay"), std::string::npos) << r.err;
    ASSERT_FALSE(Lines("POST").empty());
    EXPECT_TRUE(Has(Lines("POST")[0], "status", "200")) << Lines("POST")[0];
    EXPECT_TRUE(Has(Lines("POST")[0], "relay", Quoted("http://127.0.0.1:" + std::to_string(server.Port()) + "/echo/")));
}

// A python3 server stands for a registered server that answers with a reason and fields of its
// own, and tells in its body which fields it received.
const char* const OwnReasonServer = R"(
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get('Content-Length', '0'))) if 'Content-Length' in self.headers else b''
        if self.headers.get('Transfer-Encoding', '').lower() == 'chunked':
            while True:
                size = int(self.rfile.readline().strip(), 16)
                if size == 0:
                    self.rfile.readline()
                    break
                body += self.rfile.read(size)
                self.rfile.readline()
        seen = ''.join('%s: %s\n' % (k.lower(), v) for k, v in self.headers.items()) + 'body: ' + body.decode() + '\n'
        self.send_response(299, 'Custom Reason Words')
        self.send_header('NUVMessageID', 'reply-7')
        self.send_header('X-Answer-Property', 'answered')
        self.send_header('SOAPAction', 'urn:answer#done')
        self.send_header('Content-Type', 'text/x-seen')
        self.send_header('Content-Length', str(len(seen)))
        self.end_headers()
        self.wfile.write(seen.encode())
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(('127.0.0.1', 0), H)
print(server.server_address[1], flush=True)
server.serve_forever()
)";

TEST_F(NuvbrokerTest, RelaysStatusReasonAndEndToEndFieldsBothWaysAnd404Or503) {
    if (!KaNuvServerTest::Have("curl") || !KaNuvServerTest::Have("python3"))
        GTEST_SKIP() << "curl and python3 are needed (scripts/install-deps.sh)";
    StartBroker();
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    const pid_t python = ::fork();
    if (python == 0) {
        ::dup2(pipe[1], 1);
        ::execlp("python3", "python3", "-c", OwnReasonServer, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipe[1]);
    std::string portText;
    char c;
    while (::read(pipe[0], &c, 1) == 1 && c != '\n') portText += c;
    ::close(pipe[0]);
    struct Stop {
        pid_t pid;
        ~Stop() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } stop{python};
    ASSERT_FALSE(portText.empty());
    ASSERT_TRUE(Register("/py", std::stoi(portText), ""));
    const ProcessResult r =
        Curl("POST", "/py/call?x=1", "request body",
             {"-H", "NUVMessageID: msg-1", "-H", "SOAPAction: urn:svc#call", "-H", "X-Request-Property: asked", "-H",
              "Content-Type: text/x-request", "-H", "Connection: keep-alive, X-Hop", "-H", "X-Hop: this hop only"});
    EXPECT_EQ(r.out.rfind("HTTP/1.1 299 Custom Reason Words\r\n", 0), 0u) << r.out;
    for (const char* field : {"nuvmessageid: reply-7\r\n", "x-answer-property: answered\r\n",
                              "soapaction: urn:answer#done\r\n", "content-type: text/x-seen\r\n"})
        EXPECT_NE(r.out.find(field), std::string::npos) << field << r.out;
    for (const char* seen : {"nuvmessageid: msg-1\n", "soapaction: urn:svc#call\n", "x-request-property: asked\n",
                             "content-type: text/x-request\n", "body: request body\n"})
        EXPECT_NE(r.out.find(seen), std::string::npos) << seen << r.out;
    EXPECT_EQ(r.out.find("x-hop:"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("expect:"), std::string::npos) << r.out;
    ASSERT_FALSE(Lines("POST").empty());
    EXPECT_TRUE(Has(Lines("POST")[0], "relay", Quoted("http://127.0.0.1:" + portText + "/py/call?x=1")))
        << Lines("POST")[0];

    EXPECT_EQ(Curl("POST", "/unregistered", "x").out.rfind("HTTP/1.1 404 ", 0), 0u);
    ASSERT_TRUE(Register("/dead", FreePort(), "127.0.0.1"));
    EXPECT_EQ(Curl("POST", "/dead/x", "x").out.rfind("HTTP/1.1 503 ", 0), 0u);
}

// A registered server that takes requests and never answers holds a relay each until the relay's
// time-out: past the bound for one server the broker answers 503 at once, and Register, Locate and
// Ping, on connections of their own, are answered at once whatever relays wait.
TEST_F(NuvbrokerTest, RelaysToAServerThatNeverAnswersAreBoundedAndHoldUpNoRegisterLocateOrPing) {
    if (!KaNuvServerTest::Have("curl")) GTEST_SKIP() << "curl is needed (scripts/install-deps.sh)";
    StartBroker();
    constexpr int Bound = 8;  // the broker's relays per server
    constexpr int Beyond = 4;
    std::vector<std::future<std::string>> relays;
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    std::atomic<int> held{0};
    KaNuvHttpTest::HttpTestPeer silent([&](KaPaxNet::Socket_t& s, int) {
        if (KaNuvHttpTest::HttpTestPeer::ReadHead(s).empty()) return;
        ++held;
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(90), [&] { return release; });
        lock.unlock();
        KaNuvHttpTest::HttpTestPeer::Send(s, KaNuvHttpTest::HttpTestPeer::Ok("late"));
    });
    // However the test ends, the held relays are answered before the peer goes.
    struct Release {
        std::mutex& mutex;
        std::condition_variable& changed;
        bool& release;
        ~Release() {
            std::lock_guard<std::mutex> lock(mutex);
            release = true;
            changed.notify_all();
        }
    } releaseAtEnd{mutex, changed, release};
    ASSERT_TRUE(Register("/hang", silent.Port(), "127.0.0.1"));

    const std::vector<std::string> curl = {
        "curl", "-s", "-i", "-m", "60", "http://127.0.0.1:" + std::to_string(broker_->Port()) + "/hang/x"};
    auto statusLine = [](const ProcessResult& r) { return r.out.substr(0, r.out.find("\r\n")); };
    for (int i = 0; i < Bound + Beyond; ++i)
        relays.push_back(std::async(std::launch::async, [&] { return statusLine(KaNuvServerTest::Run(curl, 90000)); }));
    auto ready = [&] {
        int n = 0;
        for (auto& relay : relays) n += relay.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        return n;
    };
    // The bound's worth reach the server and wait; the others are refused at once.
    ASSERT_TRUE(KaNuvCbTest::WaitFor([&] { return held.load() >= Bound && ready() >= Beyond; }, 30000))
        << held.load() << " held, " << ready() << " answered";
    EXPECT_EQ(held.load(), Bound);
    EXPECT_EQ(ready(), Beyond);
    for (auto& relay : relays) {
        if (relay.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
            EXPECT_EQ(relay.get(), "HTTP/1.1 503 Service Unavailable");
        }
    }

    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(Register("/other", 4900));
    EXPECT_EQ(Locate("/other"), 4900);
    EXPECT_EQ(Locate("/hang/x"), silent.Port());
    EXPECT_EQ(KaNuvCb::PingServer(KaPaxNet::URI_t("http://localhost/nothing/here")), KaNuvCb::ServiceUnknown);
    // Immediate, with room for a loaded machine: a relay waits 60 s for its server.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(Lines("Register").size(), 2u);

    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
        changed.notify_all();
    }
    for (auto& relay : relays) {
        if (relay.valid()) {
            EXPECT_EQ(relay.get(), "HTTP/1.1 200 OK");
        }
    }
}

// The broker keeps what it accepted across a restart, and takes back only the entries whose kept
// registration file is still there, still its user's, and whose checksum still holds.
TEST_F(NuvbrokerTest, ARestartedBrokerTakesBackOnlyTheRegistrationsWhoseKeptFileStillHolds) {
    StartBroker();
    const bool root = ::geteuid() == 0;
    const std::map<std::string, int> ports = {{"/keep", 4801}, {"/gone", 4802}, {"/tampered", 4803}, {"/others", 4804}};
    for (const auto& [path, port] : ports) ASSERT_TRUE(Register(path, port, "127.0.0.1"));
    for (const std::string& line : Lines("Register")) EXPECT_FALSE(Exists(Text(line, "file"))) << line;
    const std::string registry = StateDir() + "/registry";
    struct stat info {};
    ASSERT_EQ(::stat(registry.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_uid, ::geteuid());
    ASSERT_EQ(broker_->Stop(SIGTERM, std::chrono::seconds(10)), 0);

    // The kept copies, by the base path they register, and their names (the checksums).
    std::map<std::string, std::string> copies, checksums;
    for (const auto& item : std::filesystem::directory_iterator(StateDir())) {
        const std::string text = ReadFile(item.path().string());
        const size_t at = text.find("BasePath=");
        if (item.path().filename() == "registry" || at == std::string::npos) continue;
        const std::string path = text.substr(at + 9, text.find("\r\n", at) - at - 9);
        copies[path] = item.path().string();
        checksums[item.path().filename().string()] = path;
        ASSERT_EQ(::stat(item.path().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0600u) << path;
    }
    ASSERT_EQ(copies.size(), ports.size());
    std::filesystem::remove(copies["/gone"]);
    std::string tampered = ReadFile(copies["/tampered"]);
    tampered.replace(tampered.find("Port=4803"), 9, "Port=4809");
    std::ofstream(copies["/tampered"], std::ios::binary | std::ios::trunc) << tampered;
    if (root) {
        ASSERT_EQ(::chown(copies["/others"].c_str(), 65534, 65534), 0);
    }

    StartBroker();
    EXPECT_EQ(Locate("/keep/rpc"), 4801);
    EXPECT_EQ(Locate("/gone"), -1);
    EXPECT_EQ(Locate("/tampered"), -1);
    EXPECT_EQ(Locate("/others"), root ? -1 : 4804);
    std::map<std::string, std::string> verdicts;
    for (const std::string& line : Lines("Restore"))
        verdicts[checksums[Text(line, "checksum")]] = Text(line, "verdict");
    EXPECT_EQ(verdicts["/keep"], "ok");
    EXPECT_EQ(verdicts["/gone"].rfind("cannot open", 0), 0u) << verdicts["/gone"];
    EXPECT_EQ(verdicts["/tampered"], "checksum mismatch");
    if (root) {
        EXPECT_EQ(verdicts["/others"], "owned by another user");
    }
    // What was not taken back is no longer kept.
    const std::string kept = ReadFile(registry);
    EXPECT_EQ(std::count(kept.begin(), kept.end(), '\n'), root ? 1 : 2) << kept;
    EXPECT_FALSE(Exists(copies["/tampered"]));
}

// One message sent by a messenger of this process: the reply's body, its status text and the
// properties the echo handler sets, and whether the reply carries the message's ID.
struct EchoedMessage {
    std::string body;
    std::string status;
    std::string seenPath;
    std::string handler;
    std::string property;
    std::string messageId;
    std::string replyId;
};

EchoedMessage SendMessage(const std::string& url, const std::string& body) {
    KaPaxConfig::Configuration_t configuration;
    configuration.SetAttrValue("APP_NAME", "nuvbroker-test");
    KaNuvMsg::Messenger messenger(configuration, KaNuvMsg::Messenger::Options().SendOnly(true).RegisterWithCb(false));
    KaNuvMsg::OutgoingMsg msg = messenger.CreateMsg(KaPaxNet::URI_t(url.c_str()), KaNuvMsg::OutputMsg::Options());
    msg.SetProperty("X-Order", KaPaxStr::String_t("4711-blue"));
    msg.Write(body.data(), static_cast<int>(body.size()));
    msg.Close();
    KaNuvMsg::IncomingReply reply = msg.ReceiveReply();
    EchoedMessage r;
    char buffer[65536];
    for (int n; (n = reply.Read(buffer, sizeof buffer)) >= 0;) r.body.append(buffer, static_cast<size_t>(n));
    r.status = reply.GetStatus().GetMsg();
    r.seenPath = reply.GetProperty("Seen-Path").Std();
    r.handler = reply.GetProperty("Handler").Std();
    r.property = reply.GetProperty("X-Order").Std();
    r.messageId = msg.GetMessageID().Std();
    r.replyId = reply.GetMessageID().Std();
    return r;
}

TEST_F(NuvbrokerTest, NuvmsgServeRegistersBasePathAndHandlerAndAMebibyteComesBackDirectlyAndThroughTheBroker) {
    StartBroker();
    const std::string brokerPort = std::to_string(broker_->Port());
    ExampleProcess serve(NUVMSG_PATH, "nuvmsg",
                         {"serve", "--base", "/app", "--handler", "rpc", "--set", "nuv.cb:SERVER_PORT=" + brokerPort},
                         home_);
    // "nuvmsg serving http://localhost:PORT/app (broker address http://HOST:BROKERPORT/app)"
    const std::string line = serve.FirstLine();
    const std::string prefix = "nuvmsg serving http://localhost:";
    ASSERT_EQ(line.rfind(prefix, 0), 0u) << line << serve.Errors();
    const int port = std::atoi(line.c_str() + prefix.size());
    ASSERT_GT(port, 0) << line;
    EXPECT_NE(line.find("/app (broker address http://"), std::string::npos) << line;
    EXPECT_NE(line.find(":" + brokerPort + "/app)"), std::string::npos) << line;

    // The base path at construction, the handler's key when registered: both with the server's
    // port, protocol and local bind address.
    ASSERT_TRUE(WaitLines("Register", 2)) << ReadFile(log_);
    std::set<std::string> paths;
    for (const std::string& reg : Lines("Register")) {
        EXPECT_TRUE(Has(reg, "status", "200")) << reg;
        EXPECT_NE(
            reg.find(R"(["Protocol","HTTPS"],["Port",")" + std::to_string(port) + R"("],["BindAddress","localhost"])"),
            std::string::npos)
            << reg;
        paths.insert(Text(reg, "path"));
        if (Text(reg, "path") == "/app") {
            EXPECT_NE(reg.find(R"([["BasePath","/app"],)"), std::string::npos) << reg;
        }
    }
    EXPECT_EQ(paths, (std::set<std::string>{"/app", "/app/rpc/"}));

    std::string payload(1 << 20, '\0');
    std::mt19937 random(27);
    for (char& c : payload) c = static_cast<char>(random());
    const std::string direct = "http://localhost:" + std::to_string(port) + "/app/rpc/x?q=1";
    // No port: the broker port of the host, where nuvbroker relays to the registered server.
    const std::string brokered = "http://localhost/app/rpc/x?q=1";
    for (const std::string& url : {direct, brokered}) {
        const EchoedMessage r = SendMessage(url, payload);
        EXPECT_EQ(Sha256Hex(r.body), Sha256Hex(payload)) << url << ": " << r.body.size() << " bytes";
        EXPECT_EQ(r.status, "OK") << url;
        EXPECT_EQ(r.seenPath, "/x?q=1") << url;
        EXPECT_EQ(r.handler, "/app/rpc/") << url;
        EXPECT_EQ(r.property, "4711-blue") << url;
        EXPECT_EQ(r.messageId.size(), 36u) << r.messageId;
        EXPECT_EQ(r.replyId, r.messageId) << url;
    }
    // Only the second went through the broker, which relayed it to the registered server.
    const std::vector<std::string> relayed = Lines("GET");
    ASSERT_EQ(relayed.size(), 1u) << ReadFile(log_);
    EXPECT_TRUE(Has(relayed[0], "status", "200")) << relayed[0];
    EXPECT_TRUE(Has(relayed[0], "path", Quoted("/app/rpc/x"))) << relayed[0];
    EXPECT_TRUE(Has(relayed[0], "relay", Quoted("http://localhost:" + std::to_string(port) + "/app/rpc/x?q=1")))
        << relayed[0];
    EXPECT_EQ(serve.Stop(SIGTERM, std::chrono::seconds(10)), 0) << serve.Errors();
}

// A registered program stopped by SIGINT or SIGTERM takes its paths back from the broker before it
// ends: the broker then locates none of them, and keeps none for its next start.
struct StopCase {
    std::string name;
    const char* program;
    std::string programName;
    std::vector<std::string> args;
    int signal;
    std::set<std::string> paths;
    // The start of the line it prints once serving.
    std::string serving;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class NuvbrokerStopTest : public NuvbrokerTest, public ::testing::WithParamInterface<StopCase> {};

TEST_P(NuvbrokerStopTest, TheStoppedProgramDeregistersEveryPath) {
    const StopCase& c = GetParam();
    StartBroker();
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--set", "nuv.cb:SERVER_PORT=" + std::to_string(broker_->Port())});
    ExampleProcess program(c.program, c.programName, args, home_);
    ASSERT_FALSE(program.FirstLine().empty()) << program.Errors();
    ASSERT_TRUE(WaitLines("Register", c.paths.size())) << ReadFile(log_) << program.Errors();
    for (const std::string& path : c.paths) EXPECT_GT(Locate(path), 0) << path;
    EXPECT_EQ(program.Stop(c.signal, std::chrono::seconds(20)), 0) << program.Errors();
    std::set<std::string> taken;
    for (const std::string& line : Lines("DeRegister")) {
        EXPECT_TRUE(Has(line, "status", "200")) << line;
        taken.insert(Text(line, "path"));
    }
    EXPECT_EQ(taken, c.paths) << ReadFile(log_) << program.Errors();
    for (const std::string& path : c.paths) EXPECT_EQ(Locate(path), -1) << path;
}

// The registered programs, each stopped by one of the signals.
const std::vector<StopCase> RegisteredPrograms = {StopCase{"NuvrpcServeSigterm",
                                                           NUVRPC_PATH,
                                                           "nuvrpc",
                                                           {"serve", "--app", "calc", "--bind", "127.0.0.1"},
                                                           SIGTERM,
                                                           {"/calc"},
                                                           "nuvrpc serving "},
                                                  StopCase{"NuvrpcServeSigint",
                                                           NUVRPC_PATH,
                                                           "nuvrpc",
                                                           {"serve", "--app", "calc", "--bind", "127.0.0.1"},
                                                           SIGINT,
                                                           {"/calc"},
                                                           "nuvrpc serving "},
                                                  StopCase{"NuvserveSigterm",
                                                           NUVSERVE_PATH,
                                                           "nuvserve",
                                                           {"--port", "0", "--register"},
                                                           SIGTERM,
                                                           {"/bytes/", "/echo/"},
                                                           "nuvserve listening on "},
                                                  StopCase{"NuvservePipeliningSigint",
                                                           NUVSERVE_PATH,
                                                           "nuvserve",
                                                           {"--port", "0", "--register", "--pipelining"},
                                                           SIGINT,
                                                           {"/bytes/", "/echo/"},
                                                           "nuvserve listening on "},
                                                  StopCase{"NuvmsgServeSigterm",
                                                           NUVMSG_PATH,
                                                           "nuvmsg",
                                                           {"serve", "--base", "/app", "--handler", "rpc"},
                                                           SIGTERM,
                                                           {"/app", "/app/rpc/"},
                                                           "nuvmsg serving "}};

std::string CaseName(const ::testing::TestParamInfo<StopCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Programs, NuvbrokerStopTest, ::testing::ValuesIn(RegisteredPrograms), CaseName);

// A broker that stops answering does not hold a stopping program: it ends after a bounded wait.
TEST_F(NuvbrokerTest, ABrokerThatDoesNotAnswerHoldsAStoppingProgramOnlyBriefly) {
    StartBroker();
    ExampleProcess program(
        NUVSERVE_PATH, "nuvserve",
        {"--port", "0", "--register", "--set", "nuv.cb:SERVER_PORT=" + std::to_string(broker_->Port())}, home_);
    ASSERT_GT(program.Port(), 0) << program.Errors();
    ASSERT_TRUE(WaitLines("Register", 2)) << ReadFile(log_);
    ASSERT_EQ(::kill(broker_->Pid(), SIGSTOP), 0);
    const auto start = std::chrono::steady_clock::now();
    const int code = program.Stop(SIGTERM, std::chrono::seconds(30));
    const auto took = std::chrono::steady_clock::now() - start;
    ::kill(broker_->Pid(), SIGCONT);
    EXPECT_EQ(code, 0) << program.Errors();
    EXPECT_LT(took, std::chrono::seconds(15));
    EXPECT_NE(program.Errors().find("nuvserve: the broker did not take back the registrations"), std::string::npos)
        << program.Errors();
}

// A program that registers its paths with the broker as it starts (its StopCase).
class NuvbrokerStartTest : public NuvbrokerTest, public ::testing::WithParamInterface<StopCase> {
protected:
    static std::vector<std::string> Args(const StopCase& c, int brokerPort) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--set", "nuv.cb:SERVER_PORT=" + std::to_string(brokerPort)});
        return args;
    }
    // The lines the program printed on its standard output until it ended.
    static std::vector<std::string> Printed(ExampleProcess& program) {
        std::vector<std::string> lines;
        for (std::string line; !(line = program.ReadLine(std::chrono::seconds(5))).empty();) lines.push_back(line);
        return lines;
    }
};

// A broker that takes each request and never answers (until the test ends).
class SilentBroker {
public:
    SilentBroker()
        : broker_([this](const KaNuvCbTest::BrokerRequest&) {
              KaNuvCbTest::WaitFor([this] { return released_.load(); }, 120000);
              return std::string();
          }) {}
    ~SilentBroker() { released_ = true; }
    int Port() const { return broker_.Port(); }
    int Count(const std::string& method) { return broker_.Count(method); }

private:
    std::atomic<bool> released_{false};
    KaNuvCbTest::FakeBroker broker_;
};

// SIGINT or SIGTERM ends a program that waits at its start for a broker that took its registration
// and does not answer: the program ends with 0 without having served (a start that waited for the
// broker's answer with the stop signals blocked would wait for the client's read time-out, 300 s,
// and the stop signal after that).
TEST_P(NuvbrokerStartTest, AStopSignalEndsAStartThatWaitsForTheBroker) {
    const StopCase& c = GetParam();
    SilentBroker broker;
    ExampleProcess program(c.program, c.programName, Args(c, broker.Port()), home_, std::chrono::milliseconds(0));
    ASSERT_GT(program.Pid(), 0);
    const bool registering = KaNuvCbTest::WaitFor([&] { return broker.Count("Register") > 0; }, 30000);
    const int code = program.Stop(c.signal, std::chrono::seconds(30));
    EXPECT_TRUE(registering) << program.Errors();
    EXPECT_EQ(code, 0) << "it did not end at the signal: " << program.Errors();
    for (const std::string& line : Printed(program)) EXPECT_FALSE(line.starts_with(c.serving)) << line;
}

// A broker stopped by SIGSTOP before the program starts holds the start only for its bound: the
// program then serves unregistered with a note naming the broker, and ends at SIGINT or SIGTERM.
TEST_P(NuvbrokerStartTest, AStoppedBrokerLeavesTheProgramServingUnregistered) {
    const StopCase& c = GetParam();
    StartBroker();
    ASSERT_EQ(::kill(broker_->Pid(), SIGSTOP), 0);
    ExampleProcess program(c.program, c.programName, Args(c, broker_->Port()), home_);
    const std::string first = program.FirstLine();
    const int code = program.Stop(c.signal, std::chrono::seconds(30));
    ::kill(broker_->Pid(), SIGCONT);
    EXPECT_TRUE(first.starts_with(c.serving)) << first << program.Errors();
    EXPECT_NE(program.Errors().find(c.programName + ": the broker at localhost:" + std::to_string(broker_->Port()) +
                                    " did not answer the registration within 5000 ms; serving unregistered until it "
                                    "does\n"),
              std::string::npos)
        << program.Errors();
    EXPECT_EQ(code, 0) << program.Errors();
}

// Every registered program, and a messenger whose handlers run one at a time.
std::vector<StopCase> StartingPrograms() {
    std::vector<StopCase> rows = RegisteredPrograms;
    rows.push_back(StopCase{"NuvmsgServeSerialSigint",
                            NUVMSG_PATH,
                            "nuvmsg",
                            {"serve", "--base", "/app", "--serial"},
                            SIGINT,
                            {},
                            "nuvmsg serving "});
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Programs, NuvbrokerStartTest, ::testing::ValuesIn(StartingPrograms()), CaseName);

// A program whose messenger takes its paths back from the broker at its end.
struct StoppedBrokerCase {
    const char* name;
    const char* path;
    const char* program;
    std::vector<std::string> args;
    size_t registrations;
};

class NuvbrokerStoppedTest : public NuvbrokerTest, public ::testing::WithParamInterface<StoppedBrokerCase> {};

// A broker stopped by SIGSTOP holds no messenger's end either: the program's own wait for the broker
// and its messenger's each end after their bound, and the program ends with 0 (a messenger that
// waited for the broker's answer would wait for the client's read time-out, 300 s).
TEST_P(NuvbrokerStoppedTest, AStoppedBrokerHoldsTheEndOfAMessengerOnlyBriefly) {
    const StoppedBrokerCase& c = GetParam();
    StartBroker();
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--set", "nuv.cb:SERVER_PORT=" + std::to_string(broker_->Port())});
    ExampleProcess program(c.path, c.program, args, home_);
    ASSERT_FALSE(program.FirstLine().empty()) << program.Errors();
    ASSERT_TRUE(WaitLines("Register", c.registrations)) << ReadFile(log_);
    ASSERT_EQ(::kill(broker_->Pid(), SIGSTOP), 0);
    const int code = program.Stop(SIGTERM, std::chrono::seconds(60));
    ::kill(broker_->Pid(), SIGCONT);
    EXPECT_EQ(code, 0) << program.Errors();
}

INSTANTIATE_TEST_SUITE_P(
    Programs, NuvbrokerStoppedTest,
    ::testing::Values(
        StoppedBrokerCase{"NuvmsgServe", NUVMSG_PATH, "nuvmsg", {"serve", "--base", "/app", "--handler", "rpc"}, 2},
        StoppedBrokerCase{"NuvmsgServeSerial", NUVMSG_PATH, "nuvmsg", {"serve", "--base", "/app", "--serial"}, 1},
        StoppedBrokerCase{"NuvrpcServe", NUVRPC_PATH, "nuvrpc", {"serve", "--app", "calc", "--bind", "127.0.0.1"}, 1}),
    [](const ::testing::TestParamInfo<StoppedBrokerCase>& info) { return info.param.name; });

// A messenger that takes its base path back from the broker at its end does not wait for a broker
// stopped by SIGSTOP beyond its bound (the client's read time-out would be 300 s): the destruction
// returns while the broker is still stopped.
TEST_F(NuvbrokerTest, AStoppedBrokerHoldsAMessengersDestructionOnlyBriefly) {
    StartBroker();
    KaPaxConfig::Configuration_t config;
    config.SetAttrValue("APP_NAME", "stopped");
    config.SetAttrValue("SERVER_PORT", "0");
    auto messenger = std::make_unique<KaNuvMsg::Messenger>(
        config, KaNuvMsg::Messenger::Options().SetBasePath("/svc").RegisterWithCb(false).DeregisterFromCb(true));
    ASSERT_EQ(::kill(broker_->Pid(), SIGSTOP), 0);
    auto end = std::async(std::launch::async, [&messenger] { messenger.reset(); });
    const bool ended = end.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    ::kill(broker_->Pid(), SIGCONT);
    EXPECT_TRUE(ended) << "the messenger's end waited for the stopped broker";
    end.wait();
}

TEST_F(NuvbrokerTest, RefusesABadCommandLineAndPrintsItsUsageOnRequest) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"--port", "70000"},
                                                                                      {"--fail-register", "3"},
                                                                                      {"--fail-register", "3:50"},
                                                                                      {"--cacert", "ca.pem"},
                                                                                      {"--tls", "cert-only"},
                                                                                      {"--log", "/nonexistent/dir/log"},
                                                                                      {"--verbose"}}) {
        ExampleProcess broker(NUVBROKER_PATH, "nuvbroker", args, home_);
        EXPECT_EQ(broker.Port(), 0) << args[0];
        EXPECT_EQ(broker.Exit(std::chrono::seconds(10)), 2) << args[0];
        EXPECT_NE(broker.Errors().find("nuvbroker: "), std::string::npos) << broker.Errors();
    }
    const ProcessResult help = KaNuvServerTest::Run({"env", "KANUV_HOME=" + home_, NUVBROKER_PATH, "--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_EQ(help.out.rfind("usage: nuvbroker ", 0), 0u) << help.out;
}

TEST_F(NuvbrokerTest, NuvrpcCallByServiceLocatesTheServerAndCallsItOverTls) {
    KaSecTest::TestPki pki;
    KaSecTest::TestPki::NodeSpec spec("nuvrpc-node");
    spec.ipAddresses = {"127.0.0.1"};
    spec.dnsNames = {"localhost"};
    const KaSecTest::TestPki::Node node = pki.Issue(spec);
    StartBroker();
    const std::string brokerSetting = "nuv.cb:SERVER_PORT=" + std::to_string(broker_->Port());
    ExampleProcess serve(NUVRPC_PATH, "nuvrpc",
                         {"serve", "--app", "calc", "--bind", "127.0.0.1", "--tls", node.certificateFile, node.keyFile,
                          "--cacert", pki.GetCaFile(), "--set", brokerSetting},
                         home_);
    ASSERT_EQ(serve.FirstLine().rfind("nuvrpc serving https://", 0), 0u) << serve.FirstLine() << serve.Errors();
    ASSERT_TRUE(WaitLines("Register", 1)) << ReadFile(log_);
    EXPECT_TRUE(Has(Lines("Register")[0], "path", Quoted("/calc"))) << Lines("Register")[0];
    ProcessResult r = KaNuvServerTest::Run({NUVRPC_PATH, "call", "--host", "127.0.0.1", "--service", "calc", "--cacert",
                                            pki.GetCaFile(), "--set", brokerSetting, "Add", "2", "3"},
                                           60000);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "5\n");
    ASSERT_FALSE(Lines("Locate").empty()) << ReadFile(log_);
    EXPECT_TRUE(Has(Lines("Locate")[0], "path", Quoted("/calc/nuvrpcserver"))) << Lines("Locate")[0];
    r = KaNuvServerTest::Run({NUVRPC_PATH, "call", "--host", "127.0.0.1", "--service", "nosuch", "--cacert",
                              pki.GetCaFile(), "--set", brokerSetting, "Add", "2", "3"},
                             60000);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("Cannot locate RPC Server: nosuch."), std::string::npos) << r.err;
    CBRegHandler::StopRetry("/calc");
}

}  // namespace
