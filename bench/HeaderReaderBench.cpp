// Throughput of the header-block reader on a typical request head, field by
// field and into a header set, against a plain copy of the same bytes.
#include <benchmark/benchmark.h>
#include <cstring>
#include <string>
#include <vector>

#include "KaNuvHttp/HttpHeader.h"
#include "KaNuvHttp/MimeHeaderReader.h"
#include "bench/RequestHeads.h"

namespace {

std::string TypicalBlock() { return KaNuvBench::HeaderBlock(); }

using Source = KaNuvBench::HeadSource;

void FieldReader(benchmark::State& state) {
    Source src(TypicalBlock());
    std::string name, value;
    for (auto _ : state) {
        KaNuvHttp::MimeHeaderReader r(src.Next(), true);
        while (r->ReadField(name, value)) benchmark::DoNotOptimize(value.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(src.Head().size()));
}
BENCHMARK(FieldReader);

void IntoHttpHeader(benchmark::State& state) {
    Source src(TypicalBlock());
    for (auto _ : state) {
        KaNuvHttp::MimeHeaderReader r(src.Next(), true);
        KaNuvHttp::HttpHeader h;
        h.Read(r);
        benchmark::DoNotOptimize(h.GetHeaderCount());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(src.Head().size()));
}
BENCHMARK(IntoHttpHeader);

void MemcpyBaseline(benchmark::State& state) {
    const std::string block = TypicalBlock();
    std::vector<char> to(block.size());
    for (auto _ : state) {
        std::memcpy(to.data(), block.data(), block.size());
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(block.size()));
}
BENCHMARK(MemcpyBaseline);

}  // namespace

BENCHMARK_MAIN();
