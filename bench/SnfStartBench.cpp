// Opening a store-and-forward buffer against SQLite, in one run, over the same 100,000 requests to 50
// targets (bodies of 100 bytes):
// - start: the store facade opened on the buffer (both data files read, bodies no request names
//   looked for, the queue index built) and FillQueues handing out one order per pending target,
//   against SQLite opening its database and selecting the same rows joined with their targets,
//   ordered by priority and creation through an index;
// - the two stores alone, and the stores with the queue index (the facade's ReadFile), to show
//   where the start's time goes;
// - the start followed by the first question for the buffer's size: the index sizes the body files
//   only then (one stat per body, relative to its open directory), so this is what a start with a
//   buffer limit costs up to its first request;
// - limit check: a successful CheckBufferLimitSize of the full buffer (which ends with a compacting
//   rewrite of both data files), against SQLite's size query plus the delete of one request.
// The files go below $KANUV_BENCH_DIR, else the current directory (keep it off tmpfs); the buffer is
// built once. Prints the times and the ratios (SQLite time / store time: above 1 means faster).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include "bench/SqliteBenchSupport.h"
#include "KaNuvSnf/DeliveryQueueMember.h"
#include "KaNuvSnf/IAddDeliveryOrder.h"
#include "KaNuvSnf/ISnfRequestData.h"
#include "KaNuvSnf/SnfBufferStores.h"
#include "KaNuvSnf/SnfStore.h"
#include "KaPaxConfig/ConfigUpdate_t.h"
#include "KaPaxConfig/Configuration_t.h"
#include "KaPaxRuntime/App_t.h"

namespace {

using SqliteBench::Exec;
using SqliteBench::RatioReporter;

constexpr int RequestCount = 100000;
constexpr int TargetCount = 50;
constexpr int BodyBytes = 100;

std::string Root() {
    static const std::string root = [] {
        const char* base = std::getenv("KANUV_BENCH_DIR");
        std::filesystem::path dir =
            std::filesystem::path(base ? base : ".") / ("snf-start-bench-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        return std::filesystem::canonical(dir).string();
    }();
    return root;
}

std::string TargetUri(int n) { return "http://target" + std::to_string(n) + ".example:8080/snf/in"; }

KaPaxConfig::Configuration_t StoreConfig(const char* limit) {
    KaPaxConfig::Configuration_t cfg;
    cfg.SetAttrValue("BUFFER_PATH", (Root() + "/snf").c_str());
    cfg.SetAttrValue("APP_NAME", "bench");
    if (limit) cfg.SetAttrValue("MAX_FILE_BUFFER_SIZE", limit);
    return cfg;
}

struct Request : KaNuvSnf::ISnfRequestData {
    std::string target;
    int priority = 0;
    void GetTargets(KaNuvSnf::StringList& texts, KaNuvSnf::StringList& ids) const override {
        texts.Add(KaPaxStr::String_t(target));
        ids.Add(KaPaxStr::String_t(""));
    }
    int GetPriority() const override { return priority; }
    int GetTimeout() const override { return 0; }
    bool GetKeepStatus() const override { return false; }
    uint64_t GetBufferedBytes() const override { return BodyBytes; }
};

struct CountingOrders : KaNuvSnf::IAddDeliveryOrder {
    void AddDeliveryOrder(KaNuvSnf::DeliveryQueueMember& order) override {
        ++count;
        lastRid = order.rid;
    }
    long count = 0;
    unsigned int lastRid = 0;
};

// The buffer directory as the store facade names it.
KaPaxStr::String_t& BufferPath() {
    static KaPaxStr::String_t path;
    return path;
}

// The buffer, built once through the store facade as output requests build it.
void BuildBuffer() {
    static bool built = false;
    if (built) return;
    built = true;
    KaPaxConfig::ConfigUpdate_t update(KaPaxRuntime::App_t::GetKAResourceGroup());
    update.SetAttr("nuv.snf", "SYNC_FILES_ON_FLUSH", "false");
    update.Apply(false);
    KaNuvSnf::SnfStore store(StoreConfig(nullptr));
    BufferPath() = store.GetBufferPath();
    std::shared_ptr<KaNuvSnf::SnfBufferStores> stores = KaNuvSnf::SnfBufferStores::Open(store.GetBufferPath());
    const std::string body(BodyBytes, 'b');
    Request r;
    for (int i = 0; i < RequestCount; ++i) {
        r.target = TargetUri(i % TargetCount);
        r.priority = i % 10;
        KaPaxStr::String_t full;
        KaPaxStr::String_t relative;
        const unsigned int rid = store.AddRequest(r, full, relative, KaNuvSnf::SnfOutputRequest::Options());
        KaPaxIo::OutputStream_t out = stores->Requests().GetFileHandler().CreateBodyStream(full, relative);
        out.Write(body.data(), BodyBytes);
        out.Close();
        store.UpdateFileSize(rid, BodyBytes);
        store.SetValidFlag(rid);
    }
}

std::string DbPath() { return Root() + "/requests.db"; }

// The same rows in SQLite: targets by UID, requests with target UID, priority, creation and expiry
// times, method, body path and body, an index for the delivery order.
void BuildDatabase() {
    static bool built = false;
    if (built) return;
    built = true;
    sqlite3* db = nullptr;
    if (sqlite3_open(DbPath().c_str(), &db) != SQLITE_OK) std::abort();
    Exec(db, "PRAGMA journal_mode=WAL");
    Exec(db, "PRAGMA synchronous=OFF");
    Exec(db, "CREATE TABLE targets (uid INTEGER PRIMARY KEY, uri TEXT, target_id TEXT, usage INTEGER)");
    Exec(db,
         "CREATE TABLE requests (rid INTEGER PRIMARY KEY, uid INTEGER, state INTEGER, priority INTEGER, "
         "created INTEGER, expiry INTEGER, keep INTEGER, method TEXT, file TEXT, size INTEGER, body BLOB)");
    Exec(db, "CREATE INDEX delivery ON requests (priority DESC, created, rid)");
    Exec(db, "BEGIN");
    sqlite3_stmt* target = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO targets VALUES (?, ?, '', ?)", -1, &target, nullptr);
    for (int n = 0; n < TargetCount; ++n) {
        const std::string uri = TargetUri(n);
        sqlite3_bind_int(target, 1, n + 1);
        sqlite3_bind_text(target, 2, uri.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(target, 3, RequestCount / TargetCount);
        if (sqlite3_step(target) != SQLITE_DONE) std::abort();
        sqlite3_reset(target);
    }
    sqlite3_finalize(target);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO requests VALUES (?, ?, 1, ?, ?, 0, 0, 'PUT', ?, ?, ?)", -1, &insert, nullptr);
    const std::string body(BodyBytes, 'b');
    for (int i = 0; i < RequestCount; ++i) {
        char file[32];
        std::snprintf(file, sizeof file, "snfd%X/snf%X", i / 255 + 1, i + 1);
        sqlite3_bind_int(insert, 1, i + 1);
        sqlite3_bind_int(insert, 2, i % TargetCount + 1);
        sqlite3_bind_int(insert, 3, i % 10);
        sqlite3_bind_int64(insert, 4, 1700000000 + i / 100);
        sqlite3_bind_text(insert, 5, file, -1, SQLITE_TRANSIENT);
        sqlite3_bind_int(insert, 6, BodyBytes);
        sqlite3_bind_blob(insert, 7, body.data(), BodyBytes, SQLITE_STATIC);
        if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    Exec(db, "COMMIT");
    sqlite3_close(db);
}

void BM_SnfStart(benchmark::State& state) {
    BuildBuffer();
    for (auto _ : state) {
        KaNuvSnf::SnfStore store(StoreConfig(nullptr));
        CountingOrders orders;
        store.FillQueues(&orders);
        if (orders.count != RequestCount) {
            state.SkipWithError("FillQueues gave the wrong number of orders");
            break;
        }
        benchmark::DoNotOptimize(orders.lastRid);
    }
    state.SetItemsProcessed(state.iterations() * RequestCount);
}

// Where the start's time goes: the two stores alone (both data files read, the body directories
// counted and listed for bodies no request names), without the queue index and the orders.
void BM_SnfStoresOpen(benchmark::State& state) {
    BuildBuffer();
    for (auto _ : state) {
        std::shared_ptr<KaNuvSnf::SnfBufferStores> stores = KaNuvSnf::SnfBufferStores::Open(BufferPath());
        if (stores->Requests().Size() != static_cast<unsigned int>(RequestCount)) {
            state.SkipWithError("the stores hold the wrong number of requests");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * RequestCount);
}

// The stores and the queue index rebuilt by the facade's ReadFile (bodies not sized yet), without
// the orders of FillQueues.
void BM_SnfReadFile(benchmark::State& state) {
    BuildBuffer();
    for (auto _ : state) {
        KaNuvSnf::SnfStore store(StoreConfig(nullptr));
        store.ReadFile();
        if (store.GetRequestCount() != static_cast<unsigned int>(RequestCount)) {
            state.SkipWithError("the index holds the wrong number of requests");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * RequestCount);
}

// The start, then every body sized by the first question for the buffer's size.
void BM_SnfStartSized(benchmark::State& state) {
    BuildBuffer();
    for (auto _ : state) {
        KaNuvSnf::SnfStore store(StoreConfig(nullptr));
        CountingOrders orders;
        store.FillQueues(&orders);
        if (store.GetCurrentBufferSize64() < static_cast<uint64_t>(RequestCount) * BodyBytes) {
            state.SkipWithError("the buffer size misses bodies");
            break;
        }
        benchmark::DoNotOptimize(orders.lastRid);
    }
    state.SetItemsProcessed(state.iterations() * RequestCount);
}

void BM_SqliteStart(benchmark::State& state) {
    BuildDatabase();
    for (auto _ : state) {
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(DbPath().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) std::abort();
        sqlite3_stmt* select = nullptr;
        sqlite3_prepare_v2(db,
                           "SELECT r.rid, r.uid, t.target_id, r.priority, r.created, r.expiry, r.method, r.file "
                           "FROM requests r JOIN targets t ON t.uid = r.uid WHERE r.state IN (1, 8) "
                           "ORDER BY r.priority DESC, r.created, r.rid",
                           -1, &select, nullptr);
        long rows = 0;
        KaNuvSnf::DeliveryQueueMember order;
        while (sqlite3_step(select) == SQLITE_ROW) {
            order.rid = static_cast<unsigned int>(sqlite3_column_int(select, 0));
            order.targetUid = static_cast<unsigned int>(sqlite3_column_int(select, 1));
            order.targetId = KaPaxStr::String_t(reinterpret_cast<const char*>(sqlite3_column_text(select, 2)));
            order.priority = KaNuvSnf::DeliveryQueueMember::PriorityByte(sqlite3_column_int(select, 3));
            order.createTime = sqlite3_column_int64(select, 4);
            order.expiryTime = sqlite3_column_int64(select, 5);
            order.method = KaNuvHttp::HttpMethod(reinterpret_cast<const char*>(sqlite3_column_text(select, 6)));
            order.filename = KaPaxStr::String_t(reinterpret_cast<const char*>(sqlite3_column_text(select, 7)));
            ++rows;
        }
        sqlite3_finalize(select);
        sqlite3_close(db);
        if (rows != RequestCount) {
            state.SkipWithError("SQLite gave the wrong number of rows");
            break;
        }
        benchmark::DoNotOptimize(order.rid);
    }
    state.SetItemsProcessed(state.iterations() * RequestCount);
}

void BM_SnfLimitCheck(benchmark::State& state) {
    BuildBuffer();
    // A limit the full buffer stays below: every check succeeds and ends with the rewrite.
    KaNuvSnf::SnfStore store(StoreConfig("2000000000"));
    CountingOrders orders;
    store.FillQueues(&orders);
    // The bodies are sized by the first size asked for, once: not part of every check.
    benchmark::DoNotOptimize(store.GetCurrentBufferSize64());
    for (auto _ : state) store.CheckBufferLimitSize(5, BodyBytes);
    state.SetItemsProcessed(state.iterations());
}

void BM_SqliteLimitCheck(benchmark::State& state) {
    BuildDatabase();
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(DbPath().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) std::abort();
    Exec(db, "PRAGMA synchronous=OFF");
    sqlite3_stmt* size = nullptr;
    sqlite3_prepare_v2(db, "SELECT total(size) FROM requests", -1, &size, nullptr);
    sqlite3_stmt* remove = nullptr;
    sqlite3_prepare_v2(db,
                       "DELETE FROM requests WHERE rid = (SELECT rid FROM requests WHERE priority <= 4 ORDER BY rid "
                       "LIMIT 1)",
                       -1, &remove, nullptr);
    double total = 0;
    for (auto _ : state) {
        Exec(db, "BEGIN");
        if (sqlite3_step(size) != SQLITE_ROW) std::abort();
        total = sqlite3_column_double(size, 0);
        sqlite3_reset(size);
        if (sqlite3_step(remove) != SQLITE_DONE) std::abort();
        sqlite3_reset(remove);
        Exec(db, "COMMIT");
    }
    benchmark::DoNotOptimize(total);
    state.SetItemsProcessed(state.iterations());
    sqlite3_finalize(size);
    sqlite3_finalize(remove);
    sqlite3_close(db);
}

BENCHMARK(BM_SnfStart)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SnfStartSized)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SnfStoresOpen)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SnfReadFile)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SqliteStart)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SnfLimitCheck)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_SqliteLimitCheck)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\n%-8s %10s %10s %7s %14s %14s %7s\n", "case", "store ms", "sqlite ms", "ratio", "store cpu ms",
                "sqlite cpu ms", "ratio");
    const std::pair<const char*, const char*> pairs[] = {{"BM_SnfStart/min_time:2.000/real_time", "start"},
                                                         {"BM_SnfStartSized/min_time:2.000/real_time", "sized"},
                                                         {"BM_SnfLimitCheck/min_time:2.000/real_time", "limit"}};
    for (const auto& [name, label] : pairs) {
        // The start with its bodies sized compares with SQLite's start too.
        std::string peer = std::string(name).replace(0, 6, "BM_Sqlite");
        if (peer.starts_with("BM_SqliteStartSized")) peer.replace(0, 19, "BM_SqliteStart");
        if (!reporter.times.count(name) || !reporter.times.count(peer)) continue;
        const double a = reporter.times[name];
        const double b = reporter.times[peer];
        const double ac = reporter.cpuTimes[name];
        const double bc = reporter.cpuTimes[peer];
        std::printf("%-8s %10.1f %10.1f %7.2f %14.1f %14.1f %7.2f\n", label, a, b, a > 0 ? b / a : 0, ac, bc,
                    ac > 0 ? bc / ac : 0);
    }
    benchmark::Shutdown();
    std::filesystem::remove_all(Root());
    return 0;
}
