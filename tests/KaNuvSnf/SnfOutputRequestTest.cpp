// Output requests over a file system that fails chosen calls: a request whose body or record could
// not be written is never left in the store, and Send returns a request ID only for a request whose
// record and body are on file.
#include <gtest/gtest.h>
#include "KaNuvSnf/SnfBufferedRequest.h"
#include "KaNuvSnf/SnfClient.h"
#include "KaNuvSnf/SnfOutputRequestImpl.h"
#include "KaNuvSnf/support/SnfClientSupport.h"
#include "support/FaultFileSystem.h"

namespace KaNuvSnfTest {
namespace {

using KaNuvSnf::SnfClient;
using KaNuvSnf::SnfOutputRequest;
using Kind = KaNuvTest::FaultFileSystem::Kind;

class SnfOutputRequestTest : public DirFixture {
protected:
    SnfClient Client() const {
        const KaPaxConfig::Configuration_t cfg = ClientConfig(dir_);
        return SnfClient(cfg, KaNuvHttp::HttpClient(cfg), false);
    }
    static std::string Read(KaNuvSnf::SnfBufferedRequest request) {
        std::string out;
        char buffer[4096];
        for (int got; (got = request.Read(buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(got));
        return out;
    }
};

TEST_F(SnfOutputRequestTest, AFailedBodyWriteLeavesNothingInTheStore) {
    KaNuvTest::FaultFileSystem fs(dir_);
    KaNuvTest::CurrentFileSystem current(fs);
    SnfClient client = Client();
    SnfOutputRequest request =
        client.CreateSnfOutputRequest(KaPaxNet::URI_t("http://127.0.0.1:1/x"), SnfOutputRequest::Options());
    const std::string big(300000, 'b');
    fs.FailFrom(Kind::Write, 1);
    EXPECT_ANY_THROW(request.Write(big.data(), static_cast<int>(big.size())));
    fs.ClearFailures();
    EXPECT_FALSE(request->IsOpen());
    EXPECT_EQ(client.GetRequestCount(), 0);
    EXPECT_EQ(BodyFiles(dir_), 0);
}

// Every write of a buffered Send failing in turn: Send either returns the ID of a complete request
// whose body reads back as written, or throws and leaves no request behind.
TEST_F(SnfOutputRequestTest, SendReturnsAnIdOnlyForARequestWhoseRecordAndBodyAreOnFile) {
    int succeeded = 0;
    int failed = 0;
    for (int k = 1; k <= 40; ++k) {
        const std::string body = "body " + std::to_string(k) + std::string(5000, 'x');
        unsigned int rid = 0;
        bool threw = false;
        {
            KaNuvTest::FaultFileSystem fs(dir_);
            KaNuvTest::CurrentFileSystem current(fs);
            SnfClient client = Client();
            const int before = client.GetRequestCount();
            SnfOutputRequest request = client.CreateSnfOutputRequest(KaPaxNet::URI_t("http://127.0.0.1:1/x"),
                                                                     SnfOutputRequest::Options().SendDirectly(false));
            fs.FailNth(Kind::Write, k);
            try {
                rid = SendBody(request, body);
            } catch (const std::exception&) {
                threw = true;
            }
            const bool failedWrite = fs.Failures() > 0;
            fs.ClearFailures();
            if (threw) {
                ++failed;
                EXPECT_EQ(client.GetRequestCount(), before) << "k=" << k;
            } else {
                ++succeeded;
                EXPECT_GT(rid, 0u);
                if (!failedWrite) {
                    client.CancelRequest(rid);
                    break;
                }
            }
        }
        if (rid != 0) {
            // As the next start reads it.
            SnfClient again = Client();
            ASSERT_FALSE(again.GetBufferedRequest(rid).IsNull()) << "k=" << k;
            EXPECT_EQ(Read(again.GetBufferedRequest(rid)), body) << "k=" << k;
            again.CancelRequest(rid);
        }
    }
    EXPECT_GT(failed, 0);
    EXPECT_GT(succeeded, 0);
}

}  // namespace
}  // namespace KaNuvSnfTest
