// Documents written by the library, read by another XML reader: Debian's Python with
// xml.etree must find the same qualified names, namespaces, attributes and text, and its
// float() must read every number text the library writes to the same value.
#include <gtest/gtest.h>
#include <unistd.h>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include "KaNuvSoap/SOAPArgByteArray.h"
#include "KaNuvSoap/SOAPArgDouble.h"
#include "KaNuvSoap/SOAPArgFloat.h"
#include "KaNuvSoap/SOAPArgInt.h"
#include "KaNuvSoap/SOAPArgString.h"
#include "KaNuvSoap/SOAPArgUnicodeString.h"
#include "KaNuvSoap/SOAPElement.h"
#include "KaNuvSoap/SOAPNamespace.h"
#include "KaNuvSoap/SoapPythonSupport.h"
#include "KaNuvSoap/SoapTestSupport.h"

namespace {

using namespace KaNuvSoap;
using KaNuvSoapTest::N;
using KaNuvSoapTest::U;

using KaNuvSoapTest::Python;

// Prints, for each element in document order, its qualified name (prefixes resolved
// from the declarations in scope), namespace URI, own declarations, attributes and, for
// an element without children, its text, as JSON with every non-ASCII unit escaped.
const char* const DumpScript = R"PY(
import json, sys
import xml.etree.ElementTree as ET

def split(name):
    return name[1:].split("}", 1) if name.startswith("{") else ("", name)

out, scopes, pending, stack = [], [{}], [], []
for event, item in ET.iterparse(sys.argv[1], events=("start-ns", "start", "end")):
    if event == "start-ns":
        pending.append(item)
    elif event == "start":
        scope = dict(scopes[-1])
        for p, u in pending:
            scope[p] = u
        def qname(uri, local, element):
            if not uri:
                return local
            p = sorted(p for p, u in scope.items() if u == uri and (p or element))[0]
            return p + ":" + local if p else local
        uri, local = split(item.tag)
        attrs = sorted([qname(*split(k), False), v] for k, v in item.attrib.items())
        rec = {"qname": qname(uri, local, True), "uri": uri, "ns": sorted([p, u] for p, u in pending),
               "attrs": attrs, "depth": len(stack)}
        pending = []
        scopes.append(scope)
        stack.append((item, rec))
        out.append(rec)
    else:
        element, rec = stack.pop()
        rec["text"] = (element.text or "") if len(element) == 0 else ""
        scopes.pop()
print(json.dumps(out, sort_keys=True))
)PY";

// Reads lines "d <text> <hex of the double>" or "f <text> <hex of the float>" and says
// which texts float() does not bring back to the same value.
const char* const FloatScript = R"PY(
import math, struct, sys
bad = 0
count = 0
for line in open(sys.argv[1]):
    kind, text, bits = line.split()
    count += 1
    value = float(text)
    if kind == "d":
        want = struct.unpack("<d", bytes.fromhex(bits))[0]
        got = value
    else:
        want = struct.unpack("<f", bytes.fromhex(bits))[0]
        got = struct.unpack("<f", struct.pack("<f", value))[0]
    same = (math.isnan(want) and math.isnan(got)) or (want == got and math.copysign(1, want) == math.copysign(1, got))
    if not same:
        bad += 1
        print("mismatch", line.strip(), repr(got))
print("checked", count, "bad", bad)
)PY";

using KaNuvSoapTest::RunPython;
using KaNuvSoapTest::ScratchDir;

// Python's json.dumps of a string with ensure_ascii: each UTF-16 unit outside ' '..'~'
// escaped, so text beyond the BMP shows as its surrogate pair.
std::string Json(const unsigned short* text) {
    // Json builds the same string the dump script prints, so the two dumps can be compared as
    // plain strings.
    std::string out = "\"";
    // A null text gives "".
    for (; text != nullptr && *text != 0; ++text) {
        const unsigned u = *text;
        switch (u) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (u >= 0x20 && u <= 0x7E) {
                    out += static_cast<char>(u);
                } else {
                    char hex[8];
                    std::snprintf(hex, sizeof hex, "\\u%04x", u);
                    out += hex;
                }
        }
    }
    return out + "\"";
}

// A two-entry JSON list, the shape the script uses for attributes and declarations.
std::string Pair(const unsigned short* a, const unsigned short* b) { return "[" + Json(a) + ", " + Json(b) + "]"; }

void DumpJson(const SOAPElement& e, int depth, std::string& out) {
    // Only the opening "[" comes before the first record, so a separator is added from the second
    // record on.
    if (out.size() > 1) out += ", ";
    // Keys are written in alphabetical order (attrs, depth, ns, qname, text, uri) to match the
    // script's sort_keys.
    out += "{\"attrs\": [";
    for (int i = 0; i < e.GetAttributeCount(); ++i)
        out += (i ? ", " : "") + Pair(e.GetAttributeName(i), e.GetAttributeValue(i));
    out += "], \"depth\": " + std::to_string(depth) + ", \"ns\": [";
    for (int i = 0; i < e.GetNamespaceCount(); ++i)
        out += (i ? ", " : "") + Pair(e.GetNamespacePrefix(i), e.GetNamespaceUri(i));
    // Text is given only for an element without children, as in the script.
    const auto text = e.GetChildElementCount() == 0 ? e.GetCharacters() : KaPaxArray::UTF16CharArray_t();
    out += "], \"qname\": " + Json(e.GetQualifiedName()) + ", \"text\": " + Json(text.GetData()) +
           ", \"uri\": " + Json(e.GetNamespaceUri()) + "}";
    // Children follow their parent at depth + 1, the order in which iterparse reports start
    // events.
    for (int i = 0; i < e.GetChildElementCount(); ++i) DumpJson(*e.GetChildElement(i), depth + 1, out);
}

std::string DumpJson(const SOAPElement& e) {
    std::string out = "[";
    DumpJson(e, 0, out);
    return out + "]";
}

class SOAPElementPythonTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skips rather than fails on a machine without the interpreter.
        if (access(Python, X_OK) != 0) GTEST_SKIP() << Python << " is not installed (scripts/install-deps.sh)";
        ASSERT_FALSE(dir.path.empty());
        // Both scripts are written into each test's scratch directory before use.
        dumpScript = dir.Write("dump.py", DumpScript);
        floatScript = dir.Write("floats.py", FloatScript);
    }

    // Python's view and the library's own reading of the same bytes must agree.
    std::string CompareWithPython(const SOAPElement& tree, bool indent) {
        // Python and the library parse the same bytes.
        const std::string bytes = tree.ToCharArray(indent).ToStdString();
        const std::string python = RunPython(dumpScript, dir.Write("doc.xml", bytes));
        SOAPElement reread;
        KaNuvSoapTest::Read(reread, bytes);
        // The library's side is the reread tree, not the original, so prefixes, declarations and
        // text come from parsing on both sides.
        EXPECT_EQ(python, DumpJson(reread)) << bytes;
        return python;
    }

    ScratchDir dir;
    std::string dumpScript, floatScript;
};

TEST_F(SOAPElementPythonTest, EnvelopeWithTypedArgumentsAndDeclarationsOnSeveralLevels) {
    // The envelope declares the SOAP, schema and instance namespaces and carries the encodingStyle
    // attribute.
    SOAPElement envelope(SOAPNamespace::Prefix(), SOAPNamespace::Envelope(), SOAPNamespace::Uri());
    envelope.AddNamespace(SOAPNamespace::Prefix(), SOAPNamespace::Uri());
    envelope.AddNamespace(SOAPNamespace::XMLPrefix(), SOAPNamespace::XMLUri());
    envelope.AddNamespace(SOAPNamespace::XMLInstancePrefix(), SOAPNamespace::XMLInstanceUri());
    envelope.AddAttribute(SOAPNamespace::Prefix(), SOAPNamespace::EncodingStyleAttribute(),
                          SOAPNamespace::EncodingStyleAttributeValue(), nullptr);
    SOAPElement body(SOAPNamespace::Prefix(), SOAPNamespace::Body(), SOAPNamespace::Uri());
    envelope.AddChildElement(&body);
    SOAPElement method(U("m").GetData(), U("Add").GetData(), U("urn:calc").GetData());
    method.AddNamespace(U("m").GetData(), U("urn:calc").GetData());
    body.AddChildElement(&method);

    SOAPArgInt count(U("count").GetData(), -42);
    count.SetTypeAttribute();
    const char* text = "a<b>&\"c' \xF0\x9F\x98\x80 \xC3\xA9\n\tz";
    SOAPArgString narrow(U("s").GetData(), text);
    narrow.SetTypeAttribute();
    const auto wideText = U("\xE2\x82\xAC\xF0\x90\x80\x80<&>");
    SOAPArgUnicodeString wide(U("w").GetData(), wideText.GetData());
    SOAPArgDouble number(U("d").GetData(), 0.1);
    number.SetTypeAttribute();
    SOAPArgByteArray bytes(U("b").GetData(), KaPaxArray::CharArray_t(std::string("\0\xFF\x10", 3)));
    bytes.SetTypeAttribute();
    for (const SOAPElement* arg : std::initializer_list<const SOAPElement*>{&count, &narrow, &wide, &number, &bytes})
        method.AddChildElement(arg);

    // Declares the default namespace and "o" on a nested element, so scopes on several levels are
    // tested.
    SOAPElement nested(U("").GetData(), U("inner").GetData(), U("urn:default").GetData());
    nested.AddNamespace(U("").GetData(), U("urn:default").GetData());
    nested.AddNamespace(U("o").GetData(), U("urn:other").GetData());
    // The attribute value holds markup characters, both quotes, a newline and a tab. A parser
    // turns a literal newline or tab in an attribute into a blank, so the expected "\n\t" below
    // shows they were written escaped.
    nested.AddAttribute(U("o").GetData(), U("z").GetData(), U("<&>\"'\n\t").GetData(), nullptr);
    // A null prefix gives an unprefixed attribute.
    nested.AddAttribute(nullptr, U("a").GetData(), U("\xF0\x9F\x98\x80").GetData(), nullptr);
    SOAPElement leaf(U("o").GetData(), U("leaf").GetData(), U("urn:other").GetData());
    nested.AddChildElement(&leaf);
    method.AddChildElement(&nested);

    // Both compact and indented output must read the same.
    for (bool indent : {false, true}) {
        const std::string python = CompareWithPython(envelope, indent);
        EXPECT_NE(python.find("\"qname\": \"SOAP-ENV:Envelope\""), std::string::npos) << python;
        // count sits at depth 3, under Envelope (0), Body (1) and m:Add (2), with its xsi:type as
        // its last, sorted attribute.
        EXPECT_NE(python.find("[\"xsi:type\", \"xs:int\"]], \"depth\": 3, \"ns\": [], \"qname\": \"count\", "
                              "\"text\": \"-42\""),
                  std::string::npos)
            << python;
        EXPECT_NE(python.find("\"text\": \"a<b>&\\\"c' \\ud83d\\ude00 \\u00e9\\n\\tz\""), std::string::npos) << python;
        EXPECT_NE(python.find("\"text\": \"\\u20ac\\ud800\\udc00<&>\""), std::string::npos) << python;
        EXPECT_NE(python.find("[\"o:z\", \"<&>\\\"'\\n\\t\"]"), std::string::npos) << python;
        EXPECT_NE(python.find("\"qname\": \"o:leaf\""), std::string::npos) << python;
        // The Base64 text of the three bytes 00 FF 10.
        EXPECT_NE(python.find("\"text\": \"AP8Q\""), std::string::npos) << python;
    }
}

TEST_F(SOAPElementPythonTest, HandwrittenDocumentReadAndWrittenAgain) {
    SOAPElement e;
    // A default namespace, a prefixed attribute, CDATA, a character reference beyond the BMP and
    // an empty prefixed element.
    KaNuvSoapTest::Read(e,
                        "<r xmlns=\"urn:d\" xmlns:p=\"urn:p\" z=\"1\" p:a=\"2\"><c><![CDATA[<x>]]>&#x1F600;</c>"
                        "<p:e/></r>");
    const std::string python = CompareWithPython(e, false);
    EXPECT_NE(python.find("\"text\": \"<x>\\ud83d\\ude00\""), std::string::npos) << python;
    // Attributes are sorted by qualified name, so "p:a" comes before "z".
    EXPECT_NE(python.find("\"attrs\": [[\"p:a\", \"2\"], [\"z\", \"1\"]]"), std::string::npos) << python;
}

// Writes the bytes in memory order. The script unpacks them with "<", so its check assumes a
// little-endian host.
std::string Hex(const void* p, size_t n) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", static_cast<const unsigned char*>(p)[i]);
        s += b;
    }
    return s;
}

TEST_F(SOAPElementPythonTest, PythonReadsEveryNumberTextToTheSameValue) {
    // A fixed seed makes every run check the same values.
    std::mt19937_64 random(20261214);
    std::string lines;
    int count = 0;
    // Each line is "d <text> <hex>", the format FloatScript splits.
    auto addDouble = [&](double v) {
        lines += "d " + N(SOAPArgDouble::DoubleToUnicode(v)) + " " + Hex(&v, sizeof v) + "\n";
        ++count;
    };
    auto addFloat = [&](float v) {
        lines += "f " + N(SOAPArgFloat::FloatToUnicode(v)) + " " + Hex(&v, sizeof v) + "\n";
        ++count;
    };
    for (double v :
         {0.0, -0.0, 0.1, 2.5, 1e300, -1e-300, std::numeric_limits<double>::max(), std::numeric_limits<double>::min(),
          std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::infinity(),
          -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()})
        addDouble(v);
    // The largest float, the smallest float subnormal and negative infinity.
    for (float v : {0.1f, 3.4028235e38f, 1.4e-45f, -std::numeric_limits<float>::infinity()}) addFloat(v);
    // Random bit patterns reach NaNs with payloads, subnormals and both zeros as well as ordinary
    // values.
    for (int i = 0; i < 2000; ++i) {
        std::uint64_t bits = random();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        addDouble(d);
        // Only the low 32 bits are used for the float.
        std::uint32_t fbits = static_cast<std::uint32_t>(random());
        float f;
        std::memcpy(&f, &fbits, sizeof f);
        addFloat(f);
    }
    const std::string result = RunPython(floatScript, dir.Write("numbers.txt", lines));
    // Demands the exact summary, so one mismatch line or a wrong count fails the test.
    EXPECT_EQ(result, "checked " + std::to_string(count) + " bad 0");
}

}  // namespace
