/*
 * Tests the application's handle on a buffered request, built here the way the store facade builds
 * one: a request record with one target, its body written through the body-file handler, a valid
 * flag, and an Idle entry in a queue index. Opening marks the entry OpenedByApp and attaches the
 * body stream to the implementation object that the handle wraps. The tests check that reading
 * gives back the written bytes, that delivery is held while any handle keeps the request open, and
 * how the timeout counts down. They also check that status questions go to an attached client or
 * throw message 16.
 */
#include "KaNuvSnf/SnfBufferedRequest.h"
#include <gtest/gtest.h>
#include <ctime>
#include <string>
#include "KaNuvSnf/SnfBufferedRequestImpl.h"
#include "KaNuvSnf/SnfQueueItems.h"
#include "KaNuvSnf/support/SnfStoreSupport.h"
#include "KaPaxIo/IOException_t.h"
#include "KaPaxNet/URI_t.h"
#include "support/MessageNumber.h"

using namespace KaNuvSnfTest;
using KaNuvSnf::ISnfBufferedRequestClient;
using KaNuvSnf::SnfBufferedRequest;
using KaNuvSnf::SnfBufferedRequestImpl;
using KaNuvSnf::SnfQueueItems;
using KaNuvSnf::SnfRequestStore;
using KaNuvTest::MessageNumber;
using KaPaxStr::String_t;

namespace {

// A request stored with its body written through the body-file handler, entered in an index, and
// opened as the store facade opens it.
struct Stored {
    // Declared before stores so that its path exists when stores is built, since members are
    // initialised in declaration order.
    BufferDir dir;
    Stores stores{dir.path};
    SnfQueueItems items;
    unsigned int rid = 0;

    // timeout is an absolute time in seconds since the epoch, with 0 meaning none. The body is
    // written and closed before SetValidFlag, and only after that does the index learn of the
    // request, as Idle.
    explicit Stored(const std::string& body, int timeout = 0) {
        SnfRequestStore::RequestData d;
        d.prio = 7;
        d.timeout = timeout;
        d.timestamp = static_cast<int>(std::time(nullptr));
        d.method = KaNuvHttp::HttpMethod("PUT");
        SnfRequestStore::TargetEntry t;
        t.uid = stores.targets.AddURI(KaPaxNet::URI_t("http://a.example/"), "");
        t.status = KaNuvSnf::SnfStatus::SNF_PENDING;
        d.targets.push_back(t);
        String_t full;
        String_t relative;
        rid = stores.requests.AddRequest(d, full, relative);
        KaPaxIo::OutputStream_t out = stores.requests.GetFileHandler().CreateBodyStream(full, relative);
        out.Write(body.data(), static_cast<int>(body.size()));
        out.Close();
        stores.requests.SetValidFlag(rid, &stores.targets);
        items.AddRequest(rid, body.size(), d.offset, d.prio, SnfQueueItems::Idle);
    }

    SnfBufferedRequest Open() {
        SnfRequestStore::RequestData d;
        String_t full;
        String_t relative;
        EXPECT_TRUE(stores.requests.GetBufferedRequest(rid, d, full, relative));
        auto* impl = new SnfBufferedRequestImpl(rid, d);
        SnfBufferedRequest request(impl);
        // SetState returns the state the entry had before the open (Idle here), which the handle
        // later reports as GetPreviousState.
        impl->SetQueueIndex(&items, items.SetState(rid, SnfQueueItems::OpenedByApp));
        impl->Attach(KaNuvSnf::FileHandler::OpenBodyStream(full, relative));
        return request;
    }
};

std::string ReadAll(const SnfBufferedRequest& in) {
    std::string out;
    // Seven bytes at a time forces many short reads: 5000 bytes take 714 full reads and one of 2
    // bytes before Read returns 0.
    char buffer[7];
    for (int n; (n = in.Read(buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
    return out;
}

}  // namespace

TEST(SnfBufferedRequestTest, ReadsBackExactlyTheBytesWrittenAndHoldsDeliveryUntilClosed) {
    std::string body;
    // Multiplying by the odd number 31 walks through all 256 byte values in every run of 256
    // consecutive indices.
    for (int i = 0; i < 5000; ++i) body.push_back(static_cast<char>(i * 31));
    Stored s(body);
    // On disk the bytes are scrambled.
    SnfRequestStore::RequestData d;
    ASSERT_TRUE(s.stores.requests.GetRequestData(s.rid, d));
    EXPECT_NE(ReadFile(s.dir.path + "/" + d.file.Std()), body);

    SnfBufferedRequest request = s.Open();
    EXPECT_EQ(request->GetPreviousState(), SnfQueueItems::Idle);
    // While the app holds the request open, StartDelivery answers 2; once it is closed it answers
    // 0.
    EXPECT_EQ(s.items.StartDelivery(s.rid, nullptr, nullptr), 2);
    EXPECT_EQ(ReadAll(request), body);
    EXPECT_EQ(request.GetRID(), s.rid);
    EXPECT_EQ(request.GetPriority(), 7);
    request.Cancel();
    // Cancel on an open request leaves its index entry in place.
    EXPECT_EQ(s.items.Size(), 1u);
    request.Close();
    EXPECT_THROW(request.Read(), KaPaxIo::IOException_t);
    // A second close does nothing.
    request.Close();
    EXPECT_EQ(s.items.StartDelivery(s.rid, nullptr, nullptr), 0);
}

TEST(SnfBufferedRequestTest, ReleaseOfTheLastHandleEndsTheOpen) {
    Stored s("abc");
    {
        SnfBufferedRequest request = s.Open();
        // Both handles share one open, so the entry stays OpenedByApp until the last of them is
        // released.
        SnfBufferedRequest copy = request;
        EXPECT_EQ(s.items.GetState(s.rid), SnfQueueItems::OpenedByApp);
    }
    EXPECT_EQ(s.items.GetState(s.rid), SnfQueueItems::Idle);
    EXPECT_EQ(s.items.StartDelivery(s.rid, nullptr, nullptr), 0);
}

TEST(SnfBufferedRequestTest, TimeoutIsNegativeWithoutExpiryAndCountsDownWithOne) {
    Stored none("x");
    // A timeout of 0 means no expiry, so the handle reports a negative value.
    EXPECT_LT(none.Open().GetTimeout(), 0);
    const int expiry = static_cast<int>(std::time(nullptr)) + 60;
    Stored later("x", expiry);
    const int left = later.Open().GetTimeout();
    // The window allows for seconds passing between computing the expiry and asking for the time
    // left.
    EXPECT_GE(left, 55);
    EXPECT_LE(left, 60);
    Stored past("x", static_cast<int>(std::time(nullptr)) - 10);
    EXPECT_LT(past.Open().GetTimeout(), 0);
}

TEST(SnfBufferedRequestTest, StatusWithoutAClientThrows16NamingTheClientOperation) {
    Stored s("x");
    SnfBufferedRequest request = s.Open();
    for (int which = 0; which < 2; ++which) {
        try {
            if (which == 0)
                request.GetStatus();
            else
                request.GetStatus(KaPaxNet::URI_t("http://a.example/"));
            FAIL() << "no exception";
        } catch (const KaPaxMsg::IllegalStateError_t& e) {
            EXPECT_EQ(MessageNumber(e), 16);
            EXPECT_NE(std::string(e.what()).find("SnfClient::GetRequestStatus()"), std::string::npos);
        }
    }
}

TEST(SnfBufferedRequestTest, StatusIsAskedOfTheClient) {
    struct Client : ISnfBufferedRequestClient {
        int GetRequestStatus(unsigned int rid) override { return static_cast<int>(rid) + 100; }
        int GetTargetStatus(unsigned int, const KaPaxNet::URI_t&) override { return 4; }
    } client;
    Stored s("x");
    SnfBufferedRequest request = s.Open();
    request->SetClient(KaNuvCore::Object(), &client);
    EXPECT_EQ(request.GetStatus(), static_cast<int>(s.rid) + 100);
    EXPECT_EQ(request.GetStatus(KaPaxNet::URI_t("http://a.example/")), 4);
}

TEST(SnfBufferedRequestTest, EmptyHandleThrows16) {
    SnfBufferedRequest none;
    EXPECT_TRUE(none.IsNull());
    try {
        none.GetRID();
        FAIL() << "no exception";
    } catch (const KaPaxMsg::IllegalStateError_t& e) {
        EXPECT_EQ(MessageNumber(e), 16);
    }
    // Unlike GetRID, Cancel on an empty handle does not throw.
    none.Cancel();
}
