// The search through damaged bytes of a store-and-forward request file at start, on crafted damage:
// a valid record, then megabytes of fixed parts that each claim a megabyte of targets or 4,096
// targets with a body path that does not follow, then a valid record again. Rows for 12 MB and
// 96 MB (and 1 GB with KANUV_BENCH_SCAN_GB=1) show the time growing linearly with the size; the
// counter "MB/s" is the scan's speed. The files go below $KANUV_BENCH_DIR, else the current
// directory. Run on demand (not in CI): build with -DKANUV_BENCH=ON and run SnfScanBench.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include "KaNuvSnf/RandomAccessFile.h"
#include "KaNuvSnf/SnfRecordCursor.h"
#include "KaNuvSnf/SnfRecords.h"

namespace {

std::string Record(uint32_t rid) {
    KaNuvSnf::SnfRequestRecord r;
    r.valid = 1;
    r.rid = rid;
    r.targets.emplace_back(1, 1);
    char path[32];
    std::snprintf(path, sizeof path, "snfd1/snf%X", rid);
    r.path = path;
    r.method = "POST";
    return KaNuvSnf::EncodeRequestRecord(r);
}

std::string Head(uint32_t targets) {
    KaNuvSnf::SnfRequestRecord r;
    r.rid = 3;
    std::string head = KaNuvSnf::EncodeRequestRecord(r);
    // The counts of a record with `targets` pairs, a 10-byte path and a 4-byte method, without them.
    head.resize(18);
    KaNuvSnf::PutUInt32(head, targets);
    KaNuvSnf::PutUInt32(head, 10);
    KaNuvSnf::PutUInt32(head, 4);
    return head;
}

const std::filesystem::path& Dir() {
    static const std::filesystem::path dir = [] {
        const char* base = std::getenv("KANUV_BENCH_DIR");
        std::filesystem::path d =
            std::filesystem::path(base ? base : ".") / ("snf-scan-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(d);
        return d;
    }();
    return dir;
}

// A crafted damaged request file of `bytes` bytes (once per size and process).
std::string MakeFile(uint64_t bytes) {
    const std::string path = (Dir() / ("requests-" + std::to_string(bytes) + ".dat")).string();
    if (std::filesystem::exists(path)) return path;
    std::string unit = Head(0x1FFF0) + std::string("\0\0\0\1\0\0\0\1", 8) + Head(4096);
    std::string block;
    while (block.size() < 1024 * 1024) block += unit;
    std::ofstream out(path, std::ios::binary);
    out.put(5);
    out << Record(1);
    for (uint64_t written = 0; written + block.size() < bytes; written += block.size()) out << block;
    out << std::string(64 * 1024, '\0') << Record(2);
    return path;
}

void BM_ScanDamagedRequestFile(benchmark::State& state) {
    const uint64_t bytes = static_cast<uint64_t>(state.range(0)) * 1024 * 1024;
    const std::string path = MakeFile(bytes);
    KaNuvSnf::RandomAccessFile file(path.c_str(), "r");
    const uint64_t length = static_cast<uint64_t>(file.Length());
    for (auto _ : state) {
        KaNuvSnf::SnfRecordCursor cursor(file, 1, length);
        KaNuvSnf::SnfScan scan;
        int records = 0;
        KaNuvSnf::ScanRequestRecords(
            cursor, [&](const KaNuvSnf::SnfRequestRecord&) { ++records; }, scan);
        if (records != 2 || scan.damaged.size() != 1) state.SkipWithError("the scan lost a record");
        benchmark::DoNotOptimize(records);
    }
    state.counters["MB/s"] =
        benchmark::Counter(static_cast<double>(length) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void Sizes(benchmark::internal::Benchmark* b) {
    b->Arg(12)->Arg(96);
    if (std::getenv("KANUV_BENCH_SCAN_GB")) b->Arg(1024);
    b->Unit(benchmark::kMillisecond)->Iterations(1);
}

BENCHMARK(BM_ScanDamagedRequestFile)->Apply(Sizes);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(Dir());
    return 0;
}
