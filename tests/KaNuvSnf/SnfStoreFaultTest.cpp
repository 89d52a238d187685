// The store facade killed with SIGKILL at random moments while it delivers, cancels by pattern,
// retargets, removes requests for the limit and clears a buffer of about 1,000 requests: after each
// restart both data files read, every request has its targets, no target reported delivered or
// removed came back as pending or canceled, and FillQueues gives one order per pending target.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "KaNuvSnf/BufferLimitReachedException.h"
#include "KaNuvSnf/support/SnfFacadeSupport.h"
#include "KaNuvSnf/support/SnfKillChild.h"
#include "KaPaxRuntime/App_t.h"

extern char** environ;

namespace {

using namespace KaNuvSnfTest;
using KaNuvSnf::SnfStatus;
using KaNuvSnf::SnfStore;

constexpr int BufferedRequests = 1000;
constexpr int Hosts = 8;
// About 1,000 requests of 200 bytes with their records fill it.
constexpr const char* LimitBytes = "400000";
constexpr const char* Boundary = "3";

std::string Host(int i) { return "http://h" + std::to_string(i) + ".example/"; }

// Slot 1 tells which requests an operation finished (no state 6 in the view) or removed for the
// limit (state 6 in it); they are reported once the operation has returned.
class Collect : public KaNuvSnf::INotify {
public:
    void RequestProcessingFinished(unsigned int rid, KaNuvSnf::RequestStatus& status) override {
        bool limit = false;
        for (status.Reset(); !status.IsAtEnd(); status.Next())
            limit = limit || status.GetCurrent()->status == SnfStatus::SNF_REMOVED_BY_LIMIT;
        (limit ? removed : finished).push_back(rid);
    }
    std::vector<unsigned int> finished;
    std::vector<unsigned int> removed;
};

// Run only as the child of the kill test: works on the buffer in the directory it is given and
// writes what it made durable to the descriptor it is given, until it is killed.
TEST(SnfStoreKillChild, RunWorkload) {
    const char* dir = std::getenv("KANUV_SNF_CHILD_DIR");
    const char* fdText = std::getenv("KANUV_SNF_CHILD_FD");
    const char* seedText = std::getenv("KANUV_SNF_CHILD_SEED");
    if (dir == nullptr || fdText == nullptr || seedText == nullptr) GTEST_SKIP() << "run by the kill test only";
    const int fd = std::atoi(fdText);
    // Spawned through /proc/self/exe: the parent's name keeps the buffer path the same.
    KaPaxRuntime::App_t::SetName(std::getenv("KANUV_SNF_CHILD_APP"));
    auto say = [fd](const std::string& line) {
        const std::string text = line + "\n";
        if (write(fd, text.data(), text.size()) < 0) std::_Exit(3);
    };
    SnfStore store(StoreConfig(dir, LimitBytes, Boundary));
    RecordingOrders orders;
    store.FillQueues(&orders);
    Collect notify;
    store.SetNotificationHandler(&notify);
    std::mt19937 random(static_cast<unsigned>(std::atoi(seedText)));
    std::set<unsigned int> keep;
    auto reportNotices = [&] {
        for (unsigned int rid : notify.finished) say("F " + std::to_string(rid));
        for (unsigned int rid : notify.removed) say("L " + std::to_string(rid) + " " + (keep.count(rid) ? "1" : "0"));
        notify.finished.clear();
        notify.removed.clear();
    };
    say("O");
    for (int op = 0; op < 200000; ++op) {
        std::vector<unsigned int> rids = Keys(store);
        const int kind = static_cast<int>(random() % 100);
        const int count = static_cast<int>(store.GetRequestCount());
        if (count < BufferedRequests * 9 / 10 || (count < BufferedRequests && kind < 40)) {
            std::vector<std::string> uris;
            for (int h = 0, n = 1 + static_cast<int>(random() % 2); h < n; ++h)
                uris.push_back(Host(static_cast<int>(random() % Hosts)));
            if (uris.size() == 2 && uris[0] == uris[1]) uris.pop_back();
            BufferOptions o;
            o.priority = 1 + static_cast<int>(random() % 4);
            o.keep = random() % 3 == 0;
            try {
                const unsigned int rid = Buffer(store, uris, std::string(200, 'x'), o);
                if (o.keep) keep.insert(rid);
                say("A " + std::to_string(rid));
            } catch (const KaNuvSnf::BufferLimitReachedException&) {
            }
        } else if (kind < 88 && !rids.empty()) {
            // A worker's delivery of one pending target.
            const unsigned int rid = rids[random() % rids.size()];
            KaNuvSnf::SnfRequestStore::RequestData d;
            if (!store.GetRequestStore()->GetRequestData(rid, d) || store.StartDelivery(rid) != 0) continue;
            const auto& t = d.targets[random() % d.targets.size()];
            const SnfStatus outcome = random() % 4 == 0 ? SnfStatus::SNF_REJECTED : SnfStatus::SNF_DELIVERED;
            const bool pending = KaNuvSnf::SnfRequestStore::IsPending(t);
            store.DeliveryPartlyDone(rid, t.uid, outcome);
            if (pending && outcome == SnfStatus::SNF_DELIVERED) say("S " + std::to_string(rid));
        } else if (kind < 90) {
            store.Cancel(KaPaxStr::String_t(Host(static_cast<int>(random() % Hosts)) + "*"));
            // A host canceled comes back with the next requests to it.
        } else if (kind < 95) {
            store.ChangeUri(KaPaxNet::URI_t(Host(static_cast<int>(random() % Hosts)).c_str()),
                            KaPaxNet::URI_t(Host(static_cast<int>(random() % Hosts)).c_str()), "", false);
        } else if (kind < 99 && !rids.empty()) {
            store.Cancel(rids[random() % rids.size()]);
        } else if (random() % 20 == 0) {
            // Request IDs start again after a clear: what was reported before no longer holds.
            say("c");
            store.Clear(-1);
            keep.clear();
        }
        reportNotices();
    }
    std::_Exit(0);
}

struct Reports {
    std::map<unsigned int, int> delivered;  // targets reported delivered, by request
    std::set<unsigned int> finished;
    std::map<unsigned int, bool> removed;  // removed for the limit, and whether kept
};

Reports Parse(const std::string& text) {
    Reports r;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line.back() == '\r') continue;
        std::istringstream words(line);
        std::string kind;
        unsigned int rid = 0;
        words >> kind >> rid;
        if (kind == "c") {
            r = Reports();
        } else if (kind == "S") {
            ++r.delivered[rid];
        } else if (kind == "F") {
            r.finished.insert(rid);
        } else if (kind == "L") {
            int kept = 0;
            words >> kept;
            r.removed[rid] = kept != 0;
        }
    }
    return r;
}

void Check(const std::string& dir, const Reports& reports, int& buffered) {
    SnfStore store(StoreConfig(dir, LimitBytes, Boundary));
    RecordingOrders orders;
    store.FillQueues(&orders);
    std::set<std::pair<unsigned int, unsigned int>> expected;
    const std::vector<unsigned int> rids = Keys(store);
    buffered = static_cast<int>(rids.size());
    for (unsigned int rid : rids) {
        KaNuvSnf::SnfRequestStore::RequestData d;
        ASSERT_TRUE(store.GetRequestStore()->GetRequestData(rid, d));
        ASSERT_FALSE(d.targets.empty()) << "request " << rid << " without targets";
        int delivered = 0;
        bool pending = false;
        for (const auto& t : d.targets) {
            if (t.status == SnfStatus::SNF_DELIVERED) ++delivered;
            if (!KaNuvSnf::SnfRequestStore::IsPending(t)) continue;
            pending = true;
            KaPaxNet::URI_t uri;
            KaPaxStr::String_t id;
            EXPECT_TRUE(store.GetURI(t.uid, uri, id)) << "request " << rid << " waits for an unknown target";
            expected.insert({rid, t.uid});
        }
        auto reported = reports.delivered.find(rid);
        if (reported != reports.delivered.end()) {
            EXPECT_GE(delivered, reported->second) << "a delivered target of " << rid << " came back";
        }
        EXPECT_EQ(reports.finished.count(rid), 0u) << "finished request " << rid << " came back";
        auto removed = reports.removed.find(rid);
        if (removed != reports.removed.end()) {
            EXPECT_TRUE(removed->second) << "request " << rid << " removed for the limit came back";
            EXPECT_FALSE(pending) << "request " << rid << " removed for the limit came back pending";
        }
    }
    std::set<std::pair<unsigned int, unsigned int>> got;
    for (const auto& o : orders.Orders())
        EXPECT_TRUE(got.insert({o.rid, o.targetUid}).second) << "two orders for " << o.rid << "/" << o.targetUid;
    EXPECT_EQ(got, expected) << "one order per pending target";
}

TEST(SnfStoreKillTest, KilledAtRandomMomentsComesBackConsistent) {
    const char* many = std::getenv("KANUV_SNF_KILLS");
    const int kills = many ? std::atoi(many) : 8;
    BufferDir dir;
    std::mt19937 random(20261215);
    int maxBuffered = 0;
    // Within the test runner's time-out on a loaded machine: no new round starts after this.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(many ? 36000 : 70);
    for (int round = 0; round < kills && std::chrono::steady_clock::now() < deadline; ++round) {
        SCOPED_TRACE("kill " + std::to_string(round));
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const std::string envDir = "KANUV_SNF_CHILD_DIR=" + dir.path;
        const std::string envFd = "KANUV_SNF_CHILD_FD=" + std::to_string(fds[1]);
        const std::string envSeed = "KANUV_SNF_CHILD_SEED=" + std::to_string(random());
        const std::string envApp = "KANUV_SNF_CHILD_APP=" + KaPaxRuntime::App_t::GetName().Std();
        std::vector<char*> envp;
        for (char** e = environ; *e; ++e) envp.push_back(*e);
        envp.push_back(const_cast<char*>(envDir.c_str()));
        envp.push_back(const_cast<char*>(envFd.c_str()));
        envp.push_back(const_cast<char*>(envSeed.c_str()));
        envp.push_back(const_cast<char*>(envApp.c_str()));
        envp.push_back(nullptr);
        char filter[] = "--gtest_filter=SnfStoreKillChild.RunWorkload";
        char* argv[] = {const_cast<char*>("/proc/self/exe"), filter, nullptr};
        pid_t pid = -1;
        ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()), 0);
        close(fds[1]);
        // The first round fills the buffer; later ones are killed after a random count of reports.
        const int wanted = round == 0 ? 1200 : 1 + static_cast<int>(random() % 400);
        int status = 0;
        const std::string reports = KaNuvSnfTest::KillAfterReports(pid, fds[0], wanted, status);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own: " << reports.substr(0, 200);
        int buffered = 0;
        Check(dir.path, Parse(reports), buffered);
        if (HasFatalFailure()) return;
        maxBuffered = std::max(maxBuffered, buffered);
    }
    EXPECT_GT(maxBuffered, 100) << "the buffer never filled";
    RecordProperty("max_buffered", maxBuffered);
}

}  // namespace
