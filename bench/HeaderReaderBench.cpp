// Throughput of the header-block reader on a typical request head, field by
// field and into a header set, against a plain copy of the same bytes.
#include <benchmark/benchmark.h>
#include <cstring>
#include <string>
#include <vector>

#include "KaNuvHttp/HttpHeader.h"
#include "KaNuvHttp/MimeHeaderReader.h"
#include "KaPaxIo/BufferedInputStream_t.h"
#include "KaPaxIo/CharArrayInputStream_t.h"

namespace {

// About 600 bytes: what a client of this library sends after the request line.
std::string TypicalBlock() {
    std::string b =
        "Host: node17.example.com:383\r\n"
        "User-Agent: KaNuv/1.0 (agent; linux x86_64)\r\n"
        "Accept: text/xml, application/soap+xml, */*\r\n"
        "Accept-Encoding: gzip, deflate\r\n"
        "Connection: keep-alive\r\n"
        "Content-Type: text/xml; charset=utf-8\r\n"
        "Content-Length: 1834\r\n"
        "Expect: 100-continue\r\n"
        "SenderID: 5f0c2a9e-1d4b-11ee-9c3a-0242ac120002\r\n"
        "TargetID: 7b1d3e44-1d4b-11ee-9c3a-0242ac120002\r\n"
        "TargetURI: /com.qx.ka.nuv.msg/agent/policy/deploy\r\n"
        "NUVMessageID: 9a8f7e6d-5c4b-3a29-1807-f6e5d4c3b2a1\r\n"
        "Authorization: Basic YWdlbnQ6c2VjcmV0LXBhc3N3b3JkLTEyMzQ1\r\n"
        "Cache-Control: no-cache\r\n"
        "Date: Mon, 07 Mar 2011 14:05:09 GMT\r\n";
    // One filler field brings the block, with its empty line, to 600 bytes.
    const size_t fill = 600 - 2 - b.size() - 9;
    return b + "X-Pad: " + std::string(fill, 'p') + "\r\n\r\n";
}

constexpr int kCopies = 1024;

// Many blocks in a row, read through one buffered stream that is replaced when used up.
class Source {
public:
    Source() : block_(TypicalBlock()) {
        std::string all;
        for (int i = 0; i < kCopies; ++i) all += block_;
        data_ = KaPaxArray::CharArray_t(all);
        Reset();
    }
    const KaPaxIo::InputStream_t& Next() {
        if (++used_ > kCopies) Reset();
        return buffered_;
    }
    size_t BlockSize() const { return block_.size(); }
    const std::string& Block() const { return block_; }

private:
    void Reset() {
        buffered_ = KaPaxIo::BufferedInputStream_t(KaPaxIo::CharArrayInputStream_t(data_));
        used_ = 1;
    }
    std::string block_;
    KaPaxArray::CharArray_t data_;
    KaPaxIo::BufferedInputStream_t buffered_;
    int used_ = 0;
};

void FieldReader(benchmark::State& state) {
    Source src;
    std::string name, value;
    for (auto _ : state) {
        KaNuvHttp::MimeHeaderReader r(src.Next(), true);
        while (r->ReadField(name, value)) benchmark::DoNotOptimize(value.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(src.BlockSize()));
}
BENCHMARK(FieldReader);

void IntoHttpHeader(benchmark::State& state) {
    Source src;
    for (auto _ : state) {
        KaNuvHttp::MimeHeaderReader r(src.Next(), true);
        KaNuvHttp::HttpHeader h;
        h.Read(r);
        benchmark::DoNotOptimize(h.GetHeaderCount());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(src.BlockSize()));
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
