/*
 * Tests `XmlWriter_t`: how it escapes text and attribute values, its layout with and without the
 * XML declaration and indentation, its namespace declarations, and how it flushes and closes. It
 * also checks that bad names, bad values and calls made in the wrong order throw the right error
 * type. `Written` runs a writing callback against a writer over a byte stream, closes it and
 * returns the UTF-8 bytes; most tests compare these with exact strings. The read-back part builds
 * `Node` trees and writes them with several option sets. Python's ElementTree (run from a
 * temporary script) and the SAX parser, over both UTF-8 bytes and UTF-16 text, then read the
 * output. `Expected` and `ExpectedEvents` derive from the same tree what each reader must report,
 * resolving prefixes through a `Scope` stack.
 */
#include "KaPaxXml/XmlWriter_t.h"
#include <gtest/gtest.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>
#include "KaPaxIo/CharArrayInputStream_t.h"
#include "KaPaxIo/CharArrayOutputStream_t.h"
#include "KaPaxIo/InputStreamReader_t.h"
#include "KaPaxIo/UTF16CharArrayReader_t.h"
#include "KaPaxIo/UTF16CharArrayWriter_t.h"
#include "support/StreamFakes.h"
#include "platform/KaPaxXml/XmlTestSupport.h"

namespace {

using KaPaxStr::String_t;
using KaPaxXml::XmlWriter_t;
using Options = KaPaxXml::XmlWriter_t::Options_t;

// No declaration and no indentation, so the output is exactly the markup and can be compared with
// compact strings.
const Options Flat = Options().XmlDecl(false).Indent(0);

// The UTF-8 bytes a writer over a byte stream produces.
std::string Written(const Options& options, const std::function<void(const XmlWriter_t&)>& write) {
    KaPaxIo::CharArrayOutputStream_t out;
    XmlWriter_t w(out, options);
    write(w);
    // `Close` must come before reading `out`, because small output waits in the writer's buffer
    // until then.
    w.Close();
    return out.ToCharArray().ToStdString();
}

std::string DataOf(const std::string& text) {
    // `Close` ends the open "a", so the result is "<a>" + escaped text + "</a>".
    return Written(Flat, [&](const XmlWriter_t& w) {
        w.OpenTag("a");
        w.Data(String_t(text));
    });
}

std::string AttributeOf(const std::string& value) {
    // With no content, "a" is closed as an empty tag, giving `<a v="..."/>`.
    return Written(Flat, [&](const XmlWriter_t& w) {
        w.OpenTag("a");
        w.Attribute("v", String_t(value));
    });
}

// `in` is the UTF-8 input; `data` and `attribute` are the expected escaped forms in text and in a
// double-quoted attribute value.
struct EscapeCase {
    const char* name;
    std::string in, data, attribute;
};
// Lets gtest name a failing case instead of printing its bytes.
void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class Escaping : public testing::TestWithParam<EscapeCase> {};

TEST_P(Escaping, InTextAndInAttributes) {
    EXPECT_EQ(DataOf(GetParam().in), "<a>" + GetParam().data + "</a>");
    EXPECT_EQ(AttributeOf(GetParam().in), "<a v=\"" + GetParam().attribute + "\"/>");
}

// In text only &, < and > are escaped, and CR becomes &#13; so it is not lost to line-end
// normalisation. In attributes, quote, tab, LF and CR are escaped too, because attribute
// normalisation would turn the raw characters into spaces, while '>' stays raw. Non-ASCII
// characters, including a non-BMP one and a C1 control, pass through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Table, Escaping,
    testing::Values(EscapeCase{"Plain", "abc", "abc", "abc"}, EscapeCase{"Ampersand", "a&b", "a&amp;b", "a&amp;b"},
                    EscapeCase{"LessThan", "<b>", "&lt;b&gt;", "&lt;b>"}, EscapeCase{"Quotes", "\"'", "\"'", "&quot;'"},
                    EscapeCase{"CarriageReturn", "a\rb", "a&#13;b", "a&#13;b"},
                    EscapeCase{"CrLf", "a\r\nb", "a&#13;\nb", "a&#13;&#10;b"},
                    EscapeCase{"LineFeed", "a\nb", "a\nb", "a&#10;b"}, EscapeCase{"Tab", "a\tb", "a\tb", "a&#9;b"},
                    EscapeCase{"CDataEnd", "]]>", "]]&gt;", "]]>"},
                    EscapeCase{"EntityLookalike", "&amp;", "&amp;amp;", "&amp;amp;"},
                    EscapeCase{"NonAscii", "\xC3\xA9\xE2\x82\xAC", "\xC3\xA9\xE2\x82\xAC", "\xC3\xA9\xE2\x82\xAC"},
                    EscapeCase{"NonBmp", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
                    EscapeCase{"C1Control", "\xC2\x85", "\xC2\x85", "\xC2\x85"}),
    [](const testing::TestParamInfo<EscapeCase>& i) { return std::string(i.param.name); });

TEST(XmlWriter_t, EmptyElementsAndEmptyData) {
    EXPECT_EQ(Written(Flat,
                      [](const XmlWriter_t& w) {
                          w.OpenTag("a");
                          w.OpenTag("b");
                          // Empty data adds no content, so "b" is still written as an empty tag.
                          w.Data("");
                          w.CloseTag();
                          w.OpenTag("c");
                          w.Attribute("x", "1");
                          w.CloseTag();
                      }),
              "<a><b/><c x=\"1\"/></a>");
}

// The store-and-forward dump's shape, with the default options.
void WriteDump(const XmlWriter_t& w) {
    w.OpenTag("requests");
    w.OpenTag("request");
    w.Attribute("rid", "1");
    w.Attribute("method", "POST");
    w.OpenTag("target");
    w.Attribute("id", "7");
    // Each `CloseTag` ends the innermost open element; the third one ends "request", which makes
    // "note" a child of "requests".
    w.CloseTag();
    w.OpenTag("target");
    w.CloseTag();
    w.CloseTag();
    w.OpenTag("note");
    w.Data("text stays");
    w.CloseTag();
    w.CloseTag();
}

// Two spaces per level of depth, each tag on its own line, text kept inline with its element, and
// a line feed after the root's end tag.
const char* const DumpBody =
    "<requests>\n"
    "  <request rid=\"1\" method=\"POST\">\n"
    "    <target id=\"7\"/>\n"
    "    <target/>\n"
    "  </request>\n"
    "  <note>text stays</note>\n"
    "</requests>\n";

TEST(XmlWriter_t, DefaultsWriteDeclarationAndIndentTwo) {
    EXPECT_TRUE(Options().GetXmlDecl());
    EXPECT_EQ(Options().GetIndent(), 2);
    // Over a byte stream the writer encodes UTF-8 itself, so the declaration names that encoding.
    EXPECT_EQ(Written(Options(), WriteDump), std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n") + DumpBody);
}

TEST(XmlWriter_t, OverAWriterTheDeclarationNamesNoEncoding) {
    // Over a character writer the writer does not choose the bytes, so the declaration has no
    // encoding. The inner scope ends the writer before `out` is read.
    KaPaxIo::UTF16CharArrayWriter_t out;
    {
        XmlWriter_t w(out);
        WriteDump(w);
        w.Close();
    }
    EXPECT_EQ(KaPaxStr::Utf16ToUtf8(out.GetData(), out.GetLength()),
              std::string("<?xml version=\"1.0\"?>\n") + DumpBody);
}

TEST(XmlWriter_t, IndentZeroWritesNoWhitespace) {
    const std::string flat =
        "<requests><request rid=\"1\" method=\"POST\"><target id=\"7\"/><target/></request>"
        "<note>text stays</note></requests>";
    EXPECT_EQ(Written(Flat, WriteDump), flat);
    // With the declaration but no indentation, the root follows the declaration directly, with no
    // line feed.
    EXPECT_EQ(Written(Options().Indent(0), WriteDump), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + flat);
}

TEST(XmlWriter_t, IndentationAddsNothingInsideAnElementWithText) {
    // "m" holds text, so nothing is added directly inside it. Its child "b" still indents its own
    // child "c" at depth 3 (12 spaces) and its end tag at depth 2 (8 spaces), and " u" follows
    // right after "</b>".
    EXPECT_EQ(Written(Options().XmlDecl(false).Indent(4),
                      [](const XmlWriter_t& w) {
                          w.OpenTag("a");
                          w.OpenTag("m");
                          w.Data("t ");
                          w.OpenTag("b");
                          w.OpenTag("c");
                          w.CloseTag();
                          w.CloseTag();
                          w.Data(" u");
                          w.CloseTag();
                      }),
              "<a>\n    <m>t <b>\n            <c/>\n        </b> u</m>\n</a>\n");
}

TEST(XmlWriter_t, NamespacesAndTheEmptyPrefix) {
    // Declarations and attributes appear in call order on the open start tag. Prefix "" gives
    // `xmlns=`, and ("", "") on "x" undeclares the default namespace, giving `xmlns=""`.
    EXPECT_EQ(Written(Flat,
                      [](const XmlWriter_t& w) {
                          w.OpenTag("SOAP-ENV:Envelope");
                          w.Namespace("SOAP-ENV", "http://schemas.xmlsoap.org/soap/envelope/");
                          w.Namespace("", "urn:d");
                          w.Attribute("SOAP-ENV:encodingStyle", "e&");
                          w.OpenTag("x");
                          w.Namespace("", "");
                      }),
              "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" xmlns=\"urn:d\" "
              "SOAP-ENV:encodingStyle=\"e&amp;\"><x xmlns=\"\"/></SOAP-ENV:Envelope>");
}

TEST(XmlWriter_t, CloseEndsWhatIsOpenFlushesAndLeavesTheStreamOpen) {
    // `Close` ends every open element, flushes, and leaves the target stream open. A second
    // `Close` writes nothing, and after `Close`, `OpenTag` and `Data` throw `IllegalStateError_t`.
    const KaNuvTest::RecordingOutputStream out;
    KaNuvTest::RecordingOutputStreamImpl* sink = &out.Impl();
    XmlWriter_t w(out, Flat);
    w.OpenTag("a");
    w.OpenTag("b");
    w.Data("x");
    EXPECT_EQ(sink->bytes, "") << "small output waits in the writer's buffer";
    w.Close();
    EXPECT_EQ(sink->bytes, "<a><b>x</b></a>");
    EXPECT_GE(sink->flushes, 1);
    EXPECT_EQ(sink->closes, 0);
    w.Close();
    EXPECT_THROW(w.OpenTag("c"), KaPaxMsg::IllegalStateError_t);
    EXPECT_THROW(w.Data("c"), KaPaxMsg::IllegalStateError_t);
    EXPECT_EQ(sink->bytes, "<a><b>x</b></a>");
}

TEST(XmlWriter_t, LargeOutputReachesTheTargetBeforeClose) {
    const KaNuvTest::RecordingOutputStream out;
    KaNuvTest::RecordingOutputStreamImpl* sink = &out.Impl();
    XmlWriter_t w(out, Flat);
    // Output of 100000 bytes reaches the sink before `Close`, so the writer passes large output on
    // rather than keeping it all in its buffer.
    w.OpenTag("a");
    w.Data(String_t(std::string(100000, 'x')));
    EXPECT_GE(sink->bytes.size(), 100000u);
    w.Close();
    EXPECT_EQ(sink->bytes, "<a>" + std::string(100000, 'x') + "</a>");
}

TEST(XmlWriter_t, RefusedValueLeavesNoTrace) {
    // A refused `Attribute` or `Data` writes nothing and leaves the writer usable: the next call
    // on the same element succeeds.
    EXPECT_EQ(Written(Flat,
                      [](const XmlWriter_t& w) {
                          w.OpenTag("a");
                          EXPECT_THROW(w.Attribute("x", String_t("bad\x01")), KaPaxMsg::IllegalArgumentError_t);
                          w.Attribute("x", "ok");
                          EXPECT_THROW(w.Data(String_t("bad\x02")), KaPaxMsg::IllegalArgumentError_t);
                          w.Data("fine");
                      }),
              "<a x=\"ok\">fine</a>");
}

// `stateError` selects the expected exception: `IllegalStateError_t` for a call made at the wrong
// point, `IllegalArgumentError_t` for a bad name, value, prefix or URI.
struct RefusedCase {
    const char* name;
    std::function<void(const XmlWriter_t&)> write;
    bool stateError;
};
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

// Opens the root first, so a case fails on its own call and not because no element is open.
std::function<void(const XmlWriter_t&)> InA(std::function<void(const XmlWriter_t&)> f) {
    return [f](const XmlWriter_t& w) {
        w.OpenTag("a");
        f(w);
    };
}

std::vector<RefusedCase> RefusedCases() {
    auto data = [](std::string text) { return InA([text](const XmlWriter_t& w) { w.Data(String_t(text)); }); };
    auto attr = [](std::string text) {
        return InA([text](const XmlWriter_t& w) { w.Attribute("v", String_t(text)); });
    };
    auto tag = [](std::string name) { return [name](const XmlWriter_t& w) { w.OpenTag(String_t(name)); }; };
    // Element names allow at most one colon, between non-empty parts, and no xmlns prefix. The xml
    // prefix and its fixed URI may not be bound elsewhere. A prefix may not map to an empty URI,
    // though the default one may (548). In text and in attributes, control characters other than
    // tab, LF and CR are refused, as are lone surrogates, U+FFFE, U+FFFF and malformed or overlong
    // UTF-8.
    return {
        {"NameEmpty", tag(""), false},
        {"NameStartsWithDigit", tag("1a"), false},
        {"NameWithSpace", tag("a b"), false},
        {"NameWithMarkup", tag("a><b"), false},
        {"NameLeadingColon", tag(":a"), false},
        {"NameTrailingColon", tag("a:"), false},
        {"NameTwoColons", tag("a:b:c"), false},
        {"NameXmlnsPrefix", tag("xmlns:a"), false},
        {"NameNonBreakingSpace", tag("a\xC2\xA0"), false},
        {"NameInvalidUtf8", tag("a\xFF"), false},
        {"AttributeNamedXmlns", InA([](const XmlWriter_t& w) { w.Attribute("xmlns", "u"); }), false},
        {"AttributeXmlnsPrefix", InA([](const XmlWriter_t& w) { w.Attribute("xmlns:p", "u"); }), false},
        {"AttributeBadName", InA([](const XmlWriter_t& w) { w.Attribute("-x", "u"); }), false},
        {"AttributeTwice", InA([](const XmlWriter_t& w) {
             w.Attribute("x", "1");
             w.Attribute("x", "2");
         }),
         false},
        {"NamespaceTwice", InA([](const XmlWriter_t& w) {
             w.Namespace("p", "u");
             w.Namespace("p", "v");
         }),
         false},
        {"NamespacePrefixToEmptyUri", InA([](const XmlWriter_t& w) { w.Namespace("p", ""); }), false},
        {"NamespaceXmlnsPrefix", InA([](const XmlWriter_t& w) { w.Namespace("xmlns", "u"); }), false},
        {"NamespaceXmlPrefixElsewhere", InA([](const XmlWriter_t& w) { w.Namespace("xml", "u"); }), false},
        {"NamespaceXmlUriElsewhere",
         InA([](const XmlWriter_t& w) { w.Namespace("p", "http://www.w3.org/XML/1998/namespace"); }), false},
        {"NamespaceBadPrefix", InA([](const XmlWriter_t& w) { w.Namespace("a:b", "u"); }), false},
        {"NamespaceBadUri", InA([](const XmlWriter_t& w) { w.Namespace("p", String_t("u\x01")); }), false},
        {"DataNul", data(std::string("a\0b", 3)), false},
        {"DataControl", data("a\x01"), false},
        {"DataEscape", data("\x1B[0m"), false},
        {"DataLoneHighSurrogate", data("\xED\xA0\x80"), false},
        {"DataLoneLowSurrogate", data("\xED\xB0\x80"), false},
        {"DataFFFE", data("\xEF\xBF\xBE"), false},
        {"DataFFFF", data("\xEF\xBF\xBF"), false},
        {"DataInvalidUtf8", data("\xC3"), false},
        {"DataOverlongUtf8", data("\xC0\xBC"), false},
        {"DataBeyondUnicode", data("\xF4\x90\x80\x80"), false},
        {"AttributeControl", attr("\x0B"), false},
        {"AttributeFFFF", attr("\xEF\xBF\xBF"), false},
        {"DataOutsideRoot", [](const XmlWriter_t& w) { w.Data("x"); }, true},
        {"CloseTagWithNothingOpen", [](const XmlWriter_t& w) { w.CloseTag(); }, true},
        {"AttributeAfterContent", InA([](const XmlWriter_t& w) {
             w.Data("x");
             w.Attribute("b", "1");
         }),
         true},
        {"NamespaceAfterChild", InA([](const XmlWriter_t& w) {
             w.OpenTag("b");
             w.CloseTag();
             w.Namespace("p", "u");
         }),
         true},
        {"SecondRoot",
         [](const XmlWriter_t& w) {
             w.OpenTag("a");
             w.CloseTag();
             w.OpenTag("b");
         },
         true},
    };
}

class Refused : public testing::TestWithParam<RefusedCase> {};

TEST_P(Refused, Throws) {
    KaPaxIo::CharArrayOutputStream_t out;
    // Each case gets a fresh writer, so no earlier case changes its state.
    XmlWriter_t w(out, Flat);
    if (GetParam().stateError)
        EXPECT_THROW(GetParam().write(w), KaPaxMsg::IllegalStateError_t);
    else
        EXPECT_THROW(GetParam().write(w), KaPaxMsg::IllegalArgumentError_t);
}

INSTANTIATE_TEST_SUITE_P(Table, Refused, testing::ValuesIn(RefusedCases()),
                         [](const testing::TestParamInfo<RefusedCase>& i) { return std::string(i.param.name); });

// `Indent` accepts 0 to `MaxIndentColumns` inclusive. A writer over a default-constructed
// `Writer_t` or `OutputStream_t` is refused when it is built.
TEST(XmlWriter_t, OptionsRefuseIndentOutOfRangeAndEmptyTargets) {
    EXPECT_THROW(Options().Indent(-1), KaPaxMsg::IllegalArgumentError_t);
    EXPECT_THROW(Options().Indent(XmlWriter_t::MaxIndentColumns + 1), KaPaxMsg::IllegalArgumentError_t);
    EXPECT_NO_THROW(Options().Indent(XmlWriter_t::MaxIndentColumns));
    EXPECT_THROW(XmlWriter_t{KaPaxIo::Writer_t()}, KaPaxMsg::IllegalArgumentError_t);
    EXPECT_THROW(XmlWriter_t{KaPaxIo::OutputStream_t()}, KaPaxMsg::IllegalArgumentError_t);
}

// ---- Read back: what the writer writes, Python's ElementTree and our parser read as written.

struct Node {
    std::string name;
    // Pairs of (prefix, URI) and of (qualified name, value), emitted in this order.
    std::vector<std::pair<std::string, std::string>> namespaces, attributes;
    std::string text;  // written before the children
    std::vector<Node> children;
};

// Namespaces and attributes must come before `Data` and the children, because an attribute after
// content throws `IllegalStateError_t`. `Data` is called even for empty text, which writes
// nothing.
void Write(const XmlWriter_t& w, const Node& n) {
    w.OpenTag(String_t(n.name));
    for (const auto& [p, u] : n.namespaces) w.Namespace(String_t(p), String_t(u));
    for (const auto& [q, v] : n.attributes) w.Attribute(String_t(q), String_t(v));
    w.Data(String_t(n.text));
    for (const Node& c : n.children) Write(w, c);
    w.CloseTag();
}

// Lines are compared as lowercase hex, the same form Python's `bytes.hex()` prints, so line feeds,
// CR and non-ASCII bytes cannot break a line apart. For example, "é" becomes "c3a9".
std::string Hex(const std::string& s) {
    std::string out;
    char b[3];
    for (unsigned char c : s) {
        std::snprintf(b, sizeof b, "%02x", c);
        out += b;
    }
    return out;
}

using Scope = std::vector<std::map<std::string, std::string>>;

// Produces ElementTree's "{uri}local" form. Unprefixed attributes have no namespace, and the xml
// prefix is fixed. Scopes are searched from the innermost outward, and a prefix bound to "" (the
// default undeclared) or not found gives the bare local name. For example, with scope [{"":
// "urn:d"}], "x" gives "{urn:d}x" as an element and "x" as an attribute.
std::string Resolve(const Scope& scope, const std::string& qName, bool attribute) {
    const size_t colon = qName.find(':');
    const std::string prefix = colon == std::string::npos ? "" : qName.substr(0, colon);
    const std::string local = colon == std::string::npos ? qName : qName.substr(colon + 1);
    if (prefix.empty() && attribute) return local;
    if (prefix == "xml") return "{http://www.w3.org/XML/1998/namespace}" + local;
    for (auto it = scope.rbegin(); it != scope.rend(); ++it) {
        auto f = it->find(prefix);
        if (f != it->end()) return f->second.empty() ? local : "{" + f->second + "}" + local;
    }
    return local;
}

// Whitespace that indentation may add: spaces and line feeds only.
bool IsIndentation(const std::string& s) { return s.find_first_not_of(" \n") == std::string::npos; }

// The lines the Python script prints for the tree.
void Expected(const Node& n, Scope& scope, bool indented, std::vector<std::string>& out) {
    // The node's scope is pushed before its own name is resolved, because declarations on a tag
    // apply to the tag itself.
    scope.emplace_back(n.namespaces.begin(), n.namespaces.end());
    out.push_back("E " + Hex(Resolve(scope, n.name, false)));
    std::vector<std::pair<std::string, std::string>> attrs;
    for (const auto& [q, v] : n.attributes) attrs.emplace_back(Resolve(scope, q, true), v);
    // Sorted by resolved name to match the script's `sorted(e.attrib)`.
    std::sort(attrs.begin(), attrs.end());
    for (const auto& [k, v] : attrs) out.push_back("A " + Hex(k) + " " + Hex(v));
    // Mirrors the script's `keep()`: when indented, text made only of spaces and line feeds is not
    // reported. Node text precedes the children, so any tail Python sees is indentation, which is
    // why no "L" line is expected.
    if (!n.text.empty() && !(indented && IsIndentation(n.text))) out.push_back("T " + Hex(n.text));
    for (const Node& c : n.children) Expected(c, scope, indented, out);
    out.push_back("X");
    scope.pop_back();
}

// ElementTree reports each tag as "{uri}local". The script prints E, A, T, L and X lines in hex,
// and `argv[2]` says whether indentation whitespace is ignored.
const char* const PythonDump = R"(
import sys, xml.etree.ElementTree as ET
indented = sys.argv[2] == '1'
def h(s): return s.encode('utf-8').hex()
def keep(s): return s and not (indented and s.strip(' \n') == '')
def walk(e):
    print('E ' + h(e.tag))
    for k in sorted(e.attrib): print('A ' + h(k) + ' ' + h(e.attrib[k]))
    if keep(e.text): print('T ' + h(e.text))
    for c in e:
        walk(c)
        if keep(c.tail): print('L ' + h(c.tail))
    print('X')
walk(ET.parse(sys.argv[1]).getroot())
)";

std::vector<std::string> PythonRead(const std::string& bytes, bool indented) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path();
    // The process id in the file names keeps test processes that run at the same time apart.
    const std::string stem = "kapaxxml-" + std::to_string(::getpid());
    const std::filesystem::path doc = dir / (stem + ".xml"), script = dir / (stem + ".py");
    std::ofstream(doc, std::ios::binary) << bytes;
    std::ofstream(script) << PythonDump;
    const std::string command =
        "/usr/bin/python3 " + script.string() + " " + doc.string() + " " + (indented ? "1" : "0") + " 2>&1";
    std::vector<std::string> lines;
    FILE* p = ::popen(command.c_str(), "r");
    // A single line that can never equal the expected list, so the test fails instead of passing
    // on nothing.
    if (!p) return {"popen failed"};
    char line[65536];
    while (std::fgets(line, sizeof line, p)) {
        std::string l(line);
        if (!l.empty() && l.back() == '\n') l.pop_back();
        lines.push_back(l);
    }
    ::pclose(p);
    std::filesystem::remove(doc);
    std::filesystem::remove(script);
    return lines;
}

// The events our parser reports for the tree (as XmlTest::Recorder_t writes them).
void ExpectedEvents(const Node& n, Scope& scope, std::vector<std::string>& out) {
    scope.emplace_back(n.namespaces.begin(), n.namespaces.end());
    for (const auto& [p, u] : n.namespaces) out.push_back("map " + p + "=" + u);
    auto split = [&](const std::string& q, bool attribute) {
        const std::string r = Resolve(scope, q, attribute);
        const size_t close = r.find('}');
        // Turns "{urn:1}x" into itself and a bare "x" into "{}x", the form the recorder prints for
        // no namespace.
        return r[0] == '{' ? "{" + r.substr(1, close - 1) + "}" + r.substr(close + 1) : "{}" + r;
    };
    std::string e = "<" + n.name + " " + split(n.name, false);
    for (const auto& [q, v] : n.attributes) e += " " + q + "(" + split(q, true) + ")=" + v + ":CDATA";
    out.push_back(e);
    if (!n.text.empty()) out.push_back("text " + n.text);
    for (const Node& c : n.children) ExpectedEvents(c, scope, out);
    out.push_back("</" + n.name + " " + split(n.name, false));
    for (auto it = n.namespaces.rbegin(); it != n.namespaces.rend(); ++it) out.push_back("unmap " + it->first);
    scope.pop_back();
}

// Removes text events made only of spaces and line feeds, the only whitespace indentation adds; it
// is applied to both sides of a comparison.
std::vector<std::string> DropIndentation(std::vector<std::string> events) {
    events.erase(
        std::remove_if(events.begin(), events.end(),
                       [](const std::string& e) { return e.starts_with("text ") && IsIndentation(e.substr(5)); }),
        events.end());
    return events;
}

struct TreeCase {
    const char* name;
    Node root;
};
void PrintTo(const TreeCase& c, std::ostream* os) { *os << c.name; }

std::vector<TreeCase> Trees() {
    // Mixes markup characters, quotes, tab, CR and CRLF, "]]>", non-BMP and C1 characters and an
    // entity lookalike. Each must read back as written, in text and in attribute values.
    const std::string nasty = "<&>\"' \t\r\n\r\n]]> \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 \xC2\x85 &amp; end";
    return {
        {"Single", Node{"a", {}, {}, "", {}}},
        {"Text", Node{"a", {}, {}, nasty, {}}},
        {"LeadingAndTrailingWhitespace", Node{"a", {}, {}, "  \n x \r\n ", {}}},
        {"Attributes", Node{"a", {}, {{"z", nasty}, {"b", ""}, {"m", " \t\n\r "}, {"xml:lang", "de"}}, "", {}}},
        {"SoapLike", Node{"SOAP-ENV:Envelope",
                          {{"SOAP-ENV", "http://schemas.xmlsoap.org/soap/envelope/"},
                           {"xs", "http://www.w3.org/2001/XMLSchema"},
                           {"xsi", "http://www.w3.org/2001/XMLSchema-instance"}},
                          {{"SOAP-ENV:encodingStyle", "http://schemas.xmlsoap.org/soap/encoding/"}},
                          "",
                          {Node{"SOAP-ENV:Body",
                                {},
                                {},
                                "",
                                {Node{"m:Add",
                                      {{"m", "urn:x&y"}},
                                      {},
                                      "",
                                      {Node{"p0", {}, {{"xsi:type", "xs:int"}}, "1", {}},
                                       Node{"p1", {}, {{"xsi:type", "xs:string"}}, nasty, {}}}}}}}}},
        {"DefaultAndNestedScopes",
         Node{"a",
              {{"", "urn:d"}, {"p", "urn:1"}},
              {{"p:x", "1"}, {"x", "2"}},
              "",
              {Node{"p:b", {{"p", "urn:2"}}, {{"p:x", "3"}}, "", {Node{"p:c", {}, {}, "t", {}}}},
               Node{"c", {{"", ""}}, {}, "", {Node{"d", {}, {}, "", {}}}}, Node{"p:d", {}, {}, "", {}}}}},
        {"MixedTextFirst",
         Node{"a", {}, {}, "lead ", {Node{"b", {}, {}, "", {Node{"c", {}, {}, "", {}}}}, Node{"d", {}, {}, "x", {}}}}},
        {"NonAsciiNames", Node{"\xC3\xA9l\xC3\xA9ment",
                               {{"\xC3\xB1", "urn:\xC3\xB1"}},
                               {{"\xC3\xB1:\xE6\x97\xA5", "\xE6\x97\xA5"}},
                               "",
                               {Node{"\xC3\xB1:b", {}, {}, "", {}}}}},
    };
}

class ReadBack : public testing::TestWithParam<TreeCase> {};

// Covers the defaults, `Flat`, an indentation of 3 without a declaration, and a declaration
// without indentation.
const std::vector<Options> WriterOptions = {Options(), Flat, Options().XmlDecl(false).Indent(3), Options().Indent(0)};

TEST_P(ReadBack, ByPythonElementTree) {
    for (const Options& o : WriterOptions) {
        const std::string bytes = Written(o, [](const XmlWriter_t& w) { Write(w, GetParam().root); });
        Scope scope;
        std::vector<std::string> expected;
        // Whitespace-only text is ignored only when the writer indents.
        Expected(GetParam().root, scope, o.GetIndent() > 0, expected);
        EXPECT_EQ(PythonRead(bytes, o.GetIndent() > 0), expected) << bytes;
    }
}

TEST_P(ReadBack, ByTheSaxParserFromBothTargets) {
    Scope scope;
    std::vector<std::string> events{"start"};
    ExpectedEvents(GetParam().root, scope, events);
    events.push_back("end");
    for (const Options& o : WriterOptions) {
        const std::string bytes = Written(o, [](const XmlWriter_t& w) { Write(w, GetParam().root); });
        KaPaxIo::InputStreamReader_t reader(
            KaPaxIo::CharArrayInputStream_t(bytes.data(), static_cast<int>(bytes.size())), "UTF-8");
        // Read from the UTF-8 bytes, whitespace-only text is dropped on both sides for every
        // option set.
        EXPECT_EQ(DropIndentation(XmlTest::Events(reader)), DropIndentation(events)) << bytes;

        KaPaxIo::UTF16CharArrayWriter_t text;
        {
            XmlWriter_t w(text, o);
            Write(w, GetParam().root);
            w.Close();
        }
        const std::vector<std::string> got =
            XmlTest::Events(KaPaxIo::UTF16CharArrayReader_t(text.GetData(), text.GetLength()));
        if (o.GetIndent() == 0)
            EXPECT_EQ(got, events);
        else
            EXPECT_EQ(DropIndentation(got), DropIndentation(events));
    }
}

INSTANTIATE_TEST_SUITE_P(Trees, ReadBack, testing::ValuesIn(Trees()),
                         [](const testing::TestParamInfo<TreeCase>& i) { return std::string(i.param.name); });

}  // namespace
