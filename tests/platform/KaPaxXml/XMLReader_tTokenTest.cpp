// A token the parser holds whole before it hands it on (a start tag with its attribute values, an
// end tag, a comment, an instruction) is bounded by MaxTokenBytes however the document is cut
// into reads, and the memory a parse takes is told to the handler before it is taken, so that a
// handler which counts memory can refuse the document.
#include <gtest/gtest.h>
#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>
#include "KaPaxIo/CharArrayInputStream_t.h"
#include "KaPaxIo/InputStreamReader_t.h"
#include "KaPaxXml/SAXParser_t.h"
#include "platform/KaPaxXml/XmlTestSupport.h"
#include "support/StreamFakes.h"

namespace {

using KaPaxXml::InputSource_t;
using KaPaxXml::ParserOptions_t;
using KaPaxXml::SAXParser_t;
using KaPaxXml::SAX::SAXException_t;
using XmlTest::LongTokenImpl;
using XmlTest::ReaderOf;
using XmlTest::U16;

constexpr std::int64_t Cap = 64;

// Parses and returns the SAXException_t text, "" when the parse passed.
std::string ParseError(const KaPaxIo::Reader_t& reader, KaPaxXml::SAX::ContentHandler_i* handler,
                       const ParserOptions_t& options) {
    SAXParser_t parser(options);
    parser.SetContentHandler(handler);
    try {
        parser.Parse(InputSource_t(reader));
    } catch (const SAXException_t& e) {
        return e.what();
    }
    return "";
}

// A document whose longest token is `bytes` long.
struct TokenCase {
    const char* what;
    std::function<std::string(size_t bytes)> document;
};

const std::vector<TokenCase>& Cases() {
    static const std::vector<TokenCase> cases = {
        {"attribute value", [](size_t n) { return "<r><a v=\"" + std::string(n - 8, 'x') + "\"></a></r>"; }},
        {"empty tag", [](size_t n) { return "<r><a v=\"" + std::string(n - 9, 'x') + "\"/></r>"; }},
        {"end tag of a long name",
         [](size_t n) {
             const std::string name(n - 3, 'a');
             return "<r><" + name + "></" + name + "></r>";
         }},
        {"comment", [](size_t n) { return "<r>t<!--" + std::string(n - 7, 'c') + "-->t</r>"; }},
        {"instruction", [](size_t n) { return "<r><?pi " + std::string(n - 7, 'd') + "?></r>"; }},
    };
    return cases;
}

bool Refused(const std::string& error) { return error.find("(MaxTokenBytes)") != std::string::npos; }

// Every document read as UTF-16 and as UTF-8, cut in two at every offset, and in one piece from
// memory: a token of the cap passes, one byte more is refused, wherever the cut falls.
TEST(XMLReader_tToken, ATokenPastTheCapIsRefusedWhereverTheReadsAreCut) {
    const ParserOptions_t options = ParserOptions_t().MaxTokenBytes(Cap);
    for (const TokenCase& c : Cases()) {
        for (const size_t bytes : {static_cast<size_t>(Cap), static_cast<size_t>(Cap + 1)}) {
            const std::string doc = c.document(bytes);
            const bool over = bytes > static_cast<size_t>(Cap);
            for (size_t cut = 0; cut <= doc.size(); ++cut) {
                const std::string wide = ParseError(ReaderOf(U16(doc), {cut}), nullptr, options);
                EXPECT_EQ(Refused(wide), over) << c.what << " " << bytes << " UTF-16 cut " << cut << ": " << wide;
                if (!over) {
                    EXPECT_EQ(wide, "") << c.what;
                }
                const KaPaxIo::InputStreamReader_t bytesReader(
                    KaNuvTest::ScriptedInputStream(KaNuvTest::CutAt(doc, {cut})), "UTF-8");
                const std::string narrow = ParseError(bytesReader, nullptr, options);
                EXPECT_EQ(Refused(narrow), over) << c.what << " " << bytes << " UTF-8 cut " << cut << ": " << narrow;
                if (!over) {
                    EXPECT_EQ(narrow, "") << c.what;
                }
            }
            const KaPaxIo::InputStreamReader_t whole(
                KaPaxIo::CharArrayInputStream_t(doc.data(), static_cast<int>(doc.size())), "UTF-8");
            EXPECT_EQ(Refused(ParseError(whole, nullptr, options)), over) << c.what << " " << bytes << " whole";
        }
    }
}

// A token far longer than the cap is refused once the parser holds the cap, not after it has
// read the token whole: the reads stop within a round of the cap.
TEST(XMLReader_tToken, ALongTokenIsRefusedAsSoonAsItPassesTheCap) {
    constexpr std::int64_t Bound = 1 << 20;
    for (const size_t piece : {size_t{1000}, size_t{64} << 10}) {
        auto* token = new LongTokenImpl("<r v=\"", size_t{16} << 20, "\"/>", piece);
        const KaPaxIo::Reader_t reader(token);
        const std::string error = ParseError(reader, nullptr, ParserOptions_t().MaxTokenBytes(Bound));
        EXPECT_TRUE(Refused(error)) << error;
        EXPECT_LT(token->Served(), static_cast<size_t>(Bound + (256 << 10))) << piece;
    }
}

struct Refusal {};

// Records what the reader says it holds; refuses past `limit`.
class Gauged : public XmlTest::Recorder_t {
public:
    explicit Gauged(size_t limit) : limit_(limit) {}
    size_t ReaderHolds(size_t bytes) override {
        ++asked;
        most = std::max(most, bytes);
        if (bytes > limit_) throw Refusal();
        return bytes;
    }
    size_t asked = 0;
    size_t most = 0;

private:
    size_t limit_;
};

// The parser's buffer, its tables and the texts widened for the events are told to the handler
// before they are taken: a value of 1 MiB is held as the token in the buffer and as 2 MiB of
// UTF-16, all asked for.
TEST(XMLReader_tToken, TheMemoryOfAParseIsToldToTheHandlerBeforeItIsTaken) {
    constexpr size_t ValueBytes = 1 << 20;
    const std::string doc = "<r v=\"" + std::string(ValueBytes, 'v') + "\"/>";
    Gauged all(static_cast<size_t>(-1));
    EXPECT_EQ(ParseError(ReaderOf(U16(doc), {}, 4096), &all, ParserOptions_t()), "");
    EXPECT_GT(all.asked, 0u);
    EXPECT_GE(all.most, 3 * ValueBytes) << all.most;
    const KaPaxIo::InputStreamReader_t bytesReader(KaNuvTest::ScriptedInputStream(KaNuvTest::Pieces(doc, 4096)),
                                                   "UTF-8");
    Gauged narrow(static_cast<size_t>(-1));
    EXPECT_EQ(ParseError(bytesReader, &narrow, ParserOptions_t()), "");
    EXPECT_GE(narrow.most, 3 * ValueBytes) << narrow.most;
}

// The most a parse of `doc` told the handler it holds, the bytes coming from a byte stream in the
// pieces `script` cuts them into.
size_t MostHeld(const std::vector<KaNuvTest::Step>& script) {
    const KaPaxIo::InputStreamReader_t reader(KaNuvTest::ScriptedInputStream(script), "UTF-8");
    Gauged gauged(static_cast<size_t>(-1));
    EXPECT_EQ(ParseError(reader, &gauged, ParserOptions_t()), "");
    return gauged.most;
}

// A long attribute value is widened once, into room that takes its terminator too: never copied
// into a store twice its size to add one unit. Held at once are the token in the parser's buffer
// (which grows by doubling), the parser's own copy of the value and the value widened, not more.
TEST(XMLReader_tToken, ALongValueIsWidenedOnceWithItsTerminator) {
    constexpr size_t ValueBytes = 4u << 20;
    const std::string doc = "<r v=\"" + std::string(ValueBytes, 'v') + "\"/>";
    const size_t most = MostHeld(KaNuvTest::Pieces(doc, 64 << 10));
    EXPECT_GE(most, 3 * ValueBytes) << most;
    EXPECT_LT(most, 8 * ValueBytes) << most;
}

// What a parse holds does not depend on how its bytes come: the same document read in pieces of
// every kind (as a network delivers them, a few bytes or many at a time) tells the handler the
// same most, so that a bound on it answers the same document the same way each time.
TEST(XMLReader_tToken, WhatAParseHoldsIsTheSameHoweverItsBytesCome) {
    constexpr size_t ValueBytes = 3u << 20;
    const std::string doc =
        "<r><a>text</a><b v=\"" + std::string(ValueBytes, 'v') + "\">" + std::string(100000, 't') + "</b></r>";
    const struct {
        const char* what;
        std::vector<KaNuvTest::Step> script;
    } cases[] = {
        {"whole", KaNuvTest::Pieces(doc, doc.size())},
        {"64 KiB", KaNuvTest::Pieces(doc, 64 << 10)},
        {"4 KiB", KaNuvTest::Pieces(doc, 4096)},
        {"1000 bytes", KaNuvTest::Pieces(doc, 1000)},
        {"uneven", KaNuvTest::CutAt(doc, {7, 100, 5000, 5001, 70000, 300000, 1234567, 3000000})},
    };
    const size_t reference = MostHeld(cases[0].script);
    EXPECT_GT(reference, 2 * ValueBytes);
    for (const auto& c : cases) EXPECT_EQ(MostHeld(c.script), reference) << c.what;
}

// What a parse holds does not depend on what the thread parsed before: a large document takes as
// much on a new thread as after small documents of every size on the same thread, read whole or
// in pieces, so that a server near its memory budget answers the same call the same way each time.
TEST(XMLReader_tToken, WhatAParseHoldsIsTheSameWhateverTheThreadParsedBefore) {
    const std::string large = "<r v=\"" + std::string((15u << 20) / 2, 'v') + "\"/>";
    std::string names = "<s xmlns:p=\"urn:p\">";
    for (int i = 0; names.size() < 900; ++i)
        names += "<p:n" + std::to_string(i) + " a" + std::to_string(i) + "=\"x\"/>";
    const std::string befores[] = {
        "<s>t</s>",
        "<s a=\"" + std::string(1000, 'a') + "\"/>",
        names + "</s>",
        "<s>" + std::string(3000, 't') + "</s>",
        "<s a=\"" + std::string(20000, 'a') + "\">" + std::string(20000, 't') + "</s>",
        "<s>" + std::string(60000, 't') + "</s>",
    };
    for (const size_t piece : {large.size(), size_t{64} << 10}) {
        const std::vector<KaNuvTest::Step> script = KaNuvTest::Pieces(large, piece);
        size_t fresh = 0;
        std::thread([&] { fresh = MostHeld(script); }).join();
        ASSERT_GT(fresh, large.size());
        for (const std::string& small : befores) {
            size_t after = 0;
            std::thread([&] {
                MostHeld(KaNuvTest::Pieces(small, small.size()));
                MostHeld(KaNuvTest::Pieces(small, 100));
                after = MostHeld(script);
            }).join();
            EXPECT_EQ(after, fresh) << "after " << small.size() << " bytes, read in pieces of " << piece;
        }
    }
}

// A handler's refusal ends the parse with its own exception wherever it comes (in the parser's
// own memory calls as in the texts widened for an event), and the next parse on the thread works.
TEST(XMLReader_tToken, AHandlersRefusalOfMemoryEndsTheParseWithItsOwnException) {
    const std::string doc = "<r v=\"" + std::string(1 << 20, 'v') + "\"><a>t</a></r>";
    size_t refused = 0;
    for (size_t limit = 16 << 10; limit < (8u << 20); limit = limit * 3 / 2) {
        for (const size_t piece : {size_t{4096}, doc.size()}) {
            Gauged handler(limit);
            SAXParser_t parser;
            parser.SetContentHandler(&handler);
            try {
                parser.Parse(InputSource_t(ReaderOf(U16(doc), {}, piece)));
                EXPECT_LE(handler.most, limit);
            } catch (const Refusal&) {
                ++refused;
                EXPECT_GT(handler.most, limit);
            }
            XmlTest::Recorder_t after;
            EXPECT_EQ(ParseError(ReaderOf(U16("<s>x</s>")), &after, ParserOptions_t()), "") << limit;
            ASSERT_FALSE(after.events.empty());
            EXPECT_EQ(after.events.back(), "end") << limit;
        }
    }
    EXPECT_GT(refused, 10u);
}

}  // namespace
