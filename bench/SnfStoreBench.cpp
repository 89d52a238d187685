// Store-and-forward on disk against SQLite on the same disk, in one run: per request AddRequest, one
// body file (scrambled, synced with SYNC_FILES_ON_FLUSH) and SetValidFlag, against one
// SQLite transaction inserting the same target text, priority and body (WAL; synchronous FULL with
// the sync on, OFF with it off). Bodies of 1 KiB and 100 KiB. The files go below
// $KANUV_BENCH_DIR, else the current directory (keep it off tmpfs). Prints the rates, the ratios
// and the syncs per request.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include "bench/SqliteBenchSupport.h"
#include "KaNuvSnf/FileHandler.h"
#include "KaNuvSnf/SnfBufferStores.h"
#include "KaPaxNet/URI_t.h"
#include "KaPaxConfig/ConfigUpdate_t.h"
#include "KaPaxRuntime/App_t.h"
#include "tests/support/ForwardingFileSystem.h"

namespace {

using SqliteBench::Exec;
using SqliteBench::RatioReporter;

// Both sides store this text. BM_Sqlite binds it with SQLITE_STATIC, which needs the text to
// outlive the statement, and a string literal does.
constexpr const char* Target = "http://target.example:8080/snf/in";

// Each case gets its own directory below snf-bench-<pid>, so concurrent runs stay apart. It is
// emptied first, so every invocation of a benchmark starts from an empty buffer or database.
// canonical needs the directory to exist, which create_directories ensures, and returns the
// absolute path.
std::string BenchDir(const char* name) {
    const char* base = std::getenv("KANUV_BENCH_DIR");
    std::filesystem::path dir = std::filesystem::path(base ? base : ".") / ("snf-bench-" + std::to_string(::getpid()));
    dir /= name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return std::filesystem::canonical(dir).string();
}

// Sets nuv.snf SYNC_FILES_ON_FLUSH for the whole application; BM_SnfRequest calls it before it
// opens the stores.
void SetSync(bool on) {
    KaPaxConfig::ConfigUpdate_t update(KaPaxRuntime::App_t::GetKAResourceGroup());
    update.SetAttr("nuv.snf", "SYNC_FILES_ON_FLUSH", on ? "true" : "false");
    update.Apply(false);
}

// Counts the syncs (files and directories) the store side makes; positioned calls stay one call.
class SyncCounter : public KaNuvTest::ForwardingFileSystem {
public:
    ssize_t ReadAt(int fd, void* buffer, size_t length, off_t offset) override {
        return next_.ReadAt(fd, buffer, length, offset);
    }
    ssize_t WriteAt(int fd, const void* data, size_t length, off_t offset) override {
        return next_.WriteAt(fd, data, length, offset);
    }
    // Both sync kinds are counted, then forwarded to the real call, so the benchmark still pays
    // for them.
    int Fsync(int fd) override {
        ++syncs;
        return ForwardingFileSystem::Fsync(fd);
    }
    int Fdatasync(int fd) override {
        ++syncs;
        return ForwardingFileSystem::Fdatasync(fd);
    }
    // Atomic, so increments from any thread that syncs are not lost.
    std::atomic<long> syncs{0};
};

// range(0) is the body size and range(1) the sync switch, in the order Sizes passes them. Each
// iteration repeats one request as output requests make it: target, request record, body file,
// body directory sync, and the valid flag last.
void BM_SnfRequest(benchmark::State& state) {
    const int bodyBytes = static_cast<int>(state.range(0));
    const bool sync = state.range(1) != 0;
    SetSync(sync);
    SyncCounter counter;
    // Declared before the stores' block, so the stores are destroyed while the counter is still
    // the current file system.
    KaNuvTest::CurrentFileSystem current(counter);
    const std::string dir = BenchDir(sync ? "snf-sync" : "snf-nosync");
    {
        const std::shared_ptr<KaNuvSnf::SnfBufferStores> stores =
            KaNuvSnf::SnfBufferStores::Open(KaPaxStr::String_t(dir));
        KaNuvSnf::SnfRequestStore& requests = stores->Requests();
        KaNuvSnf::SnfTargetStore& targets = stores->Targets();
        KaNuvSnf::FileHandler& bodies = requests.GetFileHandler();
        const KaPaxNet::URI_t target(Target);
        const std::string body(static_cast<size_t>(bodyBytes), 'b');
        // Reset after Open, so the syncs made while opening the stores do not count toward any
        // request.
        counter.syncs = 0;
        for (auto _ : state) {
            KaNuvSnf::SnfRequestStore::RequestData data;
            data.method = KaNuvHttp::HttpMethod("PUT");
            data.prio = 1;
            KaNuvSnf::SnfRequestStore::TargetEntry entry;
            // The same URI every time, so this adds the lookup of a known target rather than a new
            // one.
            entry.uid = targets.AddURI(target, KaPaxStr::String_t(""));
            entry.status = KaNuvSnf::SnfStatus::SNF_PENDING;
            data.targets.push_back(entry);
            KaPaxStr::String_t full;
            KaPaxStr::String_t relative;
            const unsigned int rid = requests.AddRequest(data, full, relative);
            KaPaxIo::OutputStream_t out = bodies.CreateBodyStream(full, relative);
            out.Write(body.data(), bodyBytes);
            out.Close();
            bodies.SyncBodyDirectory(full);
            requests.SetValidFlag(rid, &targets);
        }
        state.SetItemsProcessed(state.iterations());
        // The syncs divided by the requests: for example, 3,000 syncs over 1,000 iterations gives
        // 3.
        state.counters["syncs_per_request"] =
            benchmark::Counter(static_cast<double>(counter.syncs) / static_cast<double>(state.iterations()));
    }
    // Only after the block has closed the stores, so their files are removed once nothing holds
    // them.
    std::filesystem::remove_all(dir);
}

void BM_Sqlite(benchmark::State& state) {
    const int bodyBytes = static_cast<int>(state.range(0));
    const bool sync = state.range(1) != 0;
    const std::string dir = BenchDir(sync ? "sqlite-full" : "sqlite-off");
    sqlite3* db = nullptr;
    if (sqlite3_open((dir + "/requests.db").c_str(), &db) != SQLITE_OK) std::abort();
    Exec(db, "PRAGMA journal_mode=WAL");
    Exec(db, sync ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=OFF");
    Exec(db, "CREATE TABLE requests (rid INTEGER PRIMARY KEY, target TEXT, priority INTEGER, body BLOB)");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO requests (target, priority, body) VALUES (?, ?, ?)", -1, &insert, nullptr);
    const std::string body(static_cast<size_t>(bodyBytes), 'b');
    for (auto _ : state) {
        // One transaction per row matches one request per iteration on the store side, so each
        // commit pays the sync that synchronous=FULL asks for.
        Exec(db, "BEGIN");
        sqlite3_bind_text(insert, 1, Target, -1, SQLITE_STATIC);
        sqlite3_bind_int(insert, 2, 1);
        // SQLITE_STATIC is possible because body lives until after the statement is finalized.
        sqlite3_bind_blob(insert, 3, body.data(), bodyBytes, SQLITE_STATIC);
        if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
        sqlite3_reset(insert);
        Exec(db, "COMMIT");
    }
    state.SetItemsProcessed(state.iterations());
    sqlite3_finalize(insert);
    sqlite3_close(db);
    std::filesystem::remove_all(dir);
}

// Sync on against synchronous=FULL, then sync off against synchronous=OFF, at both body sizes.
void Sizes(benchmark::internal::Benchmark* b) {
    for (int sync : {1, 0})
        for (int bytes : {1024, 100 * 1024}) b->Args({bytes, sync});
    // The arguments are named body and sync in that order, so each row's name carries both parts.
    // This is the suffix main uses to pair a store row with its SQLite row.
    b->ArgNames({"body", "sync"})->UseRealTime()->MinTime(1.0);
}
BENCHMARK(BM_SnfRequest)->Apply(Sizes);
BENCHMARK(BM_Sqlite)->Apply(Sizes);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n%-28s %14s %14s %8s\n", "case", "snf req/s", "sqlite req/s", "ratio");
    for (const auto& [name, rate] : reporter.rates) {
        if (name.rfind("BM_SnfRequest/", 0) != 0) continue;
        // Same arguments, other side: for example,
        // BM_SnfRequest/body:1024/sync:1/min_time:1.000/real_time pairs with
        // BM_Sqlite/body:1024/sync:1/min_time:1.000/real_time.
        const std::string peer = "BM_Sqlite/" + name.substr(std::string("BM_SnfRequest/").size());
        const auto it = reporter.rates.find(peer);
        if (it == reporter.rates.end()) continue;
        // 14 is the length of "BM_SnfRequest/". The ratio is the store's rate over SQLite's, so
        // above 1 means the store is faster; a SQLite rate of 0 prints 0.
        std::printf("%-28s %14.0f %14.0f %8.2f\n", name.substr(14).c_str(), rate, it->second,
                    it->second > 0 ? rate / it->second : 0.0);
    }
    benchmark::Shutdown();
    // The parent of every BenchDir, built from the same variable, so directories left by skipped
    // cases go too.
    std::filesystem::remove_all(
        std::filesystem::path(std::getenv("KANUV_BENCH_DIR") ? std::getenv("KANUV_BENCH_DIR") : ".") /
        ("snf-bench-" + std::to_string(::getpid())));
    return 0;
}
