// The peer of the parse benchmarks: expat with empty handlers over the same bytes, given the
// document whole (as raw_expat) or in pieces through its buffer (as any streaming reader
// must, and which costs expat its position tracking on every piece but the last).
#pragma once
#include <benchmark/benchmark.h>
#include <expat.h>
#include <time.h>
#include <algorithm>
#include <cstring>
#include <string>

namespace RawExpat {

inline void XMLCALL NoStart(void*, const XML_Char*, const XML_Char**) {}
inline void XMLCALL NoEnd(void*, const XML_Char*) {}
inline void XMLCALL NoText(void*, const XML_Char*, int) {}

// False when expat refuses the document.
inline bool Parse(const std::string& doc, size_t pieceBytes = 0) {
    XML_Parser p = XML_ParserCreateNS("UTF-8", '\x01');
    XML_SetElementHandler(p, NoStart, NoEnd);
    XML_SetCharacterDataHandler(p, NoText);
    bool ok = true;
    if (pieceBytes == 0) {
        ok = XML_Parse(p, doc.data(), static_cast<int>(doc.size()), XML_TRUE) == XML_STATUS_OK;
    } else {
        for (size_t at = 0; ok && at < doc.size(); at += pieceBytes) {
            const size_t n = std::min(pieceBytes, doc.size() - at);
            void* buffer = XML_GetBuffer(p, static_cast<int>(n));
            std::memcpy(buffer, doc.data() + at, n);
            ok = XML_ParseBuffer(p, static_cast<int>(n), XML_FALSE) == XML_STATUS_OK;
        }
        ok = ok && XML_ParseBuffer(p, 0, XML_TRUE) == XML_STATUS_OK;
    }
    XML_ParserFree(p);
    return ok;
}

inline double ThreadCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Runs the peer beside every iteration of a benchmark (with the benchmark's clock paused):
// expat whole and in pieces over the same bytes, each timed in thread CPU time as the
// iteration itself is. Load that comes and goes during a run then weighs on both sides
// alike, which the ratios to the separate raw_expat runs cannot promise.
class Paired {
public:
    Paired(const std::string& doc, size_t pieceBytes) : doc_(doc), pieceBytes_(pieceBytes) {}

    template <class F>
    void Iteration(benchmark::State& state, F&& ours) {
        double start = ThreadCpuSeconds();
        ours();
        ours_ += ThreadCpuSeconds() - start;
        state.PauseTiming();
        start = ThreadCpuSeconds();
        if (!Parse(doc_)) state.SkipWithError("expat refused the document");
        whole_ += ThreadCpuSeconds() - start;
        start = ThreadCpuSeconds();
        if (!Parse(doc_, pieceBytes_)) state.SkipWithError("expat refused the document");
        streamed_ += ThreadCpuSeconds() - start;
        state.ResumeTiming();
    }
    double OursSeconds() const { return ours_; }
    // "vs_expat_paired" and "vs_expat_streamed_paired": the byte rate of the iterations
    // divided by expat's.
    void Report(benchmark::State& state) const {
        if (ours_ <= 0) return;
        state.counters["vs_expat_paired"] = whole_ / ours_;
        state.counters["vs_expat_streamed_paired"] = streamed_ / ours_;
    }

private:
    const std::string& doc_;
    size_t pieceBytes_;
    double ours_ = 0, whole_ = 0, streamed_ = 0;
};

}  // namespace RawExpat
