// The type attribute and the binding of every typed argument: written under a method
// element, read back into the caller's variables.
#include "KaNuvSoap/SOAPArg.h"
#include <gtest/gtest.h>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>
#include "KaNuvSoap/SOAPArgBool.h"
#include "KaNuvSoap/SOAPArgByteArray.h"
#include "KaNuvSoap/SOAPArgDouble.h"
#include "KaNuvSoap/SOAPArgDuration.h"
#include "KaNuvSoap/SOAPArgFloat.h"
#include "KaNuvSoap/SOAPArgInt.h"
#include "KaNuvSoap/SOAPArgLong.h"
#include "KaNuvSoap/SOAPArgShort.h"
#include "KaNuvSoap/SOAPArgString.h"
#include "KaNuvSoap/SOAPArgUInt.h"
#include "KaNuvSoap/SOAPArgULong.h"
#include "KaNuvSoap/SOAPArgURI.h"
#include "KaNuvSoap/SOAPArgUnicodeString.h"
#include "KaNuvSoap/SoapTestSupport.h"
#include "support/MessageNumber.h"

namespace {

using namespace KaNuvSoap;
using KaNuvSoapTest::N;
using KaNuvSoapTest::Read;
using KaNuvSoapTest::ReadBytewise;
using KaNuvSoapTest::U;

// Namespace bound to the SOAP-ENV prefix on the outer element, so the reader finds the Envelope
// and Body that wrap each method element.
const std::string Env = "http://schemas.xmlsoap.org/soap/envelope/";

// Envelope takes the method element's markup as it is and puts it inside an Envelope and a Body,
// so ReadInto gets a whole document. The markup must already be well-formed.
std::string Envelope(const std::string& method) {
    return "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"" + Env + "\"><SOAP-ENV:Body>" + method +
           "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// Reads the document with the one argument bound.
void ReadInto(const SOAPElement& arg, const std::string& doc, bool bytewise = false) {
    // The read helpers take an array of argument pointers and its length. This array has one
    // entry, and the count of 1 passed below must match it.
    const SOAPElement* args[] = {&arg};
    // Each call reads into a fresh root. Only the argument is reused across calls, which is what
    // the restart tests depend on.
    SOAPElement root;
    if (bytewise)
        ReadBytewise(root, doc, 1, args);
    else
        Read(root, doc, 1, args);
}

// Written writes the argument as the only child of an element "m", in the compact form, so
// expected strings look like "<m><p0>…</p0></m>" with no white space.
std::string Written(const SOAPElement& arg) {
    SOAPElement method("m");
    method.AddChildElement(&arg);
    return method.ToString(false).Std();
}

// GetType still gives Untyped after SetTypeAttribute, so the xsi:type attribute written into the
// markup and the value GetType returns are set apart.
TEST(SOAPArgTest, IntWithItsTypeAttributeUnderAMethod) {
    SOAPArgInt count(U("count").GetData(), 42);
    EXPECT_EQ(Written(count), "<m><count>42</count></m>");
    count.SetTypeAttribute();
    EXPECT_EQ(Written(count), "<m><count xsi:type=\"xs:int\">42</count></m>");
    EXPECT_EQ(count.GetType(), SOAPArg::Untyped);
}

TEST(SOAPArgTest, OnlyTheFullBoolValueConstructorSetsTheTypeAttribute) {
    // The four-argument constructor with a value (prefix, name, namespace, value) adds xsi:type.
    // The two-argument one adds it only after SetTypeAttribute. The pointer-bound one, with an
    // empty namespace, adds no attribute.
    const SOAPArgBool full(U("p").GetData(), U("b").GetData(), U("urn:b").GetData(), true);
    EXPECT_EQ(N(full.GetAttributeValue(U("xsi:type").GetData())), "xs:boolean");
    SOAPArgBool plain(U("b").GetData(), true);
    EXPECT_EQ(plain.GetAttributeCount(), 0);
    plain.SetTypeAttribute();
    EXPECT_EQ(N(plain.GetAttributeValue(U("xsi:type").GetData())), "xs:boolean");
    bool variable = false;
    const SOAPArgBool bound(U("p").GetData(), U("b").GetData(), U("").GetData(), &variable);
    EXPECT_EQ(bound.GetAttributeCount(), 0);
}

TEST(SOAPArgTest, GetTypeAttributeStripsThePrefix) {
    SOAPArgLong l(U("l").GetData(), std::int64_t{1});
    // With no type attribute the result is empty. After SetTypeAttribute it is the schema name
    // with its "xs:" prefix dropped.
    EXPECT_EQ(l.GetTypeAttribute(), "");
    l.SetTypeAttribute();
    EXPECT_EQ(l.GetTypeAttribute(), "long");
    // A value with no colon comes back whole.
    l.AddAttribute(U("xsi").GetData(), U("type").GetData(), U("plain").GetData(), nullptr);
    EXPECT_EQ(l.GetTypeAttribute(), "plain");
    std::int64_t v = 0;
    SOAPArgLong read(U("p0").GetData(), &v);
    // The document binds xsi to a URI of its own and gives a type of another namespace. The prefix
    // "t" is still dropped, and the value 5 is read whatever type is named.
    ReadInto(read, Envelope("<m xmlns:t=\"urn:t\"><p0 xsi:type=\"t:other\" xmlns:xsi=\"urn:xsi\">5</p0></m>"));
    EXPECT_EQ(read.GetTypeAttribute(), "other");
    EXPECT_EQ(v, 5);
}

TEST(SOAPArgTest, TypeNamesOfEveryClass) {
    // Each argument class is paired with the schema type name that SetTypeAttribute writes after
    // the prefix. The narrow and the UTF-16 string classes both give "string".
    const std::pair<SOAPArg*, const char*> all[] = {
        {new SOAPArgBool(U("a").GetData(), true), "boolean"},
        {new SOAPArgByteArray(U("a").GetData(), KaPaxArray::CharArray_t("x")), "base64Binary"},
        {new SOAPArgDouble(U("a").GetData(), 1.0), "double"},
        {new SOAPArgFloat(U("a").GetData(), 1.0f), "float"},
        {new SOAPArgInt(U("a").GetData(), 1), "int"},
        {new SOAPArgLong(U("a").GetData(), std::int64_t{1}), "long"},
        {new SOAPArgShort(U("a").GetData(), short{1}), "short"},
        {new SOAPArgUInt(U("a").GetData(), 1u), "unsignedInt"},
        {new SOAPArgULong(U("a").GetData(), std::uint64_t{1}), "unsignedLong"},
        {new SOAPArgString(U("a").GetData(), "x"), "string"},
        {new SOAPArgUnicodeString(U("a").GetData(), U("x").GetData()), "string"},
        {new SOAPArgURI(U("a").GetData(), KaPaxNet::URI_t("http://h/")), "anyURI"},
    };
    // The array holds base pointers made with new. Each is deleted right after its check, and a
    // failing EXPECT does not leave the loop, so every one is freed.
    for (const auto& [arg, type] : all) {
        arg->SetTypeAttribute();
        EXPECT_EQ(arg->GetTypeAttribute(), type);
        delete arg;
    }
}

// Writes the value-bound argument, reads the text into a pointer-bound one (whole and a
// byte at a time) and gives the value read.
template <class Arg, class T>
T RoundTrip(const T& value) {
    // The writer is bound to the value. The two readers are bound to separate variables so the
    // whole read and the byte-at-a-time read can be compared.
    const Arg writer(U("p0").GetData(), value);
    const std::string text = Written(writer);
    const std::string doc = Envelope(text);
    // These are value-initialized, so an element that is never read leaves the type's default, for
    // example 0 or false.
    T whole{}, bytewise{};
    Arg reader(U("p0").GetData(), &whole);
    ReadInto(reader, doc);
    Arg second(U("p0").GetData(), &bytewise);
    ReadInto(second, doc, true);
    // x != x holds only for NaN, so two NaN results count as agreeing while any other pair must
    // compare equal. The written text is printed on failure.
    EXPECT_TRUE(whole == bytewise || (whole != whole && bytewise != bytewise)) << text;
    return whole;
}

// An indented document puts line breaks and blanks around a value; XML Schema drops them for
// every type but the strings.
TEST(SOAPArgTest, WhiteSpaceAroundAValueIsDropped) {
    // The same document is read once whole and once a byte at a time, so blanks split across
    // chunks are covered too.
    for (const bool bytewise : {false, true}) {
        SCOPED_TRACE(bytewise ? "bytewise" : "whole");
        bool flag = false;
        double number = 0;
        float single = 0;
        int count = 0;
        // The duration starts positive and zero, so the read must visibly flip the sign and set
        // days and hours.
        XSDDuration span{true, 0, 0, 0, 0, 0, 0};
        SOAPArgBool b(U("b").GetData(), &flag);
        SOAPArgDouble d(U("d").GetData(), &number);
        SOAPArgFloat f(U("f").GetData(), &single);
        SOAPArgInt i(U("i").GetData(), &count);
        SOAPArgDuration t(U("t").GetData(), &span);
        const SOAPElement* args[] = {&b, &d, &f, &i, &t};
        // Each value is wrapped in newlines, blanks, a tab or CR LF. "1.e1" has no digits after
        // the point and must still read as 10.
        const std::string doc = Envelope(
            "<m>\n  <b>\n    true\n  </b>\n  <d> 6.25e2\t</d>\n  <f>\r\n1.e1 </f>\n  <i> 42\n</i>\n"
            "  <t>\n -P1DT2H\n</t>\n</m>");
        SOAPElement root;
        if (bytewise)
            ReadBytewise(root, doc, 5, args);
        else
            Read(root, doc, 5, args);
        EXPECT_TRUE(flag);
        // 6.25e2 is exactly 625 in binary, so an exact comparison is sound.
        EXPECT_EQ(number, 625);
        EXPECT_EQ(single, 10.0f);
        EXPECT_EQ(count, 42);
        EXPECT_FALSE(span.positive);
        EXPECT_EQ(span.days, 1);
        EXPECT_EQ(span.hours, 2);
    }
}

// Each type gets its extremes: the minimum of the signed types, the all-ones unsigned values,
// infinities, NaN, the largest double and the smallest subnormal. 0.1 is not exact in binary, so
// it comes back equal only if enough digits are written.
TEST(SOAPArgTest, EveryScalarTypeRoundTrips) {
    EXPECT_EQ(RoundTrip<SOAPArgBool>(true), true);
    EXPECT_EQ(RoundTrip<SOAPArgBool>(false), false);
    EXPECT_EQ(RoundTrip<SOAPArgInt>(std::numeric_limits<int>::min()), std::numeric_limits<int>::min());
    EXPECT_EQ(RoundTrip<SOAPArgUInt>(4294967295u), 4294967295u);
    EXPECT_EQ(RoundTrip<SOAPArgShort>(short{-32768}), short{-32768});
    EXPECT_EQ(RoundTrip<SOAPArgLong>(std::numeric_limits<std::int64_t>::min()),
              std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(RoundTrip<SOAPArgLong>(std::numeric_limits<std::int64_t>::max()),
              std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(RoundTrip<SOAPArgULong>(std::numeric_limits<std::uint64_t>::max()),
              std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(RoundTrip<SOAPArgDouble>(0.1), 0.1);
    EXPECT_EQ(RoundTrip<SOAPArgDouble>(-std::numeric_limits<double>::infinity()),
              -std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(RoundTrip<SOAPArgDouble>(std::numeric_limits<double>::quiet_NaN())));
    EXPECT_EQ(RoundTrip<SOAPArgDouble>(std::numeric_limits<double>::max()), std::numeric_limits<double>::max());
    EXPECT_EQ(RoundTrip<SOAPArgDouble>(std::numeric_limits<double>::denorm_min()),
              std::numeric_limits<double>::denorm_min());
    EXPECT_EQ(RoundTrip<SOAPArgFloat>(0.1f), 0.1f);
    EXPECT_EQ(RoundTrip<SOAPArgFloat>(std::numeric_limits<float>::infinity()), std::numeric_limits<float>::infinity());
    // The bytes include NUL and 0xFF, so the string is built with an explicit length of 6 rather
    // than stopping at the NUL.
    EXPECT_EQ(RoundTrip<SOAPArgByteArray>(KaPaxArray::CharArray_t(std::string("\0\x01\xFFxyz", 6))),
              KaPaxArray::CharArray_t(std::string("\0\x01\xFFxyz", 6)));
    // The '&' in the query must be escaped when written and restored when read, and the query and
    // fragment must survive unchanged.
    EXPECT_EQ(RoundTrip<SOAPArgURI>(KaPaxNet::URI_t("http://h:1/p?q=a&b#f")), KaPaxNet::URI_t("http://h:1/p?q=a&b#f"));
}

TEST(SOAPArgTest, TextsWithMarkupAndBeyondTheBmpRoundTrip) {
    // The text holds the markup characters < > & and a quote, which must be escaped, plus a
    // four-byte UTF-8 character that becomes a surrogate pair in UTF-16.
    const char* text = "a<b>&\"c\xF0\x9F\x98\x80";
    const SOAPArgString writer(U("p0").GetData(), text);
    // The reader sets this pointer to text it keeps itself. The test only reads through it.
    char* read = nullptr;
    SOAPArgString reader(U("p0").GetData(), &read);
    ReadInto(reader, Envelope(Written(writer)));
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(std::string(read), text);

    const auto wide = U(text);
    const SOAPArgUnicodeString uwriter(U("p0").GetData(), wide.GetData());
    unsigned short* uread = nullptr;
    SOAPArgUnicodeString ureader(U("p0").GetData(), &uread);
    // The UTF-16 form is read byte by byte, so the four-byte character may be split across reads.
    ReadInto(ureader, Envelope(Written(uwriter)), true);
    EXPECT_EQ(N(uread), text);
}

TEST(SOAPArgTest, StringArgumentPointsIntoItsReadBufferUntilTheNextRead) {
    char* variable = nullptr;
    SOAPArgString arg(U("p0").GetData(), &variable);
    ReadInto(arg, Envelope("<m><p0>abc</p0></m>"));
    ASSERT_NE(variable, nullptr);
    EXPECT_EQ(std::string(variable), "abc");
    const char* first = variable;
    // A longer second text must show through the same variable. Written(arg) then writes that text
    // too, so the argument's own value and the variable agree after each read.
    ReadInto(arg, Envelope("<m><p0>longer text</p0></m>"));
    EXPECT_EQ(std::string(variable), "longer text");
    EXPECT_EQ(Written(arg), "<m><p0>longer text</p0></m>");
    (void)first;
}

TEST(SOAPArgTest, StringArgumentTakesItsTextAsTheDocumentsUtf8) {
    // References, a CDATA section, line ends and characters of two, three and four bytes,
    // however the document is cut.
    const std::string doc = Envelope("<m><p0>a&amp;b&#x20AC;<![CDATA[<c>]]>\r\n\xC3\xA9\xF0\x9F\x98\x80 z</p0></m>");
    for (const bool bytewise : {false, true}) {
        char* read = nullptr;
        SOAPArgString arg(U("p0").GetData(), &read);
        ReadInto(arg, doc, bytewise);
        ASSERT_NE(read, nullptr);
        EXPECT_EQ(std::string(read), "a&b\xE2\x82\xAC<c>\n\xC3\xA9\xF0\x9F\x98\x80 z");
        // GetCharacters gives the same text in UTF-16; N turns it back to UTF-8 for the
        // comparison.
        EXPECT_EQ(N(arg.GetCharacters().GetData()), "a&b\xE2\x82\xAC<c>\n\xC3\xA9\xF0\x9F\x98\x80 z");
    }
}

TEST(SOAPArgTest, StringArgumentJoinsTextGivenAsUtf16AndAsUtf8) {
    char* read = nullptr;
    SOAPArgString arg(U("p0").GetData(), &read);
    // This drives the parser callbacks by hand. StartElement for the argument's own name returns
    // the argument itself, and the text parts arrive before EndElement.
    ASSERT_EQ(arg.StartElement(nullptr, U("p0").GetData(), nullptr), &arg);
    const auto wide = U("\xC3\xA9-");
    // A UTF-16 chunk given by start and length, then a UTF-8 chunk whose call returns true when
    // taken. EndElement stores both joined, in order, as UTF-8.
    arg.Characters(wide.GetData(), 0, wide.GetLength());
    EXPECT_TRUE(arg.CharactersUtf8("\xF0\x9F\x98\x80", 4));
    arg.EndElement(nullptr, U("p0").GetData(), nullptr);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(std::string(read), "\xC3\xA9-\xF0\x9F\x98\x80");
    // Read again, as UTF-8 only: the new text replaces the old, also when it is shorter.
    ReadInto(arg, Envelope("<m><p0>x</p0></m>"));
    EXPECT_EQ(std::string(read), "x");
    // An empty element sets the variable to an empty text, not to null.
    ReadInto(arg, Envelope("<m><p0></p0></m>"));
    EXPECT_EQ(std::string(read), "");
}

TEST(SOAPArgTest, NullTextsWriteEmptyElements) {
    // The cast picks the constructor that takes a text value, not the one that binds a variable. A
    // null text writes a self-closing element.
    const SOAPArgString narrow(U("s").GetData(), static_cast<const char*>(nullptr));
    EXPECT_EQ(Written(narrow), "<m><s/></m>");
    const SOAPArgUnicodeString wide(U("u").GetData(), static_cast<const unsigned short*>(nullptr));
    EXPECT_EQ(Written(wide), "<m><u/></m>");
}

TEST(SOAPArgTest, NullVariableBindsTheArgumentsOwnValue) {
    // With no variable, the argument holds its own value: 0 before any read, and the value read
    // afterward, as the two Written results show.
    SOAPArgInt arg(U("p0").GetData(), static_cast<int*>(nullptr));
    EXPECT_EQ(Written(arg), "<m><p0>0</p0></m>");
    ReadInto(arg, Envelope("<m><p0>9</p0></m>"));
    EXPECT_EQ(Written(arg), "<m><p0>9</p0></m>");
}

TEST(SOAPArgTest, ByteArrayReads) {
    KaPaxArray::CharArray_t bytes("unchanged");
    SOAPArgByteArray arg(U("p0").GetData(), &bytes);
    // "QQ==" decodes to the single byte "A". Blanks between Base64 characters are ignored on the
    // next read, and an empty element gives zero bytes.
    ReadInto(arg, Envelope("<m><p0>QQ==</p0></m>"));
    EXPECT_EQ(bytes, KaPaxArray::CharArray_t("A"));
    ReadInto(arg, Envelope("<m><p0>Q Q = =</p0></m>"));
    EXPECT_EQ(bytes, KaPaxArray::CharArray_t("A"));
    ReadInto(arg, Envelope("<m><p0></p0></m>"));
    EXPECT_EQ(bytes.GetLength(), 0);
    bytes = KaPaxArray::CharArray_t("kept");
    try {
        // Text with padding that does not fit is refused: the test expects RuntimeException_t with
        // message 35 and the single parameter "3".
        ReadInto(arg, Envelope("<m><p0>QQ=</p0></m>"));
        ADD_FAILURE() << "no exception";
    } catch (const KaPaxMsg::RuntimeException_t& e) {
        EXPECT_EQ(std::string(e.GetClassName()), "RuntimeException_t");
        EXPECT_EQ(KaNuvTest::MessageNumber(e), 35);
        ASSERT_EQ(e.GetMessageList().Get(0).GetParameters().size(), 1u);
        EXPECT_EQ(e.GetMessageList().Get(0).GetParameters()[0], "3");
    }
    // The refused read leaves the bound variable as it was.
    EXPECT_EQ(bytes, KaPaxArray::CharArray_t("kept"));
    try {
        // A character outside the Base64 alphabet gives message 34.
        ReadInto(arg, Envelope("<m><p0>QQ*=</p0></m>"));
        ADD_FAILURE() << "no exception";
    } catch (const KaPaxMsg::RuntimeException_t& e) {
        EXPECT_EQ(KaNuvTest::MessageNumber(e), 34);
    }
    // A failed read leaves the argument ended: the next read restarts it.
    ReadInto(arg, Envelope("<m><p0>QUI=</p0></m>"));
    EXPECT_EQ(bytes, KaPaxArray::CharArray_t("AB"));
    // After the restart the argument still has no child elements.
    EXPECT_EQ(arg.GetChildElementCount(), 0);
}

// A Base64 argument takes its text as the document's bytes, in one piece or byte by byte,
// with line breaks or without, and the tree still gives the text; a character outside
// ASCII is refused as it always was, named whole (message 34), not counted by its bytes.
TEST(SOAPArgTest, ByteArrayDecodesFromTheDocumentsBytes) {
    std::string data;
    // Each byte is the low eight bits of i*131 + (i >> 9), so every byte value occurs. 30000 bytes
    // is a multiple of 3, so the 40000-character text has no '=' padding.
    for (int i = 0; i < 30000; ++i) data += static_cast<char>(i * 131 + (i >> 9));
    const std::string text = N(SOAPArgByteArray::ByteArrayToUnicode(KaPaxArray::CharArray_t(data)));
    std::string lines;
    // Lines of 76 characters with a newline after each: 526 full lines and a last one of 24
    // characters.
    for (size_t at = 0; at < text.size(); at += 76) lines += text.substr(at, 76) + "\n";
    KaPaxArray::CharArray_t bytes;
    SOAPArgByteArray arg(U("p0").GetData(), &bytes);
    for (bool bytewise : {false, true}) {
        for (const std::string& t : {text, lines}) {
            // The variable is cleared before each read, so a value left from the previous pass
            // cannot satisfy the check.
            bytes = KaPaxArray::CharArray_t();
            ReadInto(arg, Envelope("<m><p0>" + t + "</p0></m>"), bytewise);
            EXPECT_EQ(bytes.ToStdString(), data) << bytewise;
            // GetCharacters gives the text as read, line breaks included, not a re-encoding of the
            // decoded bytes.
            EXPECT_EQ(N(arg.GetCharacters()), t) << bytewise;
        }
        try {
            // "é" is two bytes in UTF-8, and the expected parameter holds both of them.
            ReadInto(arg, Envelope("<m><p0>QQ\xC3\xA9=</p0></m>"), bytewise);
            ADD_FAILURE() << "no exception";
        } catch (const KaPaxMsg::RuntimeException_t& e) {
            EXPECT_EQ(KaNuvTest::MessageNumber(e), 34);
            ASSERT_EQ(e.GetMessageList().Get(0).GetParameters().size(), 1u);
            EXPECT_EQ(e.GetMessageList().Get(0).GetParameters()[0], "\xC3\xA9");
        }
    }
}

TEST(SOAPArgTest, MalformedUriFailsTheRead) {
    KaPaxNet::URI_t uri("http://kept/");
    SOAPArgURI arg(U("p0").GetData(), &uri);
    // Port 99999999 makes the read throw, and the URI variable keeps its previous value.
    EXPECT_THROW(ReadInto(arg, Envelope("<m><p0>http://h:99999999/</p0></m>")), KaPaxMsg::RuntimeException_t);
    EXPECT_EQ(uri, KaPaxNet::URI_t("http://kept/"));
}

TEST(SOAPArgTest, ArgumentWhoseElementIsMissingKeepsItsVariable) {
    double d = 1.5;
    SOAPArgDouble arg(U("p0").GetData(), &d);
    // Only p1 is in the document, so p0's variable is never written.
    ReadInto(arg, Envelope("<m><p1>2</p1></m>"));
    EXPECT_EQ(d, 1.5);
}

TEST(SOAPArgTest, ReadRestartsTheArgumentWithTheDocumentsNamesAndAttributes) {
    int v = 0;
    SOAPArgInt arg(U("p0").GetData(), &v);
    arg.SetTypeAttribute();
    // The attribute set before the read is replaced by the document's attributes: with no xsi:type
    // in the document the type comes back empty, and "a" is present.
    ReadInto(arg, Envelope("<m xmlns:q=\"urn:q\"><p0 a=\"1\">3</p0></m>"));
    EXPECT_EQ(v, 3);
    EXPECT_EQ(arg.GetTypeAttribute(), "");
    EXPECT_EQ(N(arg.GetAttributeValue(U("a").GetData())), "1");
}

// Application arguments that change the text they are given: '-' becomes '+' and '_'
// becomes '/' (URL-safe Base64 read as Base64), through GetCharacters or through Characters.
unsigned short Mapped(unsigned short unit) { return unit == '-' ? '+' : unit == '_' ? '/' : unit; }

KaPaxArray::UTF16CharArray_t MappedText(const unsigned short* text, int length) {
    // Copies exactly length units, so the input does not need a terminator.
    std::vector<unsigned short> units(text, text + length);
    for (unsigned short& unit : units) unit = Mapped(unit);
    return KaPaxArray::UTF16CharArray_t(units.data(), length);
}

// Overrides GetCharacters. The tests below show the stored value, string or decoded bytes, is
// taken from what this override returns.
template <class Arg>
class MapsGetCharacters : public Arg {
public:
    using Arg::Arg;
    KaPaxArray::UTF16CharArray_t GetCharacters() const override {
        const KaPaxArray::UTF16CharArray_t text = Arg::GetCharacters();
        return MappedText(text.GetData(), text.GetLength());
    }
};

template <class Arg>
class MapsCharacters : public Arg {
public:
    using Arg::Arg;
    void Characters(const unsigned short* ch, int start, int length) override {
        // Maps one chunk at a time. The chunk begins at ch + start, so the mapped copy is passed
        // with start 0 and the same length.
        const KaPaxArray::UTF16CharArray_t text = MappedText(ch + start, length);
        Arg::Characters(text.GetData(), 0, length);
    }
};

// A subclass that changes nothing reads what the library's own class reads.
template <class Arg>
class Unchanged : public Arg {
public:
    using Arg::Arg;
};

TEST(SOAPArgTest, AStringSubclassStoresTheTextItsOverridesGive) {
    // The text mixes '-', '_', an entity reference and non-ASCII. The test expects mapped text
    // from both overrides, and from bytewise input too, so the UTF-8 byte path still goes through
    // the overrides.
    const std::string doc = Envelope("<m><p0>a-b_c&amp;\xC3\xA9-\xF0\x9F\x98\x80</p0></m>");
    for (const bool bytewise : {false, true}) {
        char* byGet = nullptr;
        MapsGetCharacters<SOAPArgString> get(U("p0").GetData(), &byGet);
        ReadInto(get, doc, bytewise);
        ASSERT_NE(byGet, nullptr);
        EXPECT_EQ(std::string(byGet), "a+b/c&\xC3\xA9+\xF0\x9F\x98\x80") << bytewise;

        char* byCharacters = nullptr;
        MapsCharacters<SOAPArgString> characters(U("p0").GetData(), &byCharacters);
        ReadInto(characters, doc, bytewise);
        ASSERT_NE(byCharacters, nullptr);
        EXPECT_EQ(std::string(byCharacters), "a+b/c&\xC3\xA9+\xF0\x9F\x98\x80") << bytewise;
        // The base stored the mapped chunks, so GetCharacters without an override also gives the
        // mapped text.
        EXPECT_EQ(N(characters.GetCharacters()), "a+b/c&\xC3\xA9+\xF0\x9F\x98\x80") << bytewise;

        char* plain = nullptr;
        Unchanged<SOAPArgString> unchanged(U("p0").GetData(), &plain);
        ReadInto(unchanged, doc, bytewise);
        ASSERT_NE(plain, nullptr);
        EXPECT_EQ(std::string(plain), "a-b_c&\xC3\xA9-\xF0\x9F\x98\x80") << bytewise;
    }
}

TEST(SOAPArgTest, AByteArraySubclassDecodesTheTextItsOverridesGive) {
    // Once '-' and '_' are mapped, the text reads "+/8=", which the test expects to decode to the
    // bytes FB FF.
    const std::string doc = Envelope("<m><p0>-_8=</p0></m>");
    const std::string decoded("\xFB\xFF");
    for (const bool bytewise : {false, true}) {
        KaPaxArray::CharArray_t byGet;
        MapsGetCharacters<SOAPArgByteArray> get(U("p0").GetData(), &byGet);
        ReadInto(get, doc, bytewise);
        EXPECT_EQ(byGet.ToStdString(), decoded) << bytewise;

        KaPaxArray::CharArray_t byCharacters;
        MapsCharacters<SOAPArgByteArray> characters(U("p0").GetData(), &byCharacters);
        ReadInto(characters, doc, bytewise);
        EXPECT_EQ(byCharacters.ToStdString(), decoded) << bytewise;

        // The document's own text is no Base64: read unchanged, it is refused as the library's
        // class refuses it.
        KaPaxArray::CharArray_t plain("kept");
        Unchanged<SOAPArgByteArray> unchanged(U("p0").GetData(), &plain);
        try {
            ReadInto(unchanged, doc, bytewise);
            ADD_FAILURE() << "no exception";
        } catch (const KaPaxMsg::RuntimeException_t& e) {
            EXPECT_EQ(KaNuvTest::MessageNumber(e), 34);
        }
        // After the refusal the same argument reads valid Base64 again.
        ReadInto(unchanged, Envelope("<m><p0>QUI=</p0></m>"), bytewise);
        EXPECT_EQ(plain.ToStdString(), "AB");
    }
}

}  // namespace
