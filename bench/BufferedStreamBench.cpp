// Single-byte reads through a buffered stream (the HTTP header reader's pattern)
// against memcpy of the same bytes. "vs_memcpy" is the byte rate of the read loop
// divided by the memcpy rate measured by the baseline.
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstring>
#include <vector>
#include "KaPaxIo/BufferedInputStream_t.h"
#include "KaPaxIo/CharArrayInputStream_t.h"

namespace {

constexpr int DataSize = 1 << 20;
double memcpyBytesPerSecond = 0;

KaPaxArray::CharArray_t MakeData() {
    KaPaxArray::CharArray_t a(DataSize);
    for (int i = 0; i < DataSize; ++i) a[i] = static_cast<char>(i * 131 + 7);
    return a;
}

void BM_MemcpyBaseline(benchmark::State& state) {
    const KaPaxArray::CharArray_t data = MakeData();
    std::vector<char> dst(DataSize);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        std::memcpy(dst.data(), data.GetData(), DataSize);
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    state.SetBytesProcessed(state.iterations() * DataSize);
    memcpyBytesPerSecond = static_cast<double>(state.iterations()) * DataSize / elapsed.count();
}
BENCHMARK(BM_MemcpyBaseline)->Name("memcpy_baseline");

void BM_BufferedSingleByteRead(benchmark::State& state) {
    KaPaxIo::CharArrayInputStream_t source(MakeData());
    KaPaxIo::BufferedInputStream_t buffered(source);
    const KaPaxIo::InputStream_t& in = buffered;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        source.Rewind();
        unsigned sum = 0;
        for (int c; (c = in.Read()) >= 0;) sum += static_cast<unsigned>(c);
        benchmark::DoNotOptimize(sum);
    }
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    state.SetBytesProcessed(state.iterations() * DataSize);
    const double rate = static_cast<double>(state.iterations()) * DataSize / elapsed.count();
    if (memcpyBytesPerSecond > 0) state.counters["vs_memcpy"] = rate / memcpyBytesPerSecond;
}
BENCHMARK(BM_BufferedSingleByteRead)->Name("buffered_single_byte_read");

}  // namespace

BENCHMARK_MAIN();
