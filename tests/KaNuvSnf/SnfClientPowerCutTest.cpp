// The client's whole path with its files synced, over the fault-injecting file system: requests of
// 1 B to 1 MiB are buffered for a dead target and the power goes out at a random point; after the
// restore the target is up and delivery runs, and the power goes out again at a random point; a
// last client delivers the rest. Every request whose Send returned arrives at least once with its
// SHA-256, every body that arrives is one that was written, and no body file is left.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvHttp/support/HttpTestPeer.h"
#include "KaNuvSnf/SnfClient.h"
#include "KaNuvSnf/SnfOutputRequest.h"
#include "KaNuvSnf/support/SnfFacadeSupport.h"
#include "KaNuvSnf/support/SnfStoreSupport.h"
#include "KaNuvSnf/support/SnfWorkload.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxNet/ServerSocket_t.h"
#include "support/FaultFileSystem.h"

namespace {

using namespace KaNuvSnfTest;
using KaNuvHttpTest::HttpTestPeer;
using KaNuvTest::FaultFileSystem;

constexpr int Cuts = 100;
constexpr int RequestsPerRun = 6;
// No new cut after this; what is running is finished and checked.
constexpr auto TimeBudget = std::chrono::seconds(60);
constexpr int DeliverWaitMs = 60000;

std::string Inflate(const std::string& data) {
    z_stream z{};
    if (inflateInit2(&z, 15) != Z_OK) throw std::runtime_error("inflateInit");
    std::string out;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    char buffer[65536];
    int r = Z_OK;
    while (r != Z_STREAM_END) {
        z.next_out = reinterpret_cast<Bytef*>(buffer);
        z.avail_out = sizeof buffer;
        r = inflate(&z, Z_NO_FLUSH);
        if (r != Z_OK && r != Z_STREAM_END) {
            inflateEnd(&z);
            throw std::runtime_error("inflate");
        }
        out.append(buffer, sizeof buffer - z.avail_out);
        if (r == Z_OK && z.avail_in == 0 && z.avail_out != 0) {
            inflateEnd(&z);
            throw std::runtime_error("deflate stream cut");
        }
    }
    inflateEnd(&z);
    return out;
}

std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The target: answers "100 Continue", reads chunked or sized bodies, inflates them, records each
// body's SHA-256 and answers 204.
class Target {
public:
    Target()
        : peer_([this](KaPaxNet::Socket_t& s, int) {
              for (;;) {
                  const std::string head = HttpTestPeer::ReadHead(s);
                  if (head.empty()) return;
                  const std::string lower = Lower(head);
                  if (HttpTestPeer::Field(lower, "expect") == "100-continue")
                      HttpTestPeer::Send(s, "HTTP/1.1 100 Continue\r\n\r\n");
                  std::string body;
                  if (HttpTestPeer::Field(lower, "transfer-encoding") == "chunked")
                      body = HttpTestPeer::ReadChunked(s);
                  else if (const std::string length = HttpTestPeer::Field(lower, "content-length"); !length.empty())
                      body = HttpTestPeer::ReadExactly(s, std::stoul(length));
                  if (HttpTestPeer::Field(lower, "content-encoding") == "deflate") body = Inflate(body);
                  {
                      std::lock_guard<std::mutex> lock(mutex_);
                      received_.push_back(Hex(Sha256(body)));
                  }
                  HttpTestPeer::Send(s, "HTTP/1.1 204 No Content\r\n\r\n");
                  if (HttpTestPeer::Field(lower, "connection") == "close") return;
              }
          }) {}
    std::string Url() const { return peer_.Url("/snf"); }
    std::vector<std::string> Received() {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> received_;
    HttpTestPeer peer_;
};

// Reserves a loopback port nobody listens on: connections to it are refused.
class DeadPort {
public:
    DeadPort() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(socket_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t length = sizeof a;
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&a), &length);
        port_ = ntohs(a.sin_port);
    }
    ~DeadPort() { ::close(socket_); }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/snf"; }

private:
    int socket_;
    int port_ = 0;
};

class SnfClientPowerCutTest : public testing::Test {
protected:
    void SetUp() override { SetSnfKey("SYNC_FILES_ON_FLUSH", "true"); }
    void TearDown() override { SetSnfKey("SYNC_FILES_ON_FLUSH", nullptr); }

    static KaPaxConfig::Configuration_t Config(const std::string& dir) {
        KaPaxConfig::Configuration_t cfg = StoreConfig(dir);
        cfg.SetAttrValue("DELIVERY_INTERVAL", "50");
        return cfg;
    }

    // Buffers RequestsPerRun requests for `url`; the SHA-256 of each body that Send acknowledged
    // goes to `acknowledged`, of every body written to `written`. Stops at the first exception.
    void SendSome(const std::string& dir, const std::string& url, std::set<std::string>& acknowledged,
                  std::set<std::string>& written) {
        try {
            const KaPaxConfig::Configuration_t cfg = Config(dir);
            KaNuvSnf::SnfClient client(cfg, KaNuvHttp::HttpClient(cfg), false);
            for (int i = 0; i < RequestsPerRun; ++i) {
                const size_t bytes = static_cast<size_t>(std::exp2(std::uniform_real_distribution<>(0, 20)(random_)));
                std::string body(bytes, '\0');
                for (char& c : body) c = static_cast<char>(random_());
                const std::string sha = Hex(Sha256(body));
                written.insert(sha);
                KaNuvSnf::SnfOutputRequest::Options options;
                options.SendDirectly(random_() % 2 == 0);
                KaNuvSnf::SnfOutputRequest request =
                    client.CreateSnfOutputRequest(KaPaxNet::URI_t(url.c_str()), options);
                for (size_t at = 0; at < body.size(); at += 65536)
                    request.Write(body.data() + at, static_cast<int>(std::min<size_t>(65536, body.size() - at)));
                request.Send();
                acknowledged.insert(sha);
            }
        } catch (const KaPaxMsg::Exception_t&) {
            // The power went out under it.
        }
    }

    // Delivers until the buffer is empty or the power is out (or DeliverWaitMs passed).
    static void Deliver(const std::string& dir, FaultFileSystem& fs) {
        try {
            const KaPaxConfig::Configuration_t cfg = Config(dir);
            KaNuvSnf::SnfClient client(cfg, KaNuvHttp::HttpClient(cfg), true);
            WaitFor([&] { return fs.PowerIsOut() || client.GetRequestCount() == 0; }, DeliverWaitMs);
        } catch (const KaPaxMsg::Exception_t&) {
        }
    }

    static std::vector<std::string> BodyFiles(const std::string& dir) {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
            const std::string name = entry.path().filename().string();
            if (entry.is_regular_file() && !name.starts_with("requests.dat") && !name.starts_with("targets.dat"))
                found.push_back(entry.path().string());
        }
        return found;
    }

    std::mt19937 random_{std::random_device()()};
};

TEST_F(SnfClientPowerCutTest, PowerCutsWhileSendingAndDeliveringLoseNoAcknowledgedRequest) {
    const unsigned seed = std::random_device()();
    random_.seed(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    const auto start = std::chrono::steady_clock::now();
    int sendOperations = 0, deliverOperations = 0;
    // How often the power went out while sending and while delivering, and what Send acknowledged.
    int sendCuts = 0, deliverCuts = 0;
    size_t acknowledgedTotal = 0;
    for (int cut = 0; cut <= Cuts && std::chrono::steady_clock::now() - start < TimeBudget; ++cut) {
        SCOPED_TRACE("cut " + std::to_string(cut));
        LogLines log;
        BufferDir dir(BufferDir::InMemory{});
        FaultFileSystem fs(dir.path);
        KaNuvTest::CurrentFileSystem current(fs);
        std::set<std::string> acknowledged, written;
        DeadPort dead;
        Target target;
        // Run 0 counts the operations of a clean run; the others cut the power at a random one.
        const bool clean = cut == 0;
        if (!clean) fs.CutPowerAfter(static_cast<int>(random_() % static_cast<unsigned>(sendOperations + 1)));
        const int before = fs.Operations();
        SendSome(dir.path, dead.Url(), acknowledged, written);
        sendCuts += fs.PowerIsOut() ? 1 : 0;
        acknowledgedTotal += acknowledged.size();
        if (clean) {
            sendOperations = fs.Operations() - before;
            ASSERT_EQ(acknowledged.size(), static_cast<size_t>(RequestsPerRun));
        }
        fs.RestoreAfterPowerCut();

        // The dead target's requests go to the live one from now.
        {
            const KaPaxConfig::Configuration_t cfg = Config(dir.path);
            KaNuvSnf::SnfClient client(cfg, KaNuvHttp::HttpClient(cfg), false);
            client.ChangeTarget(KaPaxNet::URI_t(dead.Url().c_str()), KaPaxNet::URI_t(target.Url().c_str()));
        }
        if (!clean) fs.CutPowerAfter(static_cast<int>(random_() % static_cast<unsigned>(deliverOperations + 1)));
        const int deliverBefore = fs.Operations();
        Deliver(dir.path, fs);
        deliverCuts += fs.PowerIsOut() ? 1 : 0;
        if (clean) deliverOperations = fs.Operations() - deliverBefore;
        fs.RestoreAfterPowerCut();
        Deliver(dir.path, fs);

        const std::vector<std::string> got = target.Received();
        const std::set<std::string> received(got.begin(), got.end());
        for (const std::string& sha : acknowledged) EXPECT_TRUE(received.count(sha)) << "lost: " << sha;
        for (const std::string& sha : received) EXPECT_TRUE(written.count(sha)) << "never written: " << sha;
        // A body whose record never reached the disk (a request not acknowledged) cannot be told
        // from one whose record was damaged: it is kept, and an ERROR names it.
        for (const std::string& body : BodyFiles(dir.path)) {
            const std::string relative = body.substr(body.rfind('/', body.rfind('/') - 1) + 1);
            bool named = false;
            for (const std::string& line : log.lines)
                named = named || (line.find("ERROR nuv-1040") != std::string::npos &&
                                  (line.find(relative + ")") != std::string::npos ||
                                   line.find(relative + ",") != std::string::npos));
            EXPECT_TRUE(named) << body << " left without an ERROR naming it\n" << log.All();
        }
        if (HasFailure()) return;
    }
    EXPECT_GT(sendCuts, 0);
    EXPECT_GT(deliverCuts, 0);
    EXPECT_GT(acknowledgedTotal, static_cast<size_t>(RequestsPerRun));
    std::printf("power cuts while sending %d, while delivering %d; requests acknowledged %zu\n", sendCuts, deliverCuts,
                acknowledgedTotal);
}

}  // namespace
