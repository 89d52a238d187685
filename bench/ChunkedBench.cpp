// Throughput of the chunked body decoder: a 1 MiB body in 1 KiB and 8 KiB chunks
// read into a 16 KiB buffer, against memcpy of the same bytes (Memcpy baseline).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "KaNuvHttp/ChunkedInputStream.h"
#include "KaPaxIo/CharArrayInputStream_t.h"

namespace {

constexpr int kBodySize = 1024 * 1024;
constexpr int kBufferSize = 16 * 1024;

std::string Body() {
    std::string body(kBodySize, '\0');
    for (int i = 0; i < kBodySize; ++i) body[static_cast<size_t>(i)] = static_cast<char>(i * 131 + 7);
    return body;
}

std::string ChunkedWire(const std::string& body, int chunk) {
    std::string wire;
    for (size_t at = 0; at < body.size(); at += static_cast<size_t>(chunk)) {
        size_t n = std::min(body.size() - at, static_cast<size_t>(chunk));
        char line[16];
        std::snprintf(line, sizeof line, "%zX\r\n", n);
        wire += line;
        wire.append(body, at, n);
        wire += "\r\n";
    }
    return wire + "0\r\n\r\n";
}

void Memcpy(benchmark::State& state) {
    const std::string body = Body();
    const size_t chunk = static_cast<size_t>(state.range(0));
    std::vector<char> buffer(kBufferSize);
    for (auto _ : state) {
        for (size_t at = 0; at < body.size(); at += chunk) {
            std::memcpy(buffer.data(), body.data() + at, std::min(chunk, body.size() - at));
            benchmark::ClobberMemory();
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBodySize);
}

void ChunkedDecode(benchmark::State& state) {
    const std::string body = Body();
    KaPaxIo::CharArrayInputStream_t wire(KaPaxArray::CharArray_t(ChunkedWire(body, static_cast<int>(state.range(0)))));
    std::vector<char> buffer(kBufferSize);
    for (auto _ : state) {
        wire.Rewind();
        KaNuvHttp::ChunkedInputStream in(wire);
        long long total = 0;
        for (int n; (n = in.Read(buffer.data(), kBufferSize)) >= 0;) total += n;
        if (total != kBodySize) state.SkipWithError("wrong body length");
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBodySize);
}

}  // namespace

BENCHMARK(Memcpy)->Arg(1024)->Arg(8192);
BENCHMARK(ChunkedDecode)->Arg(1024)->Arg(8192);
BENCHMARK_MAIN();
