// Documents from the network: entity tricks, deep nesting and floods must fail with
// SAXException_t quickly, without reading files and without growing memory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <utility>
#include <string>
#include "KaPaxIo/InputStreamReader_t.h"
#include "KaPaxXml/SAXParser_t.h"
#include "support/CpuTime.h"
#include "support/StreamFakes.h"
#include "platform/KaPaxXml/XmlTestSupport.h"

namespace {

using KaPaxXml::InputSource_t;
using KaPaxXml::ParserOptions_t;
using KaPaxXml::SAXParser_t;
using KaPaxXml::SAX::SAXException_t;
using XmlTest::LongTokenImpl;
using XmlTest::ReaderOf;
using XmlTest::U16;
constexpr auto FailWithin = std::chrono::seconds(1);

// Parses and returns the SAXException_t text ("" when the parse passed); the parse must
// cost less CPU time than FailWithin, or than `withinSeconds` when given.
std::string ParseError(const KaPaxIo::Reader_t& reader, KaPaxXml::SAX::ContentHandler_i* handler = nullptr,
                       const ParserOptions_t& options = ParserOptions_t(), int withinSeconds = 0) {
    SAXParser_t parser(options);
    parser.SetContentHandler(handler);
    const auto start = KaNuvTest::ThreadCpuTime();
    std::string error;
    try {
        parser.Parse(InputSource_t(reader));
    } catch (const SAXException_t& e) {
        error = e.what();
    }
    EXPECT_LT(KaNuvTest::ThreadCpuTime() - start, withinSeconds > 0 ? std::chrono::seconds(withinSeconds) : FailWithin);
    return error;
}

std::string ParseError(const std::string& document, XmlTest::Recorder_t* handler = nullptr,
                       const ParserOptions_t& options = ParserOptions_t(), int withinSeconds = 0) {
    return ParseError(ReaderOf(U16(document)), handler, options, withinSeconds);
}

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

TEST(XMLReader_tHardening, BillionLaughsIsRefusedAtTheDoctype) {
    std::string doc = "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">";
    for (int i = 1; i <= 9; ++i) {
        doc += "<!ENTITY lol" + std::to_string(i) + " \"";
        for (int k = 0; k < 10; ++k) doc += "&lol" + (i == 1 ? std::string() : std::to_string(i - 1)) + ";";
        doc += "\">";
    }
    doc += "]><lolz>&lol9;</lolz>";
    XmlTest::Recorder_t handler;
    const std::string error = ParseError(doc, &handler);
    EXPECT_TRUE(Contains(error, "DOCTYPE")) << error;
    EXPECT_EQ(handler.events, (std::vector<std::string>{"start"}));
}

TEST(XMLReader_tHardening, ExternalEntityIsNeverRead) {
    XmlTest::Recorder_t handler;
    const std::string error =
        ParseError("<!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><r>&x;</r>", &handler);
    EXPECT_TRUE(Contains(error, "DOCTYPE")) << error;
    for (const std::string& e : handler.events) EXPECT_FALSE(Contains(e, "root:")) << e;
}

TEST(XMLReader_tHardening, ExternalEntityNamingAFifoDoesNotHang) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("kapaxxml-fifo-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string fifo = (dir / "pipe").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string doc = "<!DOCTYPE r [<!ENTITY x SYSTEM \"" + fifo + "\">]><r>&x;</r>";
    auto parse = std::async(std::launch::async, [&doc] {
        SAXParser_t parser;
        try {
            parser.Parse(InputSource_t(ReaderOf(U16(doc))));
        } catch (const SAXException_t& e) {
            return std::string(e.what());
        }
        return std::string();
    });
    // A parse ends at once; one that opened the FIFO waits until a writer comes, which only this
    // bound (generous, for a busy machine) supplies.
    if (parse.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        // Release a parser that opened the FIFO, so that the test can end and report.
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
        ADD_FAILURE() << "the parser waited on the FIFO";
    }
    const std::string error = parse.get();
    EXPECT_TRUE(Contains(error, "DOCTYPE")) << error;
    std::filesystem::remove_all(dir);
}

TEST(XMLReader_tHardening, ParameterEntitiesAreRefused) {
    for (const char* doc : {"<!DOCTYPE r [<!ENTITY % p SYSTEM \"file:///etc/passwd\"> %p;]><r/>",
                            "<!DOCTYPE r [<!ENTITY % p \"<!ENTITY x 'boom'>\"> %p;]><r>&x;</r>",
                            "<!DOCTYPE r SYSTEM \"file:///etc/passwd\"><r/>"}) {
        const std::string error = ParseError(doc);
        EXPECT_TRUE(Contains(error, "DOCTYPE")) << doc << ": " << error;
    }
}

TEST(XMLReader_tHardening, InternalEntityDeclarationIsRefusedEvenWithoutExpansion) {
    EXPECT_TRUE(Contains(ParseError("<!DOCTYPE r [<!ENTITY x \"y\">]><r/>"), "DOCTYPE"));
    EXPECT_TRUE(Contains(ParseError("<!DOCTYPE r><r/>"), "DOCTYPE"));
}

std::string Nested(int depth) {
    std::string doc;
    for (int i = 0; i < depth; ++i) doc += "<a>";
    for (int i = 0; i < depth; ++i) doc += "</a>";
    return doc;
}

TEST(XMLReader_tHardening, NestingCap) {
    EXPECT_EQ(ParseError(Nested(256)), "");
    const std::string error = ParseError(Nested(257));
    EXPECT_TRUE(Contains(error, "MaxDepthLevels")) << error;
    EXPECT_EQ(ParseError(Nested(3), nullptr, ParserOptions_t().MaxDepthLevels(3)), "");
    EXPECT_TRUE(Contains(ParseError(Nested(4), nullptr, ParserOptions_t().MaxDepthLevels(3)), "MaxDepthLevels"));
}

std::string WithAttributes(int count, int declarations = 2) {
    std::string doc = "<a";
    if (declarations > 0) doc += " xmlns=\"urn:a\"";
    for (int i = 1; i < declarations; ++i) doc += " xmlns:p" + std::to_string(i) + "=\"urn:p\"";
    for (int i = 0; i < count; ++i) doc += " a" + std::to_string(i) + "=\"v\"";
    return doc + "/>";
}

TEST(XMLReader_tHardening, AttributeCapCountsNamespaceDeclarations) {
    EXPECT_EQ(ParseError(WithAttributes(254)), "");
    EXPECT_EQ(ParseError(WithAttributes(256, 0)), "");
    EXPECT_EQ(ParseError(WithAttributes(0, 256)), "");
    for (const auto& [attributes, declarations] : {std::pair(255, 2), std::pair(257, 0), std::pair(0, 257)}) {
        XmlTest::Recorder_t handler;
        const std::string error = ParseError(WithAttributes(attributes, declarations), &handler);
        EXPECT_TRUE(Contains(error, "MaxAttributesPerElement")) << attributes << "+" << declarations << ": " << error;
        EXPECT_EQ(handler.events.back().rfind("<a", 0), std::string::npos) << "the tag reached the handler";
    }
    const ParserOptions_t three = ParserOptions_t().MaxAttributesPerElement(3);
    EXPECT_EQ(
        ParseError("<a xmlns:p=\"urn:p\" p:x=\"1\" y=\"2\"><b xmlns=\"urn:b\" c=\"\" d=\"\"/></a>", nullptr, three),
        "");
    EXPECT_TRUE(Contains(ParseError("<a xmlns:p=\"urn:p\" xmlns:q=\"urn:q\" x=\"1\" y=\"2\"/>", nullptr, three),
                         "MaxAttributesPerElement"));
}

// Each declaration costs the handler a stored mapping: a tag with a flood of them is
// refused before the handler gets more than the cap.
TEST(XMLReader_tHardening, TagWithAFloodOfNamespaceDeclarationsIsRefused) {
    std::string doc = "<a";
    for (int i = 0; i < 200000; ++i) doc += " xmlns:p" + std::to_string(i) + "=\"u\"";
    doc += "/>";
    XmlTest::Recorder_t handler;
    const std::string error = ParseError(doc, &handler, ParserOptions_t(), 60);
    EXPECT_TRUE(Contains(error, "MaxAttributesPerElement")) << error;
    EXPECT_EQ(handler.events.size(), 1u + ParserOptions_t::DefaultMaxAttributesPerElement);
}

// Records the length of the first attribute value and of all character data.
class Lengths_t : public KaPaxXml::SAX::DefaultHandler_t {
public:
    size_t value = 0;
    size_t text = 0;
    void StartElement(const unsigned short*, const unsigned short*, const unsigned short*,
                      const KaPaxXml::SAX::Attributes_i& atts) override {
        if (atts.GetLength() > 0) value = static_cast<size_t>(KaPaxArray::UTF16CharArray_t::Strlen(atts.GetValue(0)));
    }
    void Characters(const unsigned short*, int, int length) override { text += static_cast<size_t>(length); }
};

// Processor time of `parse`, in seconds: a loaded machine stretches the wall clock, not this.
template <class F>
double CpuSeconds(F&& parse) {
    const std::clock_t start = std::clock();
    parse();
    return static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
}

// Expat scans a token that has not ended again from its start at every piece it is given: a
// token far longer than one read (an attribute value, a comment) must still be read in time
// that grows with its length, not with its square (32 MiB took minutes that way).
TEST(XMLReader_tHardening, LongTokenReadInPiecesTakesLinearTime) {
    constexpr size_t ValueBytes = 32u << 20;
    // A few seconds in the sanitizer build; fed a read at a time, a minute and more.
    constexpr double MaxCpuSeconds = 20;
    {
        Lengths_t handler;
        const KaPaxIo::Reader_t reader(new LongTokenImpl("<a v=\"", ValueBytes, "\"/>", 8192));
        const double seconds = CpuSeconds([&] { EXPECT_EQ(ParseError(reader, &handler, ParserOptions_t(), 60), ""); });
        EXPECT_EQ(handler.value, ValueBytes);
        EXPECT_LT(seconds, MaxCpuSeconds) << "attribute value through UTF-16 reads";
    }
    {
        const std::string doc = "<a v=\"" + std::string(ValueBytes, 'x') + "\"/>";
        Lengths_t handler;
        const KaPaxIo::InputStreamReader_t reader(KaNuvTest::ScriptedInputStream(KaNuvTest::Pieces(doc, 16384)));
        const double seconds = CpuSeconds([&] { EXPECT_EQ(ParseError(reader, &handler, ParserOptions_t(), 60), ""); });
        EXPECT_EQ(handler.value, ValueBytes);
        EXPECT_LT(seconds, MaxCpuSeconds) << "attribute value through UTF-8 reads";
    }
    {
        Lengths_t handler;
        const KaPaxIo::Reader_t reader(new LongTokenImpl("<a>t<!--", ValueBytes, "-->t</a>", 32768));
        const double seconds = CpuSeconds([&] { EXPECT_EQ(ParseError(reader, &handler, ParserOptions_t(), 60), ""); });
        EXPECT_EQ(handler.text, 2u);
        EXPECT_LT(seconds, MaxCpuSeconds) << "comment";
    }
}

TEST(XMLReader_tHardening, ElementCap) {
    const ParserOptions_t options = ParserOptions_t().MaxElementsPerDocument(3);
    EXPECT_EQ(ParseError("<a><b/><c/></a>", nullptr, options), "");
    const std::string error = ParseError("<a><b/><c/><d/></a>", nullptr, options);
    EXPECT_TRUE(Contains(error, "MaxElementsPerDocument")) << error;
}

TEST(XMLReader_tHardening, DocumentByteCapCountsUtf8) {
    // 11 bytes in UTF-8: "<a>" 3, two-byte e-acute 2, "</a>" 4, two more bytes of text.
    const std::string doc = "<a>\xC3\xA9xy</a>";
    EXPECT_EQ(ParseError(doc, nullptr, ParserOptions_t().MaxDocumentBytes(11)), "");
    const std::string error = ParseError(doc, nullptr, ParserOptions_t().MaxDocumentBytes(10));
    EXPECT_TRUE(Contains(error, "MaxDocumentBytes")) << error;
}

// Hands out `total` units of "<a>" repeated, made as they are read.
class NestedTagFloodImpl : public KaPaxIo::ReaderImpl_t {
public:
    explicit NestedTagFloodImpl(long long total) : left_(total) {}
    int Read(unsigned short* buffer, int length) override {
        if (left_ <= 0) return -1;
        const int n = static_cast<int>(std::min<long long>(length, left_));
        for (int i = 0; i < n; ++i) buffer[i] = "<a>"[(served_ + i) % 3];
        served_ += n;
        left_ -= n;
        return n;
    }
    long long served_ = 0;

private:
    long long left_;
};

long ProcStatusKb(const char* key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
    return -1;
}

TEST(XMLReader_tHardening, FloodOfNestedStartTagsFailsFastInLittleMemory) {
    // Resets the peak resident size, so that the peak below belongs to this parse.
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long startKb = ProcStatusKb("VmRSS:");
    auto* flood = new NestedTagFloodImpl(100LL * 1024 * 1024);
    const KaPaxIo::Reader_t reader(flood);
    const std::string error = ParseError(reader);
    EXPECT_TRUE(Contains(error, "MaxDepthLevels")) << error;
    EXPECT_LT(flood->served_, 1024 * 1024) << "the parser read on after the cap";
    const long peakKb = ProcStatusKb("VmHWM:");
    ASSERT_GT(startKb, 0);
    EXPECT_LT(peakKb - startKb, 8 * 1024) << "peak " << peakKb << " kB, start " << startKb << " kB";
}

TEST(XMLReader_tHardening, FloodOfSiblingsIsStoppedByTheElementCap) {
    // "<r>" and then "<a/>" without end, 5 MB, against a cap of 1000 elements.
    class SiblingFlood : public KaPaxIo::ReaderImpl_t {
    public:
        int Read(unsigned short* buffer, int length) override {
            if (served_ >= 5 * 1024 * 1024) return -1;
            for (int i = 0; i < length; ++i, ++served_)
                buffer[i] = served_ < 3 ? "<r>"[served_] : "<a/>"[(served_ - 3) % 4];
            return length;
        }
        long long served_ = 0;
    };
    auto* flood = new SiblingFlood;
    const KaPaxIo::Reader_t reader(flood);  // keeps the flood alive for the check below
    const std::string error = ParseError(reader, nullptr, ParserOptions_t().MaxElementsPerDocument(1000));
    EXPECT_TRUE(Contains(error, "MaxElementsPerDocument")) << error;
    EXPECT_LT(flood->served_, 1024 * 1024);
}

}  // namespace
