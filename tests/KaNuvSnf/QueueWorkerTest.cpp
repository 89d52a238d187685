// Queue workers sending through the real forwarder to a target on loopback: bodies arrive whole and
// in order, a stop during a large send returns once that send has reached the target, and a body
// read ahead while a reply is awaited is sent only when nothing changed its request or its file.
#include <gtest/gtest.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>
#include "KaNuvHttp/support/ClientTestSupport.h"
#include "KaNuvSnf/DeliveryQueueHandler.h"
#include "KaNuvSnf/HttpForwarder.h"
#include "KaNuvSnf/support/SnfFacadeSupport.h"
#include "KaNuvSnf/support/SnfLogLines.h"
#include "KaNuvSnf/support/SnfTargetPeer.h"
#include "support/ChildTestRun.h"
#include "support/ForwardingFileSystem.h"

namespace {

using namespace KaNuvSnfTest;

std::string RandomBody(size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(random() % 64 + 32);
    return out;
}

class QueueWorkerTest : public KaNuvHttpTest::ClientFixture {
protected:
    void SetUp() override {
        ClientFixture::SetUp();
        cfg_ = StoreConfig(dir_.path);
        cfg_.SetAttrValue("DELIVERY_INTERVAL", "20");
        store_ = std::make_unique<KaNuvSnf::SnfStore>(cfg_);
        handler_ = std::make_unique<KaNuvSnf::DeliveryQueueHandler>(store_.get(), cfg_);
        store_->SetDeliveryOrders(handler_->GetOrderSink());
        forwarder_ = std::make_unique<KaNuvSnf::HttpForwarder>(MakeClient(true));
    }
    void TearDown() override {
        handler_.reset();
        store_.reset();
        forwarder_.reset();
        ClientFixture::TearDown();
    }

    BufferDir dir_;
    KaPaxConfig::Configuration_t cfg_;
    std::unique_ptr<KaNuvSnf::SnfStore> store_;
    std::unique_ptr<KaNuvSnf::DeliveryQueueHandler> handler_;
    std::unique_ptr<KaNuvSnf::HttpForwarder> forwarder_;
};

TEST_F(QueueWorkerTest, BufferedBodiesReachTheTargetWholeAndInOrder) {
    TargetPeer peer("204 No Content");
    const std::string target = peer.Uri().ToString().Std();
    const std::vector<std::string> bodies = {"", "one", RandomBody(200000, 1), RandomBody(5000, 2)};
    for (const auto& b : bodies) Buffer(*store_, {target}, b);
    ASSERT_TRUE(handler_->Start(forwarder_.get()));
    ASSERT_TRUE(WaitFor([&] { return store_->GetRequestCount() == 0; }, 30000));
    EXPECT_EQ(peer.Bodies(), bodies);
}

TEST_F(QueueWorkerTest, AStopDuringALargeSendReturnsAfterTheBodyReachedTheTarget) {
    TargetPeer peer("200 OK");
    const std::string target = peer.Uri().ToString().Std();
    const std::string large = RandomBody(16u << 20, 3);
    Buffer(*store_, {target}, large);
    Buffer(*store_, {target}, "after the stop");
    ASSERT_TRUE(handler_->Start(forwarder_.get()));
    ASSERT_TRUE(WaitFor([&] { return !peer.Heads().empty(); }, 30000));
    EXPECT_TRUE(handler_->Stop(false));
    // The worker finished the order it was sending, and took no other.
    std::vector<std::string> bodies = peer.Bodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_TRUE(bodies[0] == large);
    EXPECT_EQ(store_->GetRequestCount(), 1u);
    ASSERT_TRUE(handler_->Start(forwarder_.get()));
    ASSERT_TRUE(WaitFor([&] { return store_->GetRequestCount() == 0; }, 30000));
    bodies = peer.Bodies();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[1], "after the stop");
}

// Counts the bytes read from each path, and lets a test wait for a count.
class ReadWatch : public KaNuvTest::ForwardingFileSystem {
public:
    int Open(const char* path, int flags, mode_t mode) override {
        const int fd = next_.Open(path, flags, mode);
        std::lock_guard<std::mutex> lock(mutex_);
        if (fd >= 0) paths_[fd] = path;
        return fd;
    }
    int OpenAt(int dirFd, const char* name, int flags, mode_t mode) override {
        const int fd = next_.OpenAt(dirFd, name, flags, mode);
        std::lock_guard<std::mutex> lock(mutex_);
        if (fd >= 0) paths_[fd] = PathAt(dirFd, name);
        return fd;
    }
    int Close(int fd) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            paths_.erase(fd);
        }
        return next_.Close(fd);
    }
    ssize_t Read(int fd, void* buffer, size_t length) override {
        const ssize_t n = next_.Read(fd, buffer, length);
        std::lock_guard<std::mutex> lock(mutex_);
        if (n > 0 && paths_.count(fd)) {
            read_[paths_[fd]] += static_cast<size_t>(n);
            changed_.notify_all();
        }
        return n;
    }
    bool WaitRead(const std::string& path, size_t bytes) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return read_[path] >= bytes; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<int, std::string> paths_;
    std::map<std::string, size_t> read_;
};

struct AheadRow {
    const char* name;
    // Done to the second request once its body was read ahead, before the first one is answered.
    enum class Change { None, Cancel, Rewrite, Remove } change;
    std::vector<std::string> expected;
};

const AheadRow AheadRows[] = {
    {"Unchanged", AheadRow::Change::None, {"first", "second", "third"}},
    {"Cancelled", AheadRow::Change::Cancel, {"first", "third"}},
    {"Rewritten", AheadRow::Change::Rewrite, {"first", "second, written again", "third"}},
    {"Removed", AheadRow::Change::Remove, {"first", "third"}},
};

class QueueWorkerAheadTest : public QueueWorkerTest, public testing::WithParamInterface<AheadRow> {};

TEST_P(QueueWorkerAheadTest, ABodyReadAheadIsSentOnlyForItsUnchangedRequest) {
    const AheadRow& row = GetParam();
    ReadWatch watch;
    KaNuvTest::CurrentFileSystem current(watch);
    TargetPeer peer("204 No Content");
    const std::string target = peer.Uri().ToString().Std();
    KaPaxStr::String_t second;
    BufferOptions o;
    Buffer(*store_, {target}, "first");
    o.bodyFile = &second;
    const unsigned int rid = Buffer(*store_, {target}, "second", o);
    Buffer(*store_, {target}, "third");
    const KaPaxStr::String_t path = store_->GetBufferPath();
    const KaPaxStr::String_t relative(second.Std().substr(path.Std().size()).c_str());
    std::atomic<bool> readAhead{false};
    peer.BeforeAnswer([&](size_t index) {
        if (index != 0) return;
        // The worker reads the second body while it waits for this answer.
        readAhead = watch.WaitRead(second.Std(), 6);
        switch (row.change) {
            case AheadRow::Change::None: break;
            case AheadRow::Change::Cancel: EXPECT_TRUE(store_->Cancel(rid)); break;
            case AheadRow::Change::Rewrite: StoreBodyFile(path, relative, "second, written again"); break;
            case AheadRow::Change::Remove: EXPECT_EQ(::unlink(second.c_str()), 0); break;
        }
    });
    ASSERT_TRUE(handler_->Start(forwarder_.get()));
    EXPECT_TRUE(WaitFor([&] { return store_->GetRequestCount() == 0; }, 30000));
    // The worker's run and the removal of the delivered bodies have ended, and with them every
    // use of this test's file system.
    EXPECT_TRUE(handler_->Stop(false));
    store_->GetFileHandler().WaitForRemovals();
    EXPECT_TRUE(readAhead);
    EXPECT_EQ(peer.Bodies(), row.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, QueueWorkerAheadTest, testing::ValuesIn(AheadRows),
                         [](const testing::TestParamInfo<AheadRow>& info) { return std::string(info.param.name); });

// Counts the opens refused for want of permission.
class RefusalCount : public KaNuvTest::ForwardingFileSystem {
public:
    int OpenAt(int dirFd, const char* name, int flags, mode_t mode) override {
        const int fd = next_.OpenAt(dirFd, name, flags, mode);
        if (fd < 0 && errno == EACCES) ++refused;
        return fd;
    }
    std::atomic<int> refused{0};
};

// Bodies whose directory cannot be read for a while wait: each attempt is told in an ERROR naming
// the body and the errno, no request ends and no body goes (not even at a start meanwhile), and
// once the directory can be read again every body is delivered.
TEST_F(QueueWorkerTest, BodiesThatCannotBeReadForAWhileWaitAndAreDeliveredAfterwards) {
    if (KaNuvTest::RanWithoutFileRights()) return;
    TargetPeer peer("204 No Content");
    const std::string target = peer.Uri().ToString().Std();
    KaPaxStr::String_t first;
    BufferOptions o;
    o.bodyFile = &first;
    Buffer(*store_, {target}, "one", o);
    Buffer(*store_, {target}, "two");
    Buffer(*store_, {target}, "three");
    const std::string directory = first.Std().substr(0, first.Std().rfind('/'));
    {
        RefusalCount refusals;
        KaNuvTest::CurrentFileSystem current(refusals);
        LogLines log;
        ASSERT_EQ(::chmod(directory.c_str(), 0), 0);
        ASSERT_TRUE(handler_->Start(forwarder_.get()));
        EXPECT_TRUE(WaitFor([&] { return refusals.refused.load() >= 3; }, 20000));
        EXPECT_TRUE(handler_->Stop(false));
        EXPECT_GE(log.Count("ERROR", directory + "/snf"), 3u) << log.All();
        EXPECT_GE(log.Count("ERROR", "errno: 13 "), 3u) << log.All();
        EXPECT_EQ(store_->GetRequestCount(), 3u);
    }
    // A start while the directory cannot be read ends and removes nothing either.
    handler_.reset();
    store_.reset();
    LogLines startLog;
    store_ = std::make_unique<KaNuvSnf::SnfStore>(cfg_);
    handler_ = std::make_unique<KaNuvSnf::DeliveryQueueHandler>(store_.get(), cfg_);
    store_->SetDeliveryOrders(handler_->GetOrderSink());
    store_->FillQueues(handler_->GetOrderSink());
    EXPECT_EQ(Keys(*store_).size(), 3u) << startLog.All();
    ASSERT_EQ(::chmod(directory.c_str(), 0700), 0);
    int bodies = 0;
    for (const auto& e : std::filesystem::directory_iterator(directory)) bodies += e.file_size() > 0 ? 1 : 0;
    EXPECT_EQ(bodies, 3);
    ASSERT_TRUE(handler_->Start(forwarder_.get()));
    EXPECT_TRUE(WaitFor([&] { return store_->GetRequestCount() == 0; }, 30000));
    EXPECT_TRUE(handler_->Stop(false));
    EXPECT_EQ(peer.Bodies(), (std::vector<std::string>{"one", "two", "three"}));
}

}  // namespace
