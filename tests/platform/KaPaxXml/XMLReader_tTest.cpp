/*
 * Checks the XML reader end to end: each test feeds a document through a reader, records the
 * handler's SAX calls as strings and compares them with an expected list. A table of documents
 * runs through several delivery paths, including whole UTF-16 text, text split at every offset,
 * UTF-8 byte streams cut at every offset and byte arrays in one piece, and each path must give the
 * same events. Further tests cover the handler's choice between UTF-8 and widened text, bytes the
 * reader cannot decode, the document-size cap, exceptions from handlers and readers, locator
 * positions, and reuse of parser state across documents on one thread. The options defaults and
 * their refused values close the file.
 */
#include "KaPaxXml/XMLReader_t.h"
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "KaPaxIo/CharArrayInputStream_t.h"
#include "KaPaxIo/IOException_t.h"
#include "KaPaxIo/InputStreamReader_t.h"
#include "KaPaxXml/SAXParser_t.h"
#include "platform/KaPaxXml/XmlTestSupport.h"
#include "support/StreamFakes.h"

namespace {

using KaPaxXml::InputSource_t;
using KaPaxXml::ParserOptions_t;
using KaPaxXml::SAXParser_t;
using KaPaxXml::SAX::SAXException_t;
using Lines = std::vector<std::string>;
using XmlTest::Events;
using XmlTest::ReaderOf;
using XmlTest::U16;

// One table row: the expected list is written in the recorder's event format, as the rows show:
// "map p=uri" and "unmap p" for prefix scopes, "<qName {uri}local" with attributes as
// "qName({uri}local)=value:type", "text ...", "pi target data", and a final "error" when the parse
// throws.
struct EventCase {
    const char* name;
    std::string document;
    Lines events;
};

// GoogleTest prints a parameter through PrintTo, so a failure names the row instead of dumping its
// bytes.
void PrintTo(const EventCase& c, std::ostream* os) { *os << c.name; }

// Rows that fail end with "error" right after the last event the handler got, so they also fix how
// far a broken document gets before the throw.
std::vector<EventCase> EventCases() {
    return {
        {"EmptyRoot", "<a/>", {"start", "<a {}a", "</a {}a", "end"}},
        {"DeclarationAndText",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<a>hi</a>\n",
         {"start", "<a {}a", "text hi", "</a {}a", "end"}},
        {"PrefixMappingsBeforeElementInDeclarationOrder",
         "<m:Add xmlns:z=\"urn:z\" xmlns:m=\"urn:x\"><a>1</a></m:Add>",
         {"start", "map z=urn:z", "map m=urn:x", "<m:Add {urn:x}Add", "<a {}a", "text 1", "</a {}a",
          "</m:Add {urn:x}Add", "unmap m", "unmap z", "end"}},
        {"DefaultNamespaceIsEmptyPrefix",
         "<a xmlns=\"urn:d\"><b/></a>",
         {"start", "map =urn:d", "<a {urn:d}a", "<b {urn:d}b", "</b {urn:d}b", "</a {urn:d}a", "unmap ", "end"}},
        {"NestedScopes",
         "<p:a xmlns:p=\"urn:1\"><p:b xmlns:p=\"urn:2\"><p:c/></p:b><p:d/></p:a>",
         {"start", "map p=urn:1", "<p:a {urn:1}a", "map p=urn:2", "<p:b {urn:2}b", "<p:c {urn:2}c", "</p:c {urn:2}c",
          "</p:b {urn:2}b", "unmap p", "<p:d {urn:1}d", "</p:d {urn:1}d", "</p:a {urn:1}a", "unmap p", "end"}},
        {"UndeclaredDefaultNamespace",
         "<a xmlns=\"urn:d\"><b xmlns=\"\"/></a>",
         {"start", "map =urn:d", "<a {urn:d}a", "map =", "<b {}b", "</b {}b", "unmap ", "</a {urn:d}a", "unmap ",
          "end"}},
        {"AttributesByIndexInDocumentOrder",
         "<a xmlns:x=\"urn:x\" z=\"1\" x:y=\"2\" b='3'/>",
         {"start", "map x=urn:x", "<a {}a z({}z)=1:CDATA x:y({urn:x}y)=2:CDATA b({}b)=3:CDATA", "</a {}a", "unmap x",
          "end"}},
        {"PredefinedEntitiesAndCharacterReferences",
         "<a v=\"&lt;&amp;&gt;&quot;&apos;&#9;&#10;&#13;\">&lt;&amp;&gt;&quot;&apos;&#65;&#x42;&#x20AC;&#13;</a>",
         {"start", "<a {}a v({}v)=<&>\"'\t\n\r:CDATA", "text <&>\"'AB\xE2\x82\xAC\r", "</a {}a", "end"}},
        {"AttributeWhitespaceNormalized",
         "<a v=\"x\ty\nz\"/>",
         {"start", "<a {}a v({}v)=x y z:CDATA", "</a {}a", "end"}},
        {"LineEndsNormalized", "<a>1\r\n2\r3</a>", {"start", "<a {}a", "text 1\n2\n3", "</a {}a", "end"}},
        {"CDataSection", "<a>x<![CDATA[<b>&amp;]]>y</a>", {"start", "<a {}a", "text x<b>&amp;y", "</a {}a", "end"}},
        {"NonBmpText",
         "<a t=\"\xF0\x9F\x98\x80\">\xF0\x9F\x98\x80&#x1F600;</a>",
         {"start", "<a {}a t({}t)=\xF0\x9F\x98\x80:CDATA", "text \xF0\x9F\x98\x80\xF0\x9F\x98\x80", "</a {}a", "end"}},
        {"NonAsciiNames",
         "<\xC3\xA9l\xC3\xA9ment \xC3\xA0=\"\xE2\x82\xAC\"/>",
         {"start", "<\xC3\xA9l\xC3\xA9ment {}\xC3\xA9l\xC3\xA9ment \xC3\xA0({}\xC3\xA0)=\xE2\x82\xAC:CDATA",
          "</\xC3\xA9l\xC3\xA9ment {}\xC3\xA9l\xC3\xA9ment", "end"}},
        {"MixedContentAndComments",
         "<a>1<!-- c --><b>2</b>3<?pi some data?></a>",
         {"start", "<a {}a", "text 1", "<b {}b", "text 2", "</b {}b", "text 3", "pi pi some data", "</a {}a", "end"}},
        {"ForeignEncodingDeclarationIgnored",
         "<?xml version=\"1.0\" encoding=\"UTF-16\"?><a>\xC3\xA9</a>",
         {"start", "<a {}a", "text \xC3\xA9", "</a {}a", "end"}},
        {"SoapEnvelope",
         "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "SOAP-ENV:encodingStyle=\"e\"><SOAP-ENV:Body><m:f xmlns:m=\"urn:m\"><p0>1</p0></m:f></SOAP-ENV:Body>"
         "</SOAP-ENV:Envelope>",
         {"start", "map SOAP-ENV=http://schemas.xmlsoap.org/soap/envelope/",
          "<SOAP-ENV:Envelope {http://schemas.xmlsoap.org/soap/envelope/}Envelope "
          "SOAP-ENV:encodingStyle({http://schemas.xmlsoap.org/soap/envelope/}encodingStyle)=e:CDATA",
          "<SOAP-ENV:Body {http://schemas.xmlsoap.org/soap/envelope/}Body", "map m=urn:m", "<m:f {urn:m}f", "<p0 {}p0",
          "text 1", "</p0 {}p0", "</m:f {urn:m}f", "unmap m",
          "</SOAP-ENV:Body {http://schemas.xmlsoap.org/soap/envelope/}Body",
          "</SOAP-ENV:Envelope {http://schemas.xmlsoap.org/soap/envelope/}Envelope", "unmap SOAP-ENV", "end"}},
        {"EndTagsKeepTheNamesOfTheirOwnStartTags",
         "<\xC3\xA9:a xmlns:\xC3\xA9=\"urn:\xC3\xA9\" \xC3\xA9:t=\"1\"><bbbbbbbb "
         "xmlns=\"urn:d\"><\xC3\xA9:c/>t</bbbbbbbb>"
         "<d/></\xC3\xA9:a>",
         {"start", "map \xC3\xA9=urn:\xC3\xA9", "<\xC3\xA9:a {urn:\xC3\xA9}a \xC3\xA9:t({urn:\xC3\xA9}t)=1:CDATA",
          "map =urn:d", "<bbbbbbbb {urn:d}bbbbbbbb", "<\xC3\xA9:c {urn:\xC3\xA9}c", "</\xC3\xA9:c {urn:\xC3\xA9}c",
          "text t", "</bbbbbbbb {urn:d}bbbbbbbb", "unmap ", "<d {}d", "</d {}d", "</\xC3\xA9:a {urn:\xC3\xA9}a",
          "unmap \xC3\xA9", "end"}},
        {"NotWellFormed", "<a><b></a>", {"start", "<a {}a", "<b {}b", "error"}},
        {"UnboundPrefix", "<p:a/>", {"start", "error"}},
        {"UndefinedEntity", "<a>&x;</a>", {"start", "<a {}a", "error"}},
        {"TwoRoots", "<a/><b/>", {"start", "<a {}a", "</a {}a", "error"}},
        {"Empty", "", {"start", "error"}},
        {"NulCharacter", std::string("<a>\0</a>", 8), {"start", "<a {}a", "error"}},
    };
}

// Each TEST_P below runs once per row of EventCases().
class EventTable : public testing::TestWithParam<EventCase> {};

TEST_P(EventTable, WholeDocument) { EXPECT_EQ(Events(ReaderOf(U16(GetParam().document))), GetParam().events); }

// Same row, with the reader built with 1 as its third argument; the events must not depend on how
// the text is delivered.
TEST_P(EventTable, OneCharacterAtATime) {
    EXPECT_EQ(Events(ReaderOf(U16(GetParam().document), {}, 1)), GetParam().events);
}

TEST_P(EventTable, SplitInTwoAtEveryOffset) {
    const std::u16string text = U16(GetParam().document);
    // The cut runs up to and including the size, so an empty first part and an empty last part are
    // both tried.
    for (size_t cut = 0; cut <= text.size(); ++cut)
        EXPECT_EQ(Events(ReaderOf(text, {cut})), GetParam().events) << "cut at " << cut;
}

// A UTF-8 stream reaches the parser as bytes, not as UTF-16: the same events wherever the
// stream's reads end (the first read ends after one byte, so that the reads after it take
// the direct way and meet the cut there).
TEST_P(EventTable, Utf8StreamSplitAtEveryOffset) {
    const std::string& bytes = GetParam().document;
    for (size_t cut = 0; cut <= bytes.size(); ++cut) {
        // For cut 0 or 1 the second list repeats the first offset; those runs still have to give
        // the same events.
        for (const std::vector<size_t>& cuts : {std::vector<size_t>{cut}, std::vector<size_t>{1, cut}})
            EXPECT_EQ(Events(KaPaxIo::InputStreamReader_t(KaNuvTest::ScriptedInputStream(KaNuvTest::CutAt(bytes, cuts)),
                                                          "UTF-8")),
                      GetParam().events)
                << "cut at " << cut;
    }
    // The reader here is built with no encoding name, and the bytes arrive one per read.
    EXPECT_EQ(Events(KaPaxIo::InputStreamReader_t(KaNuvTest::ScriptedInputStream(KaNuvTest::Pieces(bytes, 1)))),
              GetParam().events);
}

// A document in a byte array goes to expat in one piece: the same events, with or without
// a byte order mark.
TEST_P(EventTable, Utf8ByteArrayInOnePiece) {
    const std::string& bytes = GetParam().document;
    EXPECT_EQ(Events(KaPaxIo::InputStreamReader_t(KaPaxIo::CharArrayInputStream_t(bytes), "UTF-8")), GetParam().events);
    // The byte order mark must not show up as text or as an extra event.
    EXPECT_EQ(Events(KaPaxIo::InputStreamReader_t(KaPaxIo::CharArrayInputStream_t("\xEF\xBB\xBF" + bytes), "UTF-8")),
              GetParam().events);
}

// A handler that keeps text as bytes gets it as UTF-8, never widened, the same wherever
// the stream's reads end.
TEST_P(EventTable, HandlerTakingUtf8GetsTheSameText) {
    // The recorder with its UTF-8 text path taken over: returning true accepts each piece as
    // bytes.
    struct Utf8Taker : XmlTest::Recorder_t {
        bool CharactersUtf8(const char* text, size_t bytes) override {
            // Expat may hand one run of text over in several pieces, while the table holds it as
            // one "text" entry, so a piece that follows a text event is appended to it.
            if (!events.empty() && events.back().starts_with("text "))
                events.back().append(text, bytes);
            else
                events.push_back("text " + std::string(text, bytes));
            return true;
        }
        // Any widened delivery adds an event the table lacks, so the comparison fails if text ever
        // takes that path.
        void Characters(const unsigned short*, int, int) override { events.push_back("widened"); }
    };
    const std::string& bytes = GetParam().document;
    // A local copy of the Events pattern, needed because the handler type differs; a
    // SAXException_t becomes the "error" entry the table expects.
    auto events = [](const KaPaxIo::Reader_t& reader) {
        Utf8Taker taker;
        KaPaxXml::XMLReader_t parser;
        parser.SetContentHandler(&taker);
        try {
            parser.Parse(InputSource_t(reader));
        } catch (const SAXException_t&) {
            taker.events.push_back("error");
        }
        return taker.events;
    };
    EXPECT_EQ(events(KaPaxIo::InputStreamReader_t(KaPaxIo::CharArrayInputStream_t(bytes), "UTF-8")), GetParam().events);
    // The first read is a single byte, then the stream is cut again at each offset.
    for (size_t cut = 0; cut <= bytes.size(); ++cut)
        EXPECT_EQ(events(KaPaxIo::InputStreamReader_t(KaNuvTest::ScriptedInputStream(KaNuvTest::CutAt(bytes, {1, cut})),
                                                      "UTF-8")),
                  GetParam().events)
            << "cut at " << cut;
}

// The row name becomes the test name suffix, so each row shows up on its own in the results.
INSTANTIATE_TEST_SUITE_P(Documents, EventTable, testing::ValuesIn(EventCases()),
                         [](const testing::TestParamInfo<EventCase>& i) { return std::string(i.param.name); });

// A handler that takes UTF-8 gets expat's pieces as they come. Once it refuses one, the rest
// of that run of text reaches it widened, in one call after the pieces it took: the text keeps
// its order and nothing is given twice, wherever the stream's reads end.
TEST(XMLReader_t, TextRefusedAsUtf8AfterSomePiecesKeepsItsOrder) {
    // Accepts the first take pieces as UTF-8, then refuses every later one by returning false.
    struct PartTaker : XmlTest::Recorder_t {
        int take = 0;  // pieces still taken as UTF-8
        bool CharactersUtf8(const char* text, size_t bytes) override {
            // Once take reaches zero every later call is refused as well, so the refusal is never
            // undone within the parse.
            if (take == 0) return false;
            --take;
            events.push_back("utf8 " + std::string(text, bytes));
            return true;
        }
    };
    // Text before <x/> holds two line ends and a reference, so expat hands it over in several
    // pieces; "gh" after it is a separate run.
    const std::string doc = "<r>ab\ncd&amp;ef\n<x/>gh</r>";
    auto calls = [](const KaPaxIo::Reader_t& reader, int take) {
        PartTaker taker;
        taker.take = take;
        KaPaxXml::XMLReader_t parser;
        parser.SetContentHandler(&taker);
        parser.Parse(InputSource_t(reader));
        return taker.events;
    };
    // In one piece expat cuts the text at each line end and reference.
    EXPECT_EQ(calls(KaPaxIo::InputStreamReader_t(KaPaxIo::CharArrayInputStream_t(doc), "UTF-8"), 2),
              (Lines{"start", "<r {}r", "utf8 ab", "utf8 \n", "text cd&ef\n", "<x {}x", "</x {}x", "text gh", "</r {}r",
                     "end"}));
    // Take 7 is more than the pieces expat makes here, so the range also covers a handler that
    // never refuses.
    for (int take = 0; take <= 7; ++take) {
        for (size_t cut = 0; cut <= doc.size(); ++cut) {
            // Where the cut falls can change how expat splits the text, so only order and content
            // are checked, not the exact pieces.
            const Lines events = calls(
                KaPaxIo::InputStreamReader_t(KaNuvTest::ScriptedInputStream(KaNuvTest::CutAt(doc, {1, cut})), "UTF-8"),
                take);
            std::string first, second;
            bool widened = false, afterX = false;
            for (const std::string& e : events) {
                if (e.starts_with("<x")) afterX = true;
                // Only text events count; element and scope events are skipped, apart from the <x
                // marker set just above.
                if (!e.starts_with("utf8 ") && !e.starts_with("text ")) continue;
                // Within the run before <x/>, a UTF-8 piece after a widened one would mean the
                // text went out of order.
                EXPECT_FALSE(widened && e.starts_with("utf8 ") && !afterX) << "take " << take << " cut " << cut;
                if (e.starts_with("text ") && !afterX) widened = true;
                (afterX ? second : first) += e.substr(5);
            }
            // Joining the pieces must give the run exactly once: a piece given twice or dropped
            // changes the string.
            EXPECT_EQ(first, "ab\ncd&ef\n") << "take " << take << " cut " << cut;
            EXPECT_EQ(second, "gh") << "take " << take << " cut " << cut;
        }
    }
}

TEST(XMLReader_t, Latin1DocumentIsDecodedOnceByTheReader) {
    // The declared encoding and the reader's encoding agree; the reader does the decoding.
    const std::string bytes = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a v=\"\xE9\">caf\xE9 \xFC</a>";
    KaPaxIo::InputStreamReader_t reader(KaPaxIo::CharArrayInputStream_t(bytes.data(), static_cast<int>(bytes.size())),
                                        "ISO-8859-1");
    // The expected events hold UTF-8, so each single-byte character of the input comes out as its
    // UTF-8 form and not as the raw byte or a doubly converted one.
    EXPECT_EQ(Events(reader),
              (Lines{"start", "<a {}a v({}v)=\xC3\xA9:CDATA", "text caf\xC3\xA9 \xC3\xBC", "</a {}a", "end"}));
}

TEST(XMLReader_t, Utf8BytesThroughTheReaderAndSplitSurrogates) {
    // Both four-byte sequences lie outside the BMP, so each becomes a surrogate pair in UTF-16 and
    // has to be joined again on the way to the handler.
    const std::string bytes = "<a>\xF0\x9F\x98\x80x\xF0\x90\x8D\x88</a>";
    KaPaxIo::InputStreamReader_t reader(KaPaxIo::CharArrayInputStream_t(bytes.data(), static_cast<int>(bytes.size())),
                                        "UTF-8");
    EXPECT_EQ(Events(reader), (Lines{"start", "<a {}a", "text \xF0\x9F\x98\x80x\xF0\x90\x8D\x88", "</a {}a", "end"}));
}

// Bytes the reader cannot decode make the document not well-formed, wherever they are and
// however the reads fall: no text repaired with U+FFFD reaches the handler. Text that holds
// U+FFFD itself is read as it is.
TEST(XMLReader_t, Utf8StreamWithBytesTheReaderCannotDecodeFails) {
    // Starts with a byte order mark and holds U+FFFD in an attribute and in text, both written out
    // as valid UTF-8.
    const std::string good = "\xEF\xBB\xBF<a v=\"\xEF\xBF\xBD\">caf\xC3\xA9 \xF0\x9F\x98\x80 \xEF\xBF\xBD</a>";
    const Lines expected = {"start", "<a {}a v({}v)=\xEF\xBF\xBD:CDATA",
                            "text caf\xC3\xA9 \xF0\x9F\x98\x80 \xEF\xBF\xBD", "</a {}a", "end"};
    EXPECT_EQ(Events(KaPaxIo::InputStreamReader_t(KaPaxIo::CharArrayInputStream_t(good), "UTF-8")), expected);
    // The first read takes four bytes, then the stream is cut at each offset.
    for (size_t cut = 0; cut <= good.size(); ++cut)
        EXPECT_EQ(
            Events(KaPaxIo::InputStreamReader_t(KaNuvTest::ScriptedInputStream(KaNuvTest::CutAt(good, {4, cut})))),
            expected)
            << "cut at " << cut;
    const std::string broken[] = {
        "<a>caf\xC3\xA9 \xFF</a>",                     // a byte that starts no sequence, in text
        "<a>caf\xC3 </a>",                             // a lead byte without its continuation
        "<a>\xED\xA0\x80</a>",                         // a surrogate
        "<a>\xC0\xAF</a>",                             // an overlong form
        "<a>\x80</a>",                                 // a stray continuation
        "<a v=\"\xFF\"/>",                             // in an attribute value
        "<a><![CDATA[\xFF]]></a>",                     // in a CDATA section
        "<a><!-- \xFF --></a>",                        // in a comment
        "<a>" + std::string(70000, 'x') + "\xFF</a>",  // after the first reads
        "<a/>\xE2\x82",                                // cut at the end of the document
    };
    for (const std::string& doc : broken) {
        // The 70000-byte case would flood the failure message, so it is named instead.
        const std::string name = doc.size() > 40 ? "long text" : doc;
        const Lines whole = Events(KaPaxIo::InputStreamReader_t(KaPaxIo::CharArrayInputStream_t(doc), "UTF-8"));
        EXPECT_EQ(whole.back(), "error") << name;
        // Long documents step by 997, so the 70008-byte one is cut at 71 offsets, from 0 to 69790,
        // instead of at every byte.
        for (size_t cut = 0; cut <= doc.size(); cut += doc.size() > 40 ? 997 : 1) {
            const Lines events =
                Events(KaPaxIo::InputStreamReader_t(KaNuvTest::ScriptedInputStream(KaNuvTest::CutAt(doc, {4, cut}))));
            // ASSERT stops at the first bad cut, so the replacement-character scan below only runs
            // on a list that ends in "error".
            ASSERT_EQ(events.back(), "error") << name << " cut at " << cut;
            // No event may carry U+FFFD, which would mean the reader had repaired the bytes and
            // the parser had passed them on.
            for (const std::string& e : events)
                EXPECT_EQ(e.find("\xEF\xBF\xBD"), std::string::npos) << name << ": " << e;
        }
    }
    SAXParser_t parser;
    try {
        parser.Parse(
            InputSource_t(KaPaxIo::InputStreamReader_t(KaPaxIo::CharArrayInputStream_t("<a>\n x\xFF</a>"), "UTF-8")));
        ADD_FAILURE() << "no exception";
    } catch (const SAXException_t& e) {
        // The message has to name the cause, not just report a failed parse.
        EXPECT_NE(std::string(e.what()).find("not well-formed: bytes that are not valid UTF-8"), std::string::npos)
            << e.what();
    }
}

// A codeset decoded through iconv: an unreadable byte fails the parse the same way.
TEST(XMLReader_t, BytesNotValidInAnotherCodesetFail) {
    const std::string ascii = "<a>plain</a>";
    EXPECT_EQ(Events(KaPaxIo::InputStreamReader_t(KaPaxIo::CharArrayInputStream_t(ascii), "US-ASCII")),
              (Lines{"start", "<a {}a", "text plain", "</a {}a", "end"}));
    // The byte 0xE9 is above 127, so it is not US-ASCII; the parse must fail at every cut,
    // including cut 0.
    const std::string broken = "<a>pl\xE9in</a>";
    for (size_t cut = 0; cut <= broken.size(); ++cut) {
        EXPECT_EQ(Events(KaPaxIo::InputStreamReader_t(KaNuvTest::ScriptedInputStream(KaNuvTest::CutAt(broken, {cut})),
                                                      "US-ASCII"))
                      .back(),
                  "error")
            << cut;
    }
}

// Long texts cross the reader's rounds and the text deliveries with characters of every
// length on the boundaries; a malformed document fails wherever its reads end.
TEST(XMLReader_t, Utf8StreamLongTextsAndFailures) {
    std::string text;
    // Each line carries one character of each of two, three and four bytes, so reads and text
    // deliveries end inside them at changing places.
    for (int i = 0; text.size() < 300000; ++i)
        text += "line " + std::to_string(i) + " \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\n";
    // And one without line ends, which expat hands over in long pieces, with a reference in it.
    std::string flat;
    while (flat.size() < 150000) flat += "0123456789abcdef\xC3\xA9\xE2\x82\xAC";
    // None of these sizes is a multiple of 21, so piece boundaries move through the repeat from
    // one piece to the next.
    for (size_t piece : {size_t(1000), size_t(8191), size_t(65537)}) {
        EXPECT_EQ(Events(KaPaxIo::InputStreamReader_t(KaNuvTest::ScriptedInputStream(
                      KaNuvTest::Pieces("<a>" + flat + "&amp;" + flat + "</a>", piece)))),
                  (Lines{"start", "<a {}a", "text " + flat + "&" + flat, "</a {}a", "end"}))
            << piece;
        // The same document as UTF-16, with the piece size as the reader's third argument, must
        // give the same single text event.
        EXPECT_EQ(Events(ReaderOf(U16("<a>" + flat + "&amp;" + flat + "</a>"), {}, piece)),
                  (Lines{"start", "<a {}a", "text " + flat + "&" + flat, "</a {}a", "end"}))
            << "units " << piece;
    }
    const std::string bytes = "<a>" + text + "</a>";
    for (size_t piece : {size_t(1000), size_t(4093), size_t(65537)}) {
        EXPECT_EQ(Events(KaPaxIo::InputStreamReader_t(KaNuvTest::ScriptedInputStream(KaNuvTest::Pieces(bytes, piece)))),
                  (Lines{"start", "<a {}a", "text " + text, "</a {}a", "end"}))
            << piece;
    }
    // <b> is never closed, so the error comes at </a>, after a multi-byte character that the early
    // cuts split.
    const std::string broken = "<a>caf\xC3\xA9<b></a>";
    for (size_t cut = 0; cut <= broken.size(); ++cut) {
        const Lines events =
            Events(KaPaxIo::InputStreamReader_t(KaNuvTest::ScriptedInputStream(KaNuvTest::CutAt(broken, {1, cut}))));
        EXPECT_EQ(events.back(), "error") << "cut at " << cut;
    }
}

// A failing stream ends the parse with its own exception, wherever the failure falls.
TEST(XMLReader_t, Utf8StreamFailurePassesThroughUnchanged) {
    const std::string doc = "<a>caf\xC3\xA9 text</a>";
    for (size_t at = 0; at <= doc.size(); ++at) {
        XmlTest::Recorder_t handler;
        KaPaxXml::SAXParser_t parser;
        parser.SetContentHandler(&handler);
        KaPaxIo::InputStreamReader_t reader(
            KaNuvTest::ScriptedInputStream(KaNuvTest::FaultAt(KaNuvTest::CutAt(doc, {1}), at, KaNuvTest::TimeOut())));
        // The stream's own IOException_t must come out, not a SAXException_t wrapping it.
        EXPECT_THROW(parser.Parse(InputSource_t(reader)), KaPaxIo::IOException_t) << "time-out at " << at;
        // The handler must not see the document end after a failed read.
        EXPECT_NE(handler.events.back(), "end") << at;
    }
}

TEST(XMLReader_t, Utf8StreamCountsItsBytesAgainstTheCap) {
    const std::string doc = "<a>\xC3\xA9xy</a>";  // 11 bytes
    // The cap is inclusive: the whole 11-byte document passes with cap 11 and fails with cap 10.
    for (long long cap : {11LL, 10LL}) {
        KaPaxXml::SAXParser_t parser(ParserOptions_t().MaxDocumentBytes(cap));
        // Cut after one byte and after five, so the count must add up across reads.
        KaPaxIo::InputStreamReader_t reader(KaNuvTest::ScriptedInputStream(KaNuvTest::CutAt(doc, {1, 5})));
        if (cap == 11) {
            EXPECT_NO_THROW(parser.Parse(InputSource_t(reader)));
        } else {
            EXPECT_THROW(parser.Parse(InputSource_t(reader)), SAXException_t);
        }
    }
}

TEST(XMLReader_t, LoneSurrogatesFailTheParse) {
    // A high surrogate before an ordinary character, a lone low surrogate, and a high surrogate as
    // the last unit after the root.
    for (const std::u16string& text :
         {std::u16string(u"<a>\xD800x</a>"), std::u16string(u"<a>\xDC00</a>"), std::u16string(u"<a>x</a>\xD83D")}) {
        const Lines events = Events(ReaderOf(text));
        EXPECT_EQ(events.back(), "error");
        // The error must come whether the stray unit arrives alone or alongside its neighbours.
        for (size_t cut = 0; cut <= text.size(); ++cut) EXPECT_EQ(Events(ReaderOf(text, {cut})).back(), "error");
    }
}

TEST(XMLReader_t, ErrorTextCarriesExpatMessageLineAndColumn) {
    SAXParser_t parser;
    try {
        // The mismatch is on the second line, where </c> closes <b>.
        parser.Parse(InputSource_t(ReaderOf(U16("<a>\n  <b></c>\n</a>"))));
        FAIL() << "no exception";
    } catch (const SAXException_t& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find("mismatched tag"), std::string::npos) << text;
        EXPECT_NE(text.find("line 2, column 8"), std::string::npos) << text;
    }
}

// An exception type unrelated to the library's own, so a test can tell that it came out unchanged.
struct HandlerFailure {};

class ThrowingHandler : public XmlTest::Recorder_t {
public:
    // Throws on the first end tag; the override does not call the recorder, so no end event is
    // recorded before the throw.
    void EndElement(const unsigned short*, const unsigned short*, const unsigned short*) override {
        throw HandlerFailure();
    }
};

TEST(XMLReader_t, HandlerExceptionPassesThroughUnchanged) {
    ThrowingHandler handler;
    SAXParser_t parser;
    parser.SetContentHandler(&handler);
    // <b/> ends before <c/> starts, so the throw comes at </b> and <c/> is never reported.
    EXPECT_THROW(parser.Parse(InputSource_t(ReaderOf(U16("<a><b/><c/></a>")))), HandlerFailure);
    // Nothing after the failing event reached the handler.
    EXPECT_EQ(handler.events.back(), "<b {}b");
}

class FailingReaderImpl : public KaPaxIo::ReaderImpl_t {
public:
    // The first call writes a single '<' and ignores the requested size; every later call throws.
    int Read(unsigned short* buffer, int) override {
        if (calls_++ == 0) {
            buffer[0] = '<';
            return 1;
        }
        throw KaPaxIo::IOException_t("connection reset");
    }

private:
    // Counts the calls to Read, so only the first one returns data.
    int calls_ = 0;
};

TEST(XMLReader_t, ReaderExceptionPassesThroughUnchanged) {
    SAXParser_t parser;
    // The reader's IOException_t has to reach the caller as it is, not turned into a SAX error.
    EXPECT_THROW(parser.Parse(InputSource_t(KaPaxIo::Reader_t(new FailingReaderImpl))), KaPaxIo::IOException_t);
}

// In one piece or in many, a byte array meets the same cap, refusals, failures and positions.
TEST(XMLReader_t, Utf8ByteArrayInOnePieceKeepsCapsRefusalsAndPositions) {
    const std::string doc = "<a>\xC3\xA9xy</a>";  // 11 bytes
    // The same cap rule as for streams, now with the whole array handed over at once.
    for (long long cap : {11LL, 10LL}) {
        KaPaxXml::SAXParser_t parser(ParserOptions_t().MaxDocumentBytes(cap));
        KaPaxIo::InputStreamReader_t reader(KaPaxIo::CharArrayInputStream_t(doc), "UTF-8");
        if (cap == 11) {
            EXPECT_NO_THROW(parser.Parse(InputSource_t(reader)));
        } else {
            try {
                parser.Parse(InputSource_t(reader));
                ADD_FAILURE() << "no exception";
            } catch (const SAXException_t& e) {
                // The refusal names the option that was exceeded.
                EXPECT_NE(std::string(e.what()).find("MaxDocumentBytes"), std::string::npos) << e.what();
            }
        }
    }
    // Broken bytes in an attribute and in text: nothing past the document start may reach the
    // handler.
    const std::string repaired = "<a v=\"\xFF\">caf\xC3\xA9 \xC3 \x80</a>";
    EXPECT_EQ(Events(KaPaxIo::InputStreamReader_t(KaPaxIo::CharArrayInputStream_t(repaired), "UTF-8")),
              (Lines{"start", "error"}));
    SAXParser_t parser;
    try {
        // Same mismatched-tag document as the UTF-16 test, with the same message and position
        // expected from the byte path.
        parser.Parse(InputSource_t(
            KaPaxIo::InputStreamReader_t(KaPaxIo::CharArrayInputStream_t("<a>\n  <b></c>\n</a>"), "UTF-8")));
        ADD_FAILURE() << "no exception";
    } catch (const SAXException_t& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find("mismatched tag"), std::string::npos) << text;
        EXPECT_NE(text.find("line 2, column 8"), std::string::npos) << text;
    }
    // The parser that has just thrown is used again, now with the handler that throws.
    ThrowingHandler handler;
    parser.SetContentHandler(&handler);
    EXPECT_THROW(parser.Parse(InputSource_t(
                     KaPaxIo::InputStreamReader_t(KaPaxIo::CharArrayInputStream_t("<a><b/><c/></a>"), "UTF-8"))),
                 HandlerFailure);
    // As on the UTF-16 path, the last recorded event is the start of <b>.
    EXPECT_EQ(handler.events.back(), "<b {}b");
}

// With no content handler the parse still checks well-formedness and throws on a mismatched tag.
TEST(XMLReader_t, WithoutHandlerChecksWellFormedness) {
    SAXParser_t parser;
    EXPECT_NO_THROW(parser.Parse(InputSource_t(ReaderOf(U16("<a><b/></a>")))));
    EXPECT_THROW(parser.Parse(InputSource_t(ReaderOf(U16("<a><b></a>")))), SAXException_t);
    // A default-built reader is refused before any parsing with an argument error, not a SAX
    // error.
    EXPECT_THROW(parser.Parse(InputSource_t(KaPaxIo::Reader_t())), KaPaxMsg::IllegalArgumentError_t);
}

TEST(XMLReader_t, SAXExceptionIsARuntimeException) {
    SAXParser_t parser;
    // An unfinished document throws a SAXException_t, which a RuntimeException_t handler catches.
    EXPECT_THROW(parser.Parse(InputSource_t(ReaderOf(U16("<")))), KaPaxMsg::RuntimeException_t);
}

TEST(XMLReader_t, LocatorGivesThePosition) {
    struct Handler : KaPaxXml::SAX::DefaultHandler_t {
        const KaPaxXml::SAX::Locator_i* locator = nullptr;
        std::vector<int> lines;
        // The locator pointer is kept and read during StartElement, while the parse is still
        // running.
        void SetDocumentLocator(const KaPaxXml::SAX::Locator_i* l) override { locator = l; }
        void StartElement(const unsigned short*, const unsigned short*, const unsigned short*,
                          const KaPaxXml::SAX::Attributes_i&) override {
            lines.push_back(locator->GetLineNumber());
        }
    } handler;
    SAXParser_t parser;
    parser.SetContentHandler(&handler);
    parser.Parse(InputSource_t(ReaderOf(U16("<a>\n<b/>\n\n<c/></a>"))));
    EXPECT_EQ(handler.lines, (std::vector<int>{1, 2, 4}));
    // The next document on the thread counts from its own start.
    handler.lines.clear();
    // The same parser object parses the same text again; the lines must start over from 1.
    parser.Parse(InputSource_t(ReaderOf(U16("<a>\n<b/>\n\n<c/></a>"))));
    EXPECT_EQ(handler.lines, (std::vector<int>{1, 2, 4}));
}

// One document in a sequence and the events it must give right after the document before it.
struct Step {
    std::string document;
    std::vector<std::string> events;
};

// One thread parses document after document with the parser and stores it keeps between
// parses: nothing of one document (namespace bindings, entities, a failure, a handler) may
// reach the next, and a parse started inside another's handler has its own.
// Each document right after the one before it on the same thread.
const std::vector<Step>& Sequence() {
    // Most pairs rely on something from the document before: a prefix, a default namespace, an
    // internal entity, a document cut off mid-content, or a prefix used on an attribute; each
    // second document must behave as though it came first.
    static const std::vector<Step> steps = {
        {"<a:x xmlns:a=\"urn:1\"/>", {"start", "map a=urn:1", "<a:x {urn:1}x", "</a:x {urn:1}x", "unmap a", "end"}},
        {"<a:x/>", {"start", "error"}},
        {"<r xmlns=\"urn:d\"><c/></r>",
         {"start", "map =urn:d", "<r {urn:d}r", "<c {urn:d}c", "</c {urn:d}c", "</r {urn:d}r", "unmap ", "end"}},
        {"<c/>", {"start", "<c {}c", "</c {}c", "end"}},
        {"<!DOCTYPE d [<!ENTITY e \"x\">]><d>&e;</d>", {"start", "error"}},
        {"<d>&e;</d>", {"start", "<d {}d", "error"}},
        {"<d>&amp;<", {"start", "<d {}d", "error"}},
        {"<b:y xmlns:b=\"urn:2\" b:t=\"v\">t</b:y>",
         {"start", "map b=urn:2", "<b:y {urn:2}y b:t({urn:2}t)=v:CDATA", "text t", "</b:y {urn:2}y", "unmap b", "end"}},
        {"<b:y b:t=\"v\"/>", {"start", "error"}},
    };
    return steps;
}

TEST(XMLReader_tReuse, DocumentsInTurnOnOneThreadShareNothing) {
    // Two rounds, so the second starts straight after the failing last step of the first.
    for (int round = 0; round < 2; ++round)
        for (const Step& step : Sequence())
            EXPECT_EQ(Events(ReaderOf(U16(step.document))), step.events) << step.document;
}

TEST(XMLReader_tReuse, Utf8StreamsInTurnShareNothing) {
    for (const Step& step : Sequence()) {
        // The byte array path, with each document handed over as UTF-8.
        const KaPaxIo::CharArrayInputStream_t bytes(step.document.data(), static_cast<int>(step.document.size()));
        EXPECT_EQ(Events(KaPaxIo::InputStreamReader_t(bytes, "UTF-8")), step.events) << step.document;
    }
}

// A long document (its stores are not kept) between short ones.
TEST(XMLReader_tReuse, LongDocumentBetweenShortOnes) {
    std::string longDoc = "<l xmlns:p=\"urn:p\">";
    // 20000 elements, each giving a start, a text and an end event.
    for (int i = 0; i < 20000; ++i) longDoc += "<p:i n=\"" + std::to_string(i) + "\">t</p:i>";
    longDoc += "</l>";
    EXPECT_EQ(Events(ReaderOf(U16("<s/>"))), (std::vector<std::string>{"start", "<s {}s", "</s {}s", "end"}));
    const std::vector<std::string> events = Events(ReaderOf(U16(longDoc)));
    // 2 for start and map, 3 for each element, and 4 for </l, unmap, end plus the <l start: 60006
    // in all.
    ASSERT_EQ(events.size(), 2u + 20000u * 3u + 4u);
    EXPECT_EQ(events.back(), "end");
    // The p binding of the long document must be gone for the next one.
    EXPECT_EQ(Events(ReaderOf(U16("<p:s/>"))), (std::vector<std::string>{"start", "error"}));
    EXPECT_EQ(Events(ReaderOf(U16("<s/>"))), (std::vector<std::string>{"start", "<s {}s", "</s {}s", "end"}));
}

TEST(XMLReader_tReuse, ParseAfterAFailedOne) {
    ThrowingHandler failing;
    SAXParser_t parser;
    parser.SetContentHandler(&failing);
    // The handler throws at </b>, so the parse stops with q still bound and the element still
    // open.
    EXPECT_THROW(parser.Parse(InputSource_t(ReaderOf(U16("<a xmlns:q=\"urn:q\"><b/></a>")))), HandlerFailure);
    // The next parse on this thread must not see the q binding left by the failed parse.
    EXPECT_EQ(Events(ReaderOf(U16("<q:a/>"))), (std::vector<std::string>{"start", "error"}));
    EXPECT_EQ(Events(ReaderOf(U16("<a><b/></a>"))),
              (std::vector<std::string>{"start", "<a {}a", "<b {}b", "</b {}b", "</a {}a", "end"}));
}

// Parses a document of its own at every start tag of the outer one.
class NestingHandler : public XmlTest::Recorder_t {
public:
    // Events of each inner parse, in the order of the outer start tags.
    std::vector<std::vector<std::string>> inner;
    void StartElement(const unsigned short* uri, const unsigned short* localName, const unsigned short* qName,
                      const KaPaxXml::SAX::Attributes_i& atts) override {
        Recorder_t::StartElement(uri, localName, qName, atts);
        // The inner document nests the outer element's local name as text and binds a prefix of
        // its own, so a parser state shared with the outer parse would show up in either list.
        inner.push_back(Events(ReaderOf(U16("<i:n xmlns:i=\"urn:i\">" + XmlTest::U8(localName) + "</i:n>"))));
    }
};

TEST(XMLReader_tReuse, ParseInsideAHandlerHasItsOwnParser) {
    for (int round = 0; round < 2; ++round) {
        NestingHandler handler;
        SAXParser_t parser;
        parser.SetContentHandler(&handler);
        // Three start tags in the outer document, so three inner parses run while it is still
        // open.
        parser.Parse(InputSource_t(ReaderOf(U16("<o:a xmlns:o=\"urn:o\"><o:b>t</o:b><c/></o:a>"))));
        EXPECT_EQ(handler.events, (std::vector<std::string>{"start", "map o=urn:o", "<o:a {urn:o}a", "<o:b {urn:o}b",
                                                            "text t", "</o:b {urn:o}b", "<c {}c", "</c {}c",
                                                            "</o:a {urn:o}a", "unmap o", "end"}));
        // One inner parse for each of a, b and c, in document order.
        ASSERT_EQ(handler.inner.size(), 3u);
        for (size_t i = 0; i < 3; ++i) {
            const std::string name = i == 0 ? "a" : i == 1 ? "b" : "c";
            EXPECT_EQ(handler.inner[i], (std::vector<std::string>{"start", "map i=urn:i", "<i:n {urn:i}n",
                                                                  "text " + name, "</i:n {urn:i}n", "unmap i", "end"}));
        }
    }
}

// Defaults are 256 depth levels, 256 attributes per element, 1000000 elements and 64 MiB, that is
// 67108864 bytes.
TEST(ParserOptions_t, DefaultsAndRefusedValues) {
    const ParserOptions_t o;
    EXPECT_EQ(o.GetMaxDepthLevels(), 256);
    EXPECT_EQ(o.GetMaxAttributesPerElement(), 256);
    EXPECT_EQ(o.GetMaxElementsPerDocument(), 1000000);
    EXPECT_EQ(o.GetMaxDocumentBytes(), 64LL * 1024 * 1024);
    ParserOptions_t p;
    // Zero and negative limits throw instead of being stored.
    EXPECT_THROW(p.MaxDepthLevels(0), KaPaxMsg::IllegalArgumentError_t);
    EXPECT_THROW(p.MaxAttributesPerElement(-1), KaPaxMsg::IllegalArgumentError_t);
    EXPECT_THROW(p.MaxElementsPerDocument(0), KaPaxMsg::IllegalArgumentError_t);
    EXPECT_THROW(p.MaxDocumentBytes(0), KaPaxMsg::IllegalArgumentError_t);
    // Setters return the options object, so calls chain, and they change it in place: p keeps
    // depth 3 afterwards.
    EXPECT_EQ(p.MaxDepthLevels(3).MaxElementsPerDocument(7).GetMaxElementsPerDocument(), 7);
    EXPECT_EQ(p.GetMaxDepthLevels(), 3);
}

}  // namespace
