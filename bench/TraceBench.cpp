// Cost of the library's trace points: a disabled point against an empty loop,
// and an enabled point whose lines go to a sink that drops them.
#include <benchmark/benchmark.h>
#include <cstdio>
#include <map>
#include <string>
#include "KaNuvCore/TraceSite.h"
#include "KaPaxTrc/TraceRegistry_t.h"
#include "KaPaxTrc/TraceSink_i.h"

namespace {

class NullSink : public KaPaxTrc::TraceSink_i {
public:
    void Write(const KaPaxTrc::TraceObj_t&, unsigned, const char*, const char*, unsigned long) override {}
};

void BM_EmptyLoop(benchmark::State& state) {
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(i);
        ++i;
    }
}
BENCHMARK(BM_EmptyLoop);

void BM_DisabledTracePoint(benchmark::State& state) {
    // A mask of 0 for "nuv.http", against 17 in the enabled run, so this loop times the point
    // while it is off.
    KaPaxTrc::TraceRegistry_t::Instance().SetMask("nuv.http", 0);
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(i);
        NUV_TRACE(GetHttpTracer, 17,
                  "request " << i << " to "
                             << "host");
        ++i;
    }
}
BENCHMARK(BM_DisabledTracePoint);

void BM_EnabledTracePointToSink(benchmark::State& state) {
    NullSink sink;
    // SetSink hands back the sink it replaces; it is put back after the loop so nothing keeps
    // pointing at this stack-local sink once the function returns.
    KaPaxTrc::TraceSink_i* old = KaPaxTrc::TraceRegistry_t::Instance().SetSink(&sink);
    KaPaxTrc::TraceRegistry_t::Instance().SetMask("nuv.http", 17);
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(i);
        NUV_TRACE(GetHttpTracer, 17,
                  "request " << i << " to "
                             << "host");
        ++i;
    }
    // The mask is reset before the old sink returns, leaving the next benchmark with the point off
    // again.
    KaPaxTrc::TraceRegistry_t::Instance().SetMask("nuv.http", 0);
    KaPaxTrc::TraceRegistry_t::Instance().SetSink(old);
}
BENCHMARK(BM_EnabledTracePointToSink);

// Keeps the time per iteration of each run for the summary.
class Recorder : public benchmark::ConsoleReporter {
public:
    // Keyed by benchmark name; values are real time per iteration in the run's time unit,
    // nanoseconds here since no Unit is set.
    std::map<std::string, double> ns;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            // Only iteration runs are kept, so aggregate rows such as means from repetitions do
            // not overwrite the figure.
            if (r.run_type == Run::RT_Iteration && r.iterations > 0) ns[r.benchmark_name()] = r.GetAdjustedRealTime();
        }
        // Passing the runs on keeps the usual console table.
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // With the environment's trace switch on, tracing work could be added to every loop and skew
    // the comparison.
    if (KaNuvCore::NUVTrace::doNUVTrace())
        std::fprintf(stderr, "note: KANUV_TRACE is set; unset it for these figures\n");
    Recorder recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    benchmark::Shutdown();
    auto get = [&](const char* n) {
        auto it = recorder.ns.find(n);
        // A benchmark left out, for instance by a filter, reads as 0, which the checks below skip.
        return it == recorder.ns.end() ? 0.0 : it->second;
    };
    double base = get("BM_EmptyLoop"), off = get("BM_DisabledTracePoint"), on = get("BM_EnabledTracePointToSink");
    // For example, an empty loop of 0.5 ns and a disabled point of 1.5 ns print an extra of 1.000
    // ns and a ratio of 3.00.
    if (base > 0 && off > 0) {
        std::printf("\ndisabled trace point: %.3f ns (empty loop %.3f ns, extra %.3f ns, ratio %.2f)\n", off, base,
                    off - base, off / base);
    }
    if (on > 0 && off > 0)
        std::printf("enabled point to a null sink: %.1f ns (%.0fx the disabled point)\n", on, on / off);
    return 0;
}
