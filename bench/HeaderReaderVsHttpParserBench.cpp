// The header-block reader into a header set against http_parser (Debian's
// libhttp-parser) with empty callbacks, side by side on the same heads: a 600-byte
// request head, and a response head of twenty fields; prints our rate as a multiple
// of http_parser's for each.
//
// Both sides take the whole head: http_parser parses the start line and the
// fields. For the request head ours reads the start line up to its line feed, then
// the fields into an HttpHeader, as a server does before it looks at the message,
// into one HttpHeader cleared between heads, as a connection does with the header of
// the message it reads next. For the response head ours is the client's own reading:
// the response's Receive parses the status line (version, code, reason) and reads the
// fields into the response's header and checks its framing, on one response object
// reset between heads, as a request does with its answer after an interim one.
#include <benchmark/benchmark.h>
#include <http_parser.h>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "KaNuvHttp/HttpHeader.h"
#include "KaNuvHttp/HttpInputResponse.h"
#include "KaNuvHttp/MimeHeaderReader.h"
#include "KaNuvHttp/client/HttpInputResponseImpl.h"
#include "bench/RequestHeads.h"

namespace {

using KaNuvBench::HeadSource;
using KaNuvBench::RequestHead;
using KaNuvBench::ResponseHead;

// Runs of each side; the ratio is taken between their medians.
constexpr int Repetitions = 15;

// Past the request line, as a line reader over the connection's buffer does: the
// line feed is looked for in the read window, byte by byte only beyond it.
void SkipLine(const KaPaxIo::InputStream_t& in) {
    KaPaxIo::InputStreamImpl_t* impl = in.GetImpl();
    if (impl->rdPtr_ < impl->rdEnd_) {
        const void* lf = std::memchr(impl->rdPtr_, '\n', static_cast<size_t>(impl->rdEnd_ - impl->rdPtr_));
        if (lf) {
            impl->rdPtr_ = static_cast<const char*>(lf) + 1;
            return;
        }
    }
    for (int c = in.Read(); c >= 0 && c != '\n'; c = in.Read()) {
    }
}

void ReaderIntoHttpHeader(benchmark::State& state, const std::string& head) {
    HeadSource source(head);
    KaNuvHttp::HttpHeader header;
    for (auto _ : state) {
        const KaPaxIo::InputStream_t& in = source.Next();
        SkipLine(in);
        KaNuvHttp::MimeHeaderReader reader(in, true);
        header.Clear();
        header.Read(reader);
        benchmark::DoNotOptimize(header.GetHeaderCount());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(head.size()));
}

void KaNuvReaderIntoHttpHeader(benchmark::State& state) { ReaderIntoHttpHeader(state, RequestHead()); }
BENCHMARK(KaNuvReaderIntoHttpHeader)->Repetitions(Repetitions)->ReportAggregatesOnly(true);

void KaNuvClientResponseHead(benchmark::State& state) {
    HeadSource source(ResponseHead());
    KaPaxIo::InputStream_t current;
    KaNuvHttp::HttpInputResponse response;
    for (auto _ : state) {
        const KaPaxIo::InputStream_t& in = source.Next();
        if (in != current) {
            current = in;
            response = KaNuvHttp::HttpInputResponseImpl::New(in, 0, false);
        }
        response->Reset();
        response->Receive(false);
        benchmark::DoNotOptimize(response->GetHeaderCount());
    }
    if (response->GetHeaderCount() != 20 || std::strcmp(response->GetStatusMessage(), "OK") != 0)
        state.SkipWithError("the response head was not read whole");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(source.Head().size()));
}
BENCHMARK(KaNuvClientResponseHead)->Repetitions(Repetitions)->ReportAggregatesOnly(true);

int Ignore(http_parser*) { return 0; }
int IgnoreData(http_parser*, const char*, size_t) { return 0; }

void ParserCallbacksOnly(benchmark::State& state, const std::string& head, http_parser_type type) {
    // The same run of heads as ours reads, so that both meet the same caches.
    std::string heads;
    for (int i = 0; i < KaNuvBench::HeadCopies; ++i) heads += head;
    const size_t size = head.size();
    size_t at = 0;
    http_parser_settings settings{};
    settings.on_message_begin = Ignore;
    settings.on_url = IgnoreData;
    settings.on_status = IgnoreData;
    settings.on_header_field = IgnoreData;
    settings.on_header_value = IgnoreData;
    settings.on_headers_complete = Ignore;
    http_parser parser{};
    for (auto _ : state) {
        http_parser_init(&parser, type);
        const size_t n = http_parser_execute(&parser, &settings, heads.data() + at, size);
        if (n != size || HTTP_PARSER_ERRNO(&parser) != HPE_OK) state.SkipWithError("http_parser refused the head");
        at = at + size < heads.size() ? at + size : 0;
        benchmark::DoNotOptimize(parser.nread);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

void HttpParserCallbacksOnly(benchmark::State& state) { ParserCallbacksOnly(state, RequestHead(), HTTP_REQUEST); }
BENCHMARK(HttpParserCallbacksOnly)->Repetitions(Repetitions)->ReportAggregatesOnly(true);

void HttpParserResponseCallbacksOnly(benchmark::State& state) {
    ParserCallbacksOnly(state, ResponseHead(), HTTP_RESPONSE);
}
BENCHMARK(HttpParserResponseCallbacksOnly)->Repetitions(Repetitions)->ReportAggregatesOnly(true);

// The console output, then our rate over http_parser's.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // The median of the repetitions stands for the function: on a loaded machine
        // it moves least.
        for (const Run& run : runs) {
            auto it = run.counters.find("bytes_per_second");
            if (it == run.counters.end()) continue;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            rates_[run.run_name.function_name] = it->second;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        Ratio("request head", "KaNuvReaderIntoHttpHeader", "HttpParserCallbacksOnly");
        Ratio("response head (20 fields), the client's reading", "KaNuvClientResponseHead",
              "HttpParserResponseCallbacksOnly");
    }

private:
    void Ratio(const char* what, const char* oursName, const char* theirsName) const {
        const auto ours = rates_.find(oursName);
        const auto theirs = rates_.find(theirsName);
        if (ours == rates_.end() || theirs == rates_.end() || theirs->second <= 0) return;
        std::printf(
            "%s: KaNuv: %.0f MB/s; http_parser, callbacks only: %.0f MB/s; "
            "ratio %.2fx\n",
            what, ours->second / 1e6, theirs->second / 1e6, ours->second / theirs->second);
    }

    std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
    // The two sides' repetitions run interleaved in random order, so that a change
    // of the machine's load during the run falls on both alike.
    std::vector<char*> args(argv, argv + argc);
    char interleave[] = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave);
    argc = static_cast<int>(args.size());
    argv = args.data();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
