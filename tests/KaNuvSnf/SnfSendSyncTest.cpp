// What a buffered Send syncs with SYNC_FILES_ON_FLUSH: the body file and the request file once
// each per request (the record goes to the disk with its valid mark, body names are made ahead in
// batches), and in an order that keeps every acknowledged request through a power cut after any
// operation, with nothing half-written taken for a request.
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <set>
#include <string>
#include "KaNuvSnf/KeyList.h"
#include "KaNuvSnf/SnfBufferedRequest.h"
#include "KaNuvSnf/SnfClient.h"
#include "KaNuvSnf/support/SnfClientSupport.h"
#include "KaNuvSnf/support/SnfStoreSupport.h"
#include "support/FaultFileSystem.h"

namespace KaNuvSnfTest {
namespace {

using KaNuvSnf::SnfClient;
using KaNuvSnf::SnfOutputRequest;
using KaNuvTest::FaultFileSystem;
using Kind = KaNuvTest::FaultFileSystem::Kind;

// Requests of one send run, and how many are measured after the first.
constexpr int RequestsPerRun = 7;
constexpr int MeasuredRequests = 40;

class SnfSendSyncTest : public testing::Test {
protected:
    void SetUp() override { SetSnfKey("SYNC_FILES_ON_FLUSH", "true"); }
    void TearDown() override { SetSnfKey("SYNC_FILES_ON_FLUSH", nullptr); }

    // `limit`: MAX_FILE_BUFFER_SIZE, or none.
    static SnfClient Client(const std::string& dir, const char* limit = nullptr) {
        KaPaxConfig::Configuration_t cfg = ClientConfig(dir);
        if (limit) cfg.SetAttrValue("MAX_FILE_BUFFER_SIZE", limit);
        return SnfClient(cfg, KaNuvHttp::HttpClient(cfg), false);
    }
    static unsigned int Buffer(const SnfClient& client, const std::string& target, const std::string& body) {
        return SendBody(client.CreateSnfOutputRequest(KaPaxNet::URI_t(target.c_str()),
                                                      SnfOutputRequest::Options().SendDirectly(false)),
                        body);
    }
    static std::string Read(KaNuvSnf::SnfBufferedRequest request) {
        std::string out;
        char buffer[4096];
        for (int got; (got = request.Read(buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(got));
        return out;
    }
    // Bodies of varied sizes, a new target now and then: a new target's record must be on the
    // disk before the first request that names it is marked valid.
    static void SendRun(const std::string& dir, std::map<unsigned int, std::string>& acknowledged,
                        std::set<std::string>& written, const char* limit) {
        std::mt19937 random(7);
        try {
            SnfClient client = Client(dir, limit);
            for (int i = 0; i < RequestsPerRun; ++i) {
                std::string body(static_cast<size_t>(1) << (3 * i % 17), '\0');
                for (char& c : body) c = static_cast<char>(random());
                written.insert(body);
                const std::string target = "http://127.0.0.1:1/t" + std::to_string(i / 3);
                const unsigned int rid = Buffer(client, target, body);
                acknowledged[rid] = body;
            }
        } catch (const std::exception&) {
            // The power went out under it.
        }
    }
};

// With and without a buffer limit: the limit check of each request rewrites a data file only when
// a rewrite would change it (appends leave it as a rewrite writes it), so it adds no sync.
struct SendCostCase {
    const char* name;
    const char* limit;  // MAX_FILE_BUFFER_SIZE, or none
};

class SnfSendCostTest : public SnfSendSyncTest, public testing::WithParamInterface<SendCostCase> {};

TEST_P(SnfSendCostTest, ABufferedRequestCostsTwoSyncsOnceItsTargetIsKnown) {
    BufferDir dir(BufferDir::InMemory{});
    FaultFileSystem fs(dir.path);
    KaNuvTest::CurrentFileSystem current(fs);
    const std::string body(1024, 'b');
    std::vector<unsigned int> rids;
    {
        KaPaxConfig::Configuration_t cfg = ClientConfig(dir.path);
        if (GetParam().limit) cfg.SetAttrValue("MAX_FILE_BUFFER_SIZE", GetParam().limit);
        SnfClient client(cfg, KaNuvHttp::HttpClient(cfg), false);
        // The first request makes the target's record and the first body directory.
        rids.push_back(Buffer(client, "http://127.0.0.1:1/x", body));
        const int before = fs.Calls(Kind::Sync);
        const int linksBefore = fs.Calls(Kind::Link);
        for (int i = 0; i < MeasuredRequests; ++i) rids.push_back(Buffer(client, "http://127.0.0.1:1/x", body));
        const int syncs = fs.Calls(Kind::Sync) - before;
        // Body file and valid mark, plus one directory sync per batch of names made ahead (4, 8,
        // 16 and 32 names: three batches begin in these requests). Before, each request synced
        // the request file twice, the target file, the body file and its directory: five; with a
        // limit, each check also rewrote both data files.
        EXPECT_LE(syncs, 2 * MeasuredRequests + 3);
        EXPECT_GE(syncs, 2 * MeasuredRequests);
        // A rewrite keeps the previous generation by a link: none was made.
        EXPECT_EQ(fs.Calls(Kind::Link) - linksBefore, 0);
    }
    // What the next start reads: every body whole, and no file made ahead left behind.
    SnfClient again = Client(dir.path);
    for (unsigned int rid : rids) EXPECT_EQ(Read(again.GetBufferedRequest(rid)), body) << rid;
    EXPECT_EQ(BodyFiles(dir.path), static_cast<int>(rids.size()));
}

// With a limit too: its check rewrites the data files only when something changed, and what it
// skips must not be what kept a request through a power cut.
TEST_P(SnfSendCostTest, APowerCutAfterAnyOperationKeepsEveryAcknowledgedRequestWhole) {
    const char* limit = GetParam().limit;
    int operations = 0;
    {
        BufferDir dir(BufferDir::InMemory{});
        FaultFileSystem fs(dir.path);
        KaNuvTest::CurrentFileSystem current(fs);
        std::map<unsigned int, std::string> acknowledged;
        std::set<std::string> written;
        SendRun(dir.path, acknowledged, written, limit);
        ASSERT_EQ(acknowledged.size(), static_cast<size_t>(RequestsPerRun));
        operations = fs.Operations();
    }
    for (int k = 0; k <= operations; ++k) {
        SCOPED_TRACE("power cut after operation " + std::to_string(k));
        BufferDir dir(BufferDir::InMemory{});
        FaultFileSystem fs(dir.path);
        KaNuvTest::CurrentFileSystem current(fs);
        std::map<unsigned int, std::string> acknowledged;
        std::set<std::string> written;
        fs.CutPowerAfter(k);
        SendRun(dir.path, acknowledged, written, limit);
        fs.RestoreAfterPowerCut();

        SnfClient client = Client(dir.path, limit);
        for (const auto& [rid, body] : acknowledged) {
            KaNuvSnf::SnfBufferedRequest request = client.GetBufferedRequest(rid);
            ASSERT_FALSE(request.IsNull()) << "acknowledged request " << rid << " lost";
            EXPECT_EQ(Read(request), body) << "acknowledged request " << rid;
        }
        // A request the next start takes, acknowledged or not, has a whole body and its target.
        const KaNuvSnf::KeyList rids = client.GetAllRIDs();
        for (rids.Reset(); !rids.IsAtEnd(); rids.Next()) {
            const unsigned int rid = rids.GetCurrentKey();
            EXPECT_EQ(client.GetRequestStatus(rid), KaNuvSnf::SnfStatus(KaNuvSnf::SnfStatus::SNF_PENDING)) << rid;
            KaNuvSnf::SnfBufferedRequest request = client.GetBufferedRequest(rid);
            ASSERT_FALSE(request.IsNull()) << rid;
            EXPECT_TRUE(written.count(Read(request))) << "request " << rid << " has a body never written";
        }
        if (HasFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Limits, SnfSendCostTest,
                         testing::Values(SendCostCase{"NoLimit", nullptr}, SendCostCase{"Limit", "2000000000"}),
                         [](const testing::TestParamInfo<SendCostCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace KaNuvSnfTest
