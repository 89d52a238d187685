// SOAPEnvelope::ReadFrom and ToCharArray of the two shapes an RPC document takes: a 1 MB
// envelope with 10,000 bound string arguments, and one with a single 8 MB Base64
// argument; each read against raw expat with empty handlers over the same bytes, which it
// takes as they are, while the envelope reads a stream over them made before the timed part.
// "vs_expat" is the envelope's byte rate divided by expat's, both in process CPU time;
// "vs_expat_streamed" divides by expat's rate when it is fed the document in pieces; the
// "_paired" forms time expat beside every iteration instead (see RawExpat::Paired).
#include <benchmark/benchmark.h>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include "KaNuvSoap/SOAPArgByteArray.h"
#include "KaNuvSoap/SOAPArgString.h"
#include "KaNuvSoap/SOAPEnvelope.h"
#include "KaPaxArray/UTF16CharArray_t.h"
#include "KaPaxIo/CharArrayInputStream_t.h"
#include "bench/RawExpat.h"

namespace {

using namespace KaNuvSoap;

constexpr int SmallArgumentCount = 10000;
constexpr size_t SmallEnvelopeBytes = 1000 * 1000;
constexpr size_t LargeArgumentBytes = 6 * 1024 * 1024;  // 8 MB once in Base64

enum Shape { ManySmall = 0, OneLarge = 1 };

// The arguments of one shape, bound to their own values (writing) or to `Sink` (reading).
struct Arguments {
    explicit Arguments(Shape shape) {
        if (shape == ManySmall) {
            // Values long enough that the envelope comes to about 1 MB.
            const std::string value(SmallEnvelopeBytes / SmallArgumentCount - 2 * 8 - 5, 'v');
            for (int i = 0; i < SmallArgumentCount; ++i) {
                std::string name = "p";
                name += std::to_string(i);
                names.push_back(KaPaxArray::UTF16CharArray_t(name.c_str()));
                values.push_back(value + std::to_string(i));
                sinks.push_back(nullptr);
            }
            for (int i = 0; i < SmallArgumentCount; ++i) {
                writers.push_back(std::make_unique<SOAPArgString>(names[i].GetData(), values[i].c_str()));
                readers.push_back(std::make_unique<SOAPArgString>(names[i].GetData(), &sinks[i]));
            }
        } else {
            names.push_back(KaPaxArray::UTF16CharArray_t("data"));
            std::string bytes(LargeArgumentBytes, '\0');
            for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + (i >> 9));
            writers.push_back(std::make_unique<SOAPArgByteArray>(names[0].GetData(), KaPaxArray::CharArray_t(bytes)));
            readers.push_back(std::make_unique<SOAPArgByteArray>(names[0].GetData(), &sinkBytes));
        }
        for (auto& a : writers) written.push_back(a.get());
        for (auto& a : readers) read.push_back(a.get());
    }
    std::vector<KaPaxArray::UTF16CharArray_t> names;
    std::vector<std::string> values;
    std::vector<char*> sinks;
    KaPaxArray::CharArray_t sinkBytes;
    std::vector<std::unique_ptr<SOAPArg>> writers, readers;
    std::vector<const SOAPArg*> written, read;
};

struct Fixture {
    explicit Fixture(Shape shape) : args(shape) {
        envelope.SetMethod("m", "Call", "urn:bench");
        envelope.SetArgs(static_cast<int>(args.written.size()), args.written.data());
        bytes = envelope.ToCharArray(false).ToStdString();
    }
    Arguments args;
    SOAPEnvelope envelope;
    std::string bytes;
};

Fixture& Get(Shape shape) {
    static Fixture small(ManySmall), large(OneLarge);
    return shape == ManySmall ? small : large;
}

std::map<int, double> expatBytesPerSecond;

double Rate(const benchmark::State& state, size_t bytes, std::clock_t start) {
    const double elapsed = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
    return static_cast<double>(state.iterations()) * static_cast<double>(bytes) / elapsed;
}

void BM_RawExpat(benchmark::State& state) {
    const std::string& doc = Get(static_cast<Shape>(state.range(0))).bytes;
    const std::clock_t start = std::clock();
    for (auto _ : state) {
        if (!RawExpat::Parse(doc)) state.SkipWithError("expat refused the document");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
    expatBytesPerSecond[static_cast<int>(state.range(0))] = Rate(state, doc.size(), start);
}
BENCHMARK(BM_RawExpat)->Name("raw_expat/10000_string_args")->Arg(ManySmall)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawExpat)->Name("raw_expat/8MB_base64_arg")->Arg(OneLarge)->Unit(benchmark::kMillisecond);

// Fed in the pieces the envelope's parser reads (64 KiB): what expat alone costs any
// streaming reader.
std::map<int, double> streamedExpatBytesPerSecond;
constexpr size_t StreamPieceBytes = 64 * 1024;

void BM_RawExpatStreamed(benchmark::State& state) {
    const std::string& doc = Get(static_cast<Shape>(state.range(0))).bytes;
    const std::clock_t start = std::clock();
    for (auto _ : state) {
        if (!RawExpat::Parse(doc, StreamPieceBytes)) state.SkipWithError("expat refused the document");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
    streamedExpatBytesPerSecond[static_cast<int>(state.range(0))] = Rate(state, doc.size(), start);
}
BENCHMARK(BM_RawExpatStreamed)
    ->Name("raw_expat_streamed/10000_string_args")
    ->Arg(ManySmall)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawExpatStreamed)->Name("raw_expat_streamed/8MB_base64_arg")->Arg(OneLarge)->Unit(benchmark::kMillisecond);

void BM_ReadFrom(benchmark::State& state) {
    Fixture& f = Get(static_cast<Shape>(state.range(0)));
    RawExpat::Paired paired(f.bytes, StreamPieceBytes);
    for (auto _ : state) {
        // The stream over the bytes is made outside the timed part: it copies the document,
        // which expat, handed the bytes themselves, does not have to do either.
        const KaPaxIo::CharArrayInputStream_t bytes(f.bytes.data(), static_cast<int>(f.bytes.size()));
        paired.Iteration(state, [&] {
            SOAPEnvelope envelope;
            envelope.ReadFrom(bytes, "UTF-8", static_cast<int>(f.args.read.size()), f.args.read.data());
            benchmark::DoNotOptimize(envelope.GetSOAPMethod());
        });
    }
    paired.Report(state);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes.size()));
    const double expat = expatBytesPerSecond[static_cast<int>(state.range(0))];
    const double rate =
        static_cast<double>(state.iterations()) * static_cast<double>(f.bytes.size()) / paired.OursSeconds();
    if (expat > 0) state.counters["vs_expat"] = rate / expat;
    const double streamed = streamedExpatBytesPerSecond[static_cast<int>(state.range(0))];
    if (streamed > 0) state.counters["vs_expat_streamed"] = rate / streamed;
    if (state.range(0) == ManySmall && f.args.sinks.back() == nullptr) state.SkipWithError("arguments not bound");
    if (state.range(0) == OneLarge && f.args.sinkBytes.GetLength() != static_cast<int>(LargeArgumentBytes))
        state.SkipWithError("argument not bound");
}
BENCHMARK(BM_ReadFrom)->Name("envelope_read/10000_string_args")->Arg(ManySmall)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFrom)->Name("envelope_read/8MB_base64_arg")->Arg(OneLarge)->Unit(benchmark::kMillisecond);

void BM_ToCharArray(benchmark::State& state) {
    Fixture& f = Get(static_cast<Shape>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(f.envelope.ToCharArray(false));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes.size()));
}
BENCHMARK(BM_ToCharArray)->Name("envelope_write/10000_string_args")->Arg(ManySmall)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToCharArray)->Name("envelope_write/8MB_base64_arg")->Arg(OneLarge)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
