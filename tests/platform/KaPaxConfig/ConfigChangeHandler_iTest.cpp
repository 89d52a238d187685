/*
 * Tests how handlers registered on a configuration namespace are called when a ConfigUpdate_t is
 * applied to the files or to memory, or when a namespace file is changed from outside. Each test
 * makes a TempRoot_t so that the store works in a scratch root. It registers handlers through
 * ConfigNamespace_t, applies updates, and unregisters before it checks what the handlers recorded.
 * The handler classes below block, re-enter the store, wait for another thread's Apply, or detect
 * overlapping calls. With them the tests check that Unregister waits for a running callback, that
 * delivery neither deadlocks nor delays other namespaces, and that calls to one handler come one
 * at a time and in order.
 */
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include "KaPaxConfig/ConfigNamespace_t.h"
#include "KaPaxConfig/ConfigUpdate_t.h"
#include "platform/KaPaxConfig/RecordingHandler_t.h"
#include "platform/KaPaxConfig/TempRoot_t.h"

using namespace std::chrono_literals;
using KaPaxConfig::ChangedConfiguration_t;
using KaPaxConfig::ConfigChangeHandler_i;
using KaPaxConfig::ConfigNamespace_t;
using KaPaxConfig::ConfigUpdate_t;
using Keys = std::set<std::string>;

// The setup writes three keys before any handler is registered, so only the second Apply can be
// reported. SAME keeps its value and must be missing from the changed set. A removed key is in the
// set and reads back as null in the delivered state.
TEST(ConfigChangeHandler_i, HasChangedReportsExactlyTheChangedKeys) {
    TempRoot_t root;
    ConfigUpdate_t setup;
    setup.SetAttr("nuv.http", "SAME", "s");
    setup.SetAttr("nuv.http", "CHANGED", "old");
    setup.SetAttr("nuv.http", "REMOVED", "r");
    setup.Apply(true);

    RecordingHandler_t handler;
    ConfigNamespace_t ns("nuv.http");
    ns.Register(&handler);
    ConfigUpdate_t update;
    update.SetAttr("nuv.http", "SAME", "s");
    update.SetAttr("nuv.http", "CHANGED", "new");
    update.RemoveAttr("nuv.http", "REMOVED");
    update.SetAttr("nuv.http", "ADDED", "a");
    update.Apply(true);
    // Unregistering before Changes is read means no later delivery can add to the record while it
    // is checked.
    ns.Unregister(&handler);

    auto changes = handler.Changes();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].ns, "nuv.http");
    EXPECT_EQ(changes[0].changed, (Keys{"ADDED", "CHANGED", "REMOVED"}));
    EXPECT_EQ(changes[0].state.GetAttrValue("CHANGED"), "new");
    EXPECT_EQ(changes[0].state.GetAttrValue("ADDED"), "a");
    EXPECT_TRUE(changes[0].state.GetValue("REMOVED").IsNull());
}

// The same namespace name is registered in the default group and in group rg1, and another
// namespace is registered too. Across two identical applies and the removal of a key that was
// never set, only the nuv.http handler of the default group is expected to be called, and just
// once.
TEST(ConfigChangeHandler_i, OnlyHandlersOfChangedNamespacesAreCalled) {
    TempRoot_t root;
    RecordingHandler_t http, snf, otherGroup;
    ConfigNamespace_t("nuv.http").Register(&http);
    ConfigNamespace_t("nuv.snf").Register(&snf);
    ConfigNamespace_t("nuv.http", "rg1").Register(&otherGroup);

    ConfigUpdate_t update;
    update.SetAttr("nuv.http", "DOMAIN", "x");
    update.Apply(true);
    update.Apply(true);  // the same values again: nothing changes
    ConfigUpdate_t unchanged;
    unchanged.RemoveAttr("nuv.snf", "NEVER_SET");
    unchanged.Apply(true);

    ConfigNamespace_t("nuv.http").Unregister(&http);
    ConfigNamespace_t("nuv.snf").Unregister(&snf);
    ConfigNamespace_t("nuv.http", "rg1").Unregister(&otherGroup);
    EXPECT_EQ(http.Count(), 1u);
    EXPECT_EQ(snf.Count(), 0u);
    EXPECT_EQ(otherGroup.Count(), 0u);
}

// Apply(false) keeps the change in memory only, and handlers are still expected to get it, naming
// only the key that was set.
TEST(ConfigChangeHandler_i, InMemoryApplyNotifiesToo) {
    TempRoot_t root;
    RecordingHandler_t handler;
    ConfigNamespace_t ns("nuv.rc.ports");
    ns.Register(&handler);
    ConfigUpdate_t update;
    update.SetAttr("nuv.rc.ports", "P1", "8080");
    update.Apply(false);
    ns.Unregister(&handler);
    auto changes = handler.Changes();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].changed, Keys{"P1"});
}

TEST(ConfigChangeHandler_i, UnregisterStopsCallbacks) {
    TempRoot_t root;
    RecordingHandler_t handler;
    ConfigNamespace_t ns("nuv.rcp");
    ns.Register(&handler);
    ns.Register(&handler);  // twice: still one call per change
    ConfigUpdate_t first;
    first.SetAttr("nuv.rcp", "SERVER_PORT", "1");
    first.Apply(true);
    ASSERT_EQ(handler.Count(), 1u);

    ns.Unregister(&handler);
    ConfigUpdate_t second;
    second.SetAttr("nuv.rcp", "SERVER_PORT", "2");
    second.Apply(true);
    // This write goes straight to the file and bypasses ConfigUpdate_t, so it checks that the file
    // watcher honours the unregistration too. The 1200 ms sleep gives the watcher time to see the
    // file before the count is checked.
    TempRoot_t::WriteFile(root.NsFile("nuv.rcp"), "SERVER_PORT=3\n");
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(handler.Count(), 1u);
}

// Nobody in this process asks: the store's watcher sees each change of the file by itself (woken
// by the file system, or at its next look, at least every half second). The bound is that period
// and a few seconds beyond, which a watcher that looked only now and then would exceed.
TEST(ConfigChangeHandler_i, ChangesOfTheFileReachHandlersByThemselves) {
    TempRoot_t root;
    RecordingHandler_t handler;
    ConfigNamespace_t ns("nuv.cb");
    ns.Register(&handler);
    auto start = std::chrono::steady_clock::now();
    // Two keys written in one file change are expected to arrive as one change that names both.
    TempRoot_t::WriteFile(root.NsFile("nuv.cb"), "CB_PORT=6000\nOTHER=1\n");
    ASSERT_TRUE(handler.WaitFor(1, 30s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms + 5s);
    auto changes = handler.Changes();
    EXPECT_EQ(changes[0].changed, (Keys{"CB_PORT", "OTHER"}));
    EXPECT_EQ(changes[0].state.GetInt("CB_PORT"), 6000);

    start = std::chrono::steady_clock::now();
    // Removing the file counts as removing every key: the second change names both keys and its
    // state holds no attributes.
    std::filesystem::remove(root.NsFile("nuv.cb"));
    ASSERT_TRUE(handler.WaitFor(2, 30s));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms + 5s);
    EXPECT_EQ(handler.Changes()[1].changed, (Keys{"CB_PORT", "OTHER"}));
    EXPECT_EQ(handler.Changes()[1].state.GetAttrCount(), 0);
    ns.Unregister(&handler);
}

// Blocks in Update until released, to test Unregister against a running callback.
class BlockingHandler_t : public ConfigChangeHandler_i {
public:
    // entered tells the test that the call is under way. After release, the 50 ms sleep before
    // finished is set lets the test see whether Unregister returned before the callback ended.
    void Update(const ChangedConfiguration_t&) override {
        entered.set_value();
        release.get_future().wait();
        std::this_thread::sleep_for(50ms);
        finished = true;
    }
    // A std::promise can be set only once and its future taken only once, so one handler object
    // serves exactly one blocked call.
    std::promise<void> entered;
    std::promise<void> release;
    std::atomic<bool> finished{false};
};

TEST(ConfigChangeHandler_i, UnregisterWaitsForARunningCallback) {
    TempRoot_t root;
    BlockingHandler_t handler;
    ConfigNamespace_t ns("nuv.msg");
    ns.Register(&handler);
    // Apply runs on its own thread so that the test thread stays free while the handler is
    // blocked.
    std::thread writer([] {
        ConfigUpdate_t update;
        update.SetAttr("nuv.msg", "K", "v");
        update.Apply(true);
    });
    ASSERT_EQ(handler.entered.get_future().wait_for(5s), std::future_status::ready);
    // Unregister runs asynchronously. It must still be pending 200 ms later while the callback is
    // held, and it must complete after release with finished already true.
    auto unregistered = std::async(std::launch::async, [&] { ns.Unregister(&handler); });
    EXPECT_EQ(unregistered.wait_for(200ms), std::future_status::timeout);
    handler.release.set_value();
    ASSERT_EQ(unregistered.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(handler.finished);
    writer.join();
}

// Reopens its namespace, registers a second handler and unregisters itself from within Update.
class ReentrantHandler_t : public ConfigChangeHandler_i {
public:
    // Reads K through a fresh Open, registers other and unregisters itself, all from inside the
    // callback; none of this may deadlock against the delivery in progress.
    void Update(const ChangedConfiguration_t& change) override {
        seen = ConfigNamespace_t(change.GetNamespace()).Open().GetAttrValue("K").Std();
        ConfigNamespace_t(change.GetNamespace()).Register(&other);
        ConfigNamespace_t(change.GetNamespace()).Unregister(this);
        ++calls;
    }
    std::string seen;
    int calls = 0;
    RecordingHandler_t other;
};

TEST(ConfigChangeHandler_i, HandlersMayUseTheStoreFromUpdate) {
    TempRoot_t root;
    ReentrantHandler_t handler;
    ConfigNamespace_t ns("nuv.fx");
    ns.Register(&handler);
    ConfigUpdate_t first;
    first.SetAttr("nuv.fx", "K", "1");
    first.Apply(true);
    ConfigUpdate_t second;
    second.SetAttr("nuv.fx", "K", "2");
    second.Apply(true);
    // The handler unregisters itself during the first Apply, so it is called once and sees "1".
    // The handler it registered gets only the second change, so its count is 1.
    ns.Unregister(&handler.other);
    EXPECT_EQ(handler.calls, 1);
    EXPECT_EQ(handler.seen, "1");
    EXPECT_EQ(handler.other.Count(), 1u);
}

// Starts a thread that applies a change to another namespace and waits for it, from inside Update.
class WaitingHandler_t : public ConfigChangeHandler_i {
public:
    void Update(const ChangedConfiguration_t&) override {
        // The promise is shared with the thread through shared_ptr, so it lives as long as
        // whichever side ends last. Update then waits up to 5 s for the Apply to another
        // namespace.
        auto applied = std::make_shared<std::promise<void>>();
        auto future = applied->get_future();
        // Not joined here: a store that delivered under its lock would keep it from ever ending.
        applier = std::thread([applied] {
            ConfigUpdate_t update;
            update.SetAttr("nuv.other", "K", "v");
            update.Apply(true);
            applied->set_value();
        });
        // finished stays false if the Apply on the other thread could not finish while this
        // callback was running.
        finished = future.wait_for(5s) == std::future_status::ready;
    }
    std::atomic<bool> finished{false};
    std::thread applier;
};

TEST(ConfigChangeHandler_i, HandlerMayWaitForAnApplyOnAnotherThread) {
    TempRoot_t root;
    WaitingHandler_t handler;
    RecordingHandler_t other;
    ConfigNamespace_t ns("nuv.wait");
    ns.Register(&handler);
    ConfigNamespace_t("nuv.other").Register(&other);
    ConfigUpdate_t update;
    update.SetAttr("nuv.wait", "K", "v");
    update.Apply(true);
    EXPECT_TRUE(handler.finished);
    // applier is joined only here, after the Apply that called Update has returned.
    handler.applier.join();
    // Delivery to other is waited for rather than counted at once, so it may arrive after the
    // join.
    EXPECT_TRUE(other.WaitFor(1, 5s));
    ns.Unregister(&handler);
    ConfigNamespace_t("nuv.other").Unregister(&other);
}

// The slow handler is held inside its callback from an in-memory Apply on the writer thread.
// Meanwhile both a file Apply and a memory Apply to nuv.fast must finish within 2 s.
TEST(ConfigChangeHandler_i, SlowHandlerDelaysNoApplyOfOtherNamespaces) {
    TempRoot_t root;
    BlockingHandler_t slow;
    ConfigNamespace_t ns("nuv.slow");
    ns.Register(&slow);
    std::thread writer([] {
        ConfigUpdate_t update;
        update.SetAttr("nuv.slow", "K", "v");
        update.Apply(false);
    });
    ASSERT_EQ(slow.entered.get_future().wait_for(5s), std::future_status::ready);
    auto other = std::async(std::launch::async, [] {
        ConfigUpdate_t update;
        update.SetAttr("nuv.fast", "K", "v");
        update.Apply(true);
        update.Apply(false);
    });
    EXPECT_EQ(other.wait_for(2s), std::future_status::ready);
    slow.release.set_value();
    writer.join();
    ns.Unregister(&slow);
}

// Records, per namespace, the values of K it is given; fails on a call that overlaps another.
class SequenceHandler_t : public ConfigChangeHandler_i {
public:
    void Update(const ChangedConfiguration_t& change) override {
        // exchange returns the previous flag, so true means another call had not yet reset inside.
        if (inside.exchange(true)) overlapped = true;
        {
            std::lock_guard lock(mutex);
            // The lock guards seen, because calls for different namespaces could come from
            // different threads.
            seen[change.GetNamespace().Std()].push_back(change.GetInt("K"));
        }
        std::this_thread::yield();  // widens the window in which a second call would overlap
        inside = false;
    }
    std::atomic<bool> inside{false};
    std::atomic<bool> overlapped{false};
    std::mutex mutex;
    std::map<std::string, std::vector<int>> seen;
};

// Several threads apply changes to namespaces that handlers (each on several namespaces) watch:
// each handler gets every change once, in order, never two calls at once.
TEST(ConfigChangeHandler_i, StressEachHandlerGetsEachChangeOnceAndInOrder) {
    // Each writer thread owns one namespace and writes K = 1 to 60 in order. all watches all four
    // namespaces and firstTwo only the first two, so each handler gets calls from several
    // namespaces.
    constexpr int Writers = 4;
    constexpr int ChangesPerWriter = 60;
    TempRoot_t root;
    SequenceHandler_t all, firstTwo;
    std::vector<std::string> names;
    for (int w = 0; w < Writers; ++w) names.push_back("nuv.stress" + std::to_string(w));
    for (int w = 0; w < Writers; ++w) {
        ConfigNamespace_t(names[w].c_str()).Register(&all);
        if (w < 2) ConfigNamespace_t(names[w].c_str()).Register(&firstTwo);
    }
    std::vector<std::thread> writers;
    for (int w = 0; w < Writers; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 1; i <= ChangesPerWriter; ++i) {
                ConfigUpdate_t update;
                update.SetAttr(names[w].c_str(), "K", std::to_string(i).c_str());
                update.Apply(i % 4 == 0);  // files and memory both
            }
        });
    }
    for (auto& t : writers) t.join();
    for (int w = 0; w < Writers; ++w) {
        ConfigNamespace_t(names[w].c_str()).Unregister(&all);
        if (w < 2) ConfigNamespace_t(names[w].c_str()).Unregister(&firstTwo);
    }
    // expected is {1, 2, ..., 60}: every value once, in the order it was written.
    std::vector<int> expected(ChangesPerWriter);
    for (int i = 0; i < ChangesPerWriter; ++i) expected[i] = i + 1;
    EXPECT_FALSE(all.overlapped);
    EXPECT_FALSE(firstTwo.overlapped);
    for (int w = 0; w < Writers; ++w) {
        EXPECT_EQ(all.seen[names[w]], expected) << names[w];
        // firstTwo.seen is looked up only for w < 2, because operator[] would insert an empty
        // entry and spoil the size check below.
        if (w < 2) {
            EXPECT_EQ(firstTwo.seen[names[w]], expected) << names[w];
        }
    }
    // firstTwo may have seen no namespace but the first two.
    EXPECT_EQ(firstTwo.seen.size(), 2u);
}

// A FIFO put where a watched namespace file was must neither stop the watcher nor any Apply.
TEST(ConfigChangeHandler_i, SpecialFileInPlaceOfAWatchedOneBlocksNothing) {
    // The namespace file exists before registration and is then replaced by a FIFO that has no
    // writer.
    TempRoot_t root;
    RecordingHandler_t watching, other;
    ConfigNamespace_t ns("nuv.fifo");
    ConfigUpdate_t first;
    first.SetAttr("nuv.fifo", "K", "1");
    first.Apply(true);
    ns.Register(&watching);
    ConfigNamespace_t("nuv.after").Register(&other);
    std::filesystem::remove(root.NsFile("nuv.fifo"));
    ASSERT_EQ(::mkfifo(root.NsFile("nuv.fifo").c_str(), 0600), 0);
    std::this_thread::sleep_for(1500ms);  // the watcher has looked at the FIFO by now
    auto applied = std::async(std::launch::async, [] {
        ConfigUpdate_t update;
        update.SetAttr("nuv.after", "K", "v");
        update.Apply(true);
    });
    // The nonblocking open below only lets the test end when Apply is stuck; returned still
    // carries the failure.
    bool returned = applied.wait_for(5s) == std::future_status::ready;
    if (!returned) {
        int fd = ::open(root.NsFile("nuv.fifo").c_str(), O_WRONLY | O_NONBLOCK);  // releases the watcher
        if (fd >= 0) ::close(fd);
    }
    EXPECT_TRUE(returned);
    EXPECT_TRUE(other.WaitFor(1, 5s));
    ns.Unregister(&watching);
    ConfigNamespace_t("nuv.after").Unregister(&other);
}
