// The SOAP reading path (bytes -> InputStreamReader_t -> SAX parser -> a handler that
// counts events) against raw expat with empty handlers over the same bytes, for a 10 MB
// document of small elements with attributes and one of large text nodes. Both start from the
// document in memory in the form they take it: expat from the bytes, the SAX path from a
// stream over them, made before the timed part. "vs_expat" is
// the byte rate of the SAX path divided by raw expat's rate on the same document, both in
// process CPU time, so that other load on the machine does not skew the ratio;
// "vs_expat_streamed" divides by expat's rate when it is fed the document in pieces; the
// "_paired" forms time expat beside every iteration instead (see RawExpat::Paired).
#include <benchmark/benchmark.h>
#include <ctime>
#include <map>
#include <string>
#include <vector>
#include "KaPaxIo/CharArrayInputStream_t.h"
#include "KaPaxIo/InputStreamReader_t.h"
#include "KaPaxXml/SAX/DefaultHandler_t.h"
#include "KaPaxXml/SAXParser_t.h"
#include "bench/RawExpat.h"

namespace {

constexpr size_t DocumentBytes = 10 * 1000 * 1000;

std::string SmallElements() {
    std::string doc = "<r xmlns=\"urn:bench\" xmlns:x=\"urn:x\">";
    for (int i = 0; doc.size() < DocumentBytes; ++i)
        doc += "<item id=\"" + std::to_string(i) + "\" x:kind=\"small\" state=\"ok\">v" + std::to_string(i % 97) +
               "</item>\n";
    return doc + "</r>";
}

std::string LargeText() {
    std::string chunk;
    for (int i = 0; chunk.size() < 256 * 1024; ++i)
        chunk += "Lorem ipsum dolor sit amet, caf\xC3\xA9 " + std::to_string(i) + "\n";
    std::string doc = "<r>";
    while (doc.size() < DocumentBytes) doc += "<t>" + chunk + "</t>";
    return doc + "</r>";
}

const std::string& Document(int which) {
    static const std::string small = SmallElements(), large = LargeText();
    return which == 0 ? small : large;
}

std::map<int, double> expatBytesPerSecond;

void BM_RawExpat(benchmark::State& state) {
    const std::string& doc = Document(static_cast<int>(state.range(0)));
    const std::clock_t start = std::clock();
    for (auto _ : state) {
        if (!RawExpat::Parse(doc)) state.SkipWithError("expat refused the document");
    }
    const double elapsed = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
    expatBytesPerSecond[static_cast<int>(state.range(0))] =
        static_cast<double>(state.iterations()) * static_cast<double>(doc.size()) / elapsed;
}
// The same, fed as a stream in pieces of the size the SAX path reads (64 KiB of bytes):
// what any streaming reader pays in expat before its own work.
std::map<int, double> streamedExpatBytesPerSecond;
constexpr size_t StreamPieceBytes = 64 * 1024;

void BM_RawExpatStreamed(benchmark::State& state) {
    const std::string& doc = Document(static_cast<int>(state.range(0)));
    const std::clock_t start = std::clock();
    for (auto _ : state) {
        if (!RawExpat::Parse(doc, StreamPieceBytes)) state.SkipWithError("expat refused the document");
    }
    const double elapsed = static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
    streamedExpatBytesPerSecond[static_cast<int>(state.range(0))] =
        static_cast<double>(state.iterations()) * static_cast<double>(doc.size()) / elapsed;
}
BENCHMARK(BM_RawExpatStreamed)->Name("raw_expat_streamed/small_elements")->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawExpatStreamed)->Name("raw_expat_streamed/large_text")->Arg(1)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_RawExpat)->Name("raw_expat/small_elements")->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawExpat)->Name("raw_expat/large_text")->Arg(1)->Unit(benchmark::kMillisecond);

class Counter : public KaPaxXml::SAX::DefaultHandler_t {
public:
    void StartElement(const unsigned short*, const unsigned short*, const unsigned short*,
                      const KaPaxXml::SAX::Attributes_i& atts) override {
        events += 1 + atts.GetLength();
    }
    void EndElement(const unsigned short*, const unsigned short*, const unsigned short*) override { ++events; }
    void Characters(const unsigned short*, int, int length) override { units += length; }
    long long events = 0, units = 0;
};

void BM_SaxThroughReader(benchmark::State& state) {
    const std::string& doc = Document(static_cast<int>(state.range(0)));
    RawExpat::Paired paired(doc, StreamPieceBytes);
    for (auto _ : state) {
        // The stream over the bytes is made outside the timed part: it copies the document,
        // which expat, handed the bytes themselves, does not have to do either.
        const KaPaxIo::CharArrayInputStream_t bytes(doc.data(), static_cast<int>(doc.size()));
        paired.Iteration(state, [&] {
            KaPaxIo::InputStreamReader_t reader(bytes, "UTF-8");
            Counter counter;
            KaPaxXml::SAXParser_t parser;
            parser.SetContentHandler(&counter);
            parser.Parse(KaPaxXml::InputSource_t(reader));
            benchmark::DoNotOptimize(counter.events + counter.units);
        });
    }
    paired.Report(state);
    const double elapsed = paired.OursSeconds();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
    const double rate = static_cast<double>(state.iterations()) * static_cast<double>(doc.size()) / elapsed;
    const double expat = expatBytesPerSecond[static_cast<int>(state.range(0))];
    if (expat > 0) state.counters["vs_expat"] = rate / expat;
    const double streamed = streamedExpatBytesPerSecond[static_cast<int>(state.range(0))];
    if (streamed > 0) state.counters["vs_expat_streamed"] = rate / streamed;
}
BENCHMARK(BM_SaxThroughReader)->Name("sax_through_reader/small_elements")->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaxThroughReader)->Name("sax_through_reader/large_text")->Arg(1)->Unit(benchmark::kMillisecond);

// The decoding alone, the part of the SAX path that is the reader's.
void BM_ReaderOnly(benchmark::State& state) {
    const std::string& doc = Document(static_cast<int>(state.range(0)));
    std::vector<unsigned short> buffer(16 * 1024);
    for (auto _ : state) {
        KaPaxIo::InputStreamReader_t reader(KaPaxIo::CharArrayInputStream_t(doc.data(), static_cast<int>(doc.size())),
                                            "UTF-8");
        long long units = 0;
        for (int n; (n = reader.Read(buffer.data(), static_cast<int>(buffer.size()))) >= 0;) units += n;
        benchmark::DoNotOptimize(units);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ReaderOnly)->Name("reader_only/small_elements")->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReaderOnly)->Name("reader_only/large_text")->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
