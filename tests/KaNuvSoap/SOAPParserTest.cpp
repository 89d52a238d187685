// The parser through its one user, SOAPElement::ReadFrom: trees of handwritten documents,
// argument binding, refusals; every document also read one byte at a time.
#include <unistd.h>
#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include "KaNuvSoap/SOAPArgInt.h"
#include "KaNuvSoap/SOAPArgString.h"
#include "KaNuvSoap/SOAPArgUnicodeString.h"
#include "KaNuvSoap/SOAPElement.h"
#include "KaNuvSoap/SOAPParser.h"
#include "KaNuvSoap/SoapParseException.h"
#include "KaNuvSoap/SoapTestSupport.h"
#include "KaPaxIo/UTF16CharArrayReader_t.h"
#include "support/CpuTime.h"
#include "support/MessageNumber.h"

namespace {

using KaNuvSoap::SOAPArgInt;
using KaNuvSoap::SOAPElement;
using KaNuvSoap::SOAPParser;
using KaNuvSoapTest::Dump;
using KaNuvSoapTest::N;
using KaNuvSoapTest::Read;
using KaNuvSoapTest::ReadBytewise;
using KaNuvSoapTest::U;

// Namespace bound to the SOAP-ENV prefix by Envelope; the tests below show arguments bind only
// when the body sits in elements of this namespace.
const std::string Env = "http://schemas.xmlsoap.org/soap/envelope/";

// Wraps `body` in SOAP-ENV Envelope and Body elements, declaring the prefix on the Envelope, so
// the first element of `body` becomes the method element: for Envelope("<m><p0>1</p0></m>") that
// element is e.GetChildElement(0)->GetChildElement(0).
std::string Envelope(const std::string& body) {
    return "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"" + Env + "\"><SOAP-ENV:Body>" + body +
           "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// Reads `doc` whole and a byte at a time into fresh trees with fresh arguments made by
// `bind`; both must give the same tree.
template <class Bind>
std::string ReadBothWays(const std::string& doc, Bind bind) {
    // The arguments outlive the trees that link them.
    auto wholeArgs = bind();
    // A second, separate set for the bytewise read, so it cannot find the first read's arguments
    // already filled or already linked into a tree.
    auto args = bind();
    SOAPElement whole;
    Read(whole, doc, wholeArgs->count, wholeArgs->list);
    // Taken before the bytewise read runs, so the comparison below checks two independent
    // readings.
    const std::string wholeBound = wholeArgs->Values();
    SOAPElement bytewise;
    ReadBytewise(bytewise, doc, args->count, args->list);
    // Any difference in where a byte boundary falls, such as inside a multibyte character or an
    // entity, shows up as a different dump.
    EXPECT_EQ(Dump(bytewise), Dump(whole)) << doc;
    EXPECT_EQ(args->Values(), wholeBound) << doc;
    // Gives "dump=values"; with NoArgs the values are empty, so the string ends in a lone "=".
    return Dump(whole) + "=" + wholeBound;
}

// The smallest shape ReadBothWays needs from `bind`: a count, a list and Values(); a zero count
// with a null list binds nothing.
struct NoArgs {
    int count = 0;
    const SOAPElement** list = nullptr;
    std::string Values() const { return ""; }
};

// Drops the trailing "=" that the empty NoArgs values leave, e.g. "{r||ns:|at:|ch:''|}=" becomes
// "{r||ns:|at:|ch:''|}".
std::string ReadBothWays(const std::string& doc) {
    const std::string both = ReadBothWays(doc, [] { return std::make_unique<NoArgs>(); });
    return both.substr(0, both.size() - 1);
}

TEST(SOAPParserTest, MethodElementExample) {
    SOAPElement e;
    Read(e, "<m:Add xmlns:m=\"urn:x\"><a>1</a></m:Add>");
    EXPECT_EQ(N(e.GetPrefix()), "m");
    EXPECT_EQ(N(e.GetName()), "Add");
    EXPECT_EQ(N(e.GetNamespaceUri()), "urn:x");
    ASSERT_EQ(e.GetNamespaceCount(), 1);
    EXPECT_EQ(N(e.GetNamespacePrefix(0)), "m");
    EXPECT_EQ(N(e.GetNamespaceUri(0)), "urn:x");
    ASSERT_EQ(e.GetChildElementCount(), 1);
    EXPECT_EQ(N(e.GetChildElement(0)->GetName()), "a");
    EXPECT_EQ(N(e.GetChildElement(0)->GetCharacters()), "1");
    // Dump fields, as the expected strings show: qualified name, namespace URI, declarations made
    // on the element, attributes, characters, then child dumps; child a has no URI because no
    // default namespace is in scope.
    EXPECT_EQ(ReadBothWays("<m:Add xmlns:m=\"urn:x\"><a>1</a></m:Add>"),
              "{m:Add|urn:x|ns:m=urn:x,|at:|ch:''|{a||ns:|at:|ch:'1'|}}");
}

TEST(SOAPParserTest, DeclarationsOfOneTagAreAddedInPrefixOrder) {
    // Written as z, default, b, they come back sorted by prefix, with the empty default prefix
    // first.
    EXPECT_EQ(ReadBothWays("<r xmlns:z=\"uz\" xmlns=\"ud\" xmlns:b=\"ub\"/>"), "{r|ud|ns:=ud,b=ub,z=uz,|at:|ch:''|}");
}

TEST(SOAPParserTest, HandwrittenDocuments) {
    // The child takes the inherited default namespace as its URI, but the declaration is listed
    // only on the element that made it.
    EXPECT_EQ(ReadBothWays("<r xmlns=\"urn:d\"><c>x</c></r>"),
              "{r|urn:d|ns:=urn:d,|at:|ch:''|{c|urn:d|ns:|at:|ch:'x'|}}");
    // A prefixed attribute is shown with its qualified name and the type CDATA; declarations
    // appear on p:r only, not on q:c.
    EXPECT_EQ(ReadBothWays("<p:r xmlns:p=\"urn:p\" xmlns:q=\"urn:q\"><q:c p:a=\"1\"/></p:r>"),
              "{p:r|urn:p|ns:p=urn:p,q=urn:q,|at:|ch:''|{q:c|urn:q|ns:|at:p:a=1(CDATA),|ch:''|}}");
    // Attributes come back sorted by name, whatever order the tag gives them.
    EXPECT_EQ(ReadBothWays("<r z=\"3\" a=\"1\" m=\"2\"/>"), "{r||ns:|at:a=1(CDATA),m=2(CDATA),z=3(CDATA),|ch:''|}");
    // The section's markup characters stay literal text and are not parsed.
    EXPECT_EQ(ReadBothWays("<r><![CDATA[<a> & b]]></r>"), "{r||ns:|at:|ch:'<a> & b'|}");
    // Decimal and hex character references and the five predefined entities are decoded; &#x1F600;
    // lies above U+FFFF and comes out as four UTF-8 bytes.
    EXPECT_EQ(ReadBothWays("<r>&#x41;&#66;&lt;&amp;&gt;&quot;&apos;&#x1F600;</r>"),
              "{r||ns:|at:|ch:'AB<&>\"'\xF0\x9F\x98\x80'|}");
    // The XML declaration and the newlines outside the root leave no trace; text on both sides of
    // the child c joins into the parent's 'tu'.
    EXPECT_EQ(ReadBothWays("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r>t<c/>u</r>\n"),
              "{r||ns:|at:|ch:'tu'|{c||ns:|at:|ch:''|}}");
}

// Both variables start at -1, so an argument that never binds is visible; the list points at the
// argument objects themselves, which a read links into the tree.
struct TwoInts {
    int p0 = -1, p1 = -1;
    SOAPArgInt a0{U("p0").GetData(), &p0};
    SOAPArgInt a1{U("p1").GetData(), &p1};
    const SOAPElement* array[2] = {&a0, &a1};
    int count = 2;
    const SOAPElement** list = array;
    std::string Values() const { return std::to_string(p0) + "," + std::to_string(p1); }
};

TEST(SOAPParserTest, ArgumentsBindUnderTheMethodElement) {
    TwoInts args;
    SOAPElement e;
    // The Envelope, Body and method element wrap p0 and p1, the only layout under which arguments
    // bind.
    Read(e, Envelope("<m:Add xmlns:m=\"urn:x\"><p0>3</p0><p1>4</p1><other>5</other></m:Add>"), args.count, args.list);
    EXPECT_EQ(args.p0, 3);
    EXPECT_EQ(args.p1, 4);
    // Envelope, then Body, then the method element.
    SOAPElement* method = e.GetChildElement(0)->GetChildElement(0);
    ASSERT_EQ(method->GetChildElementCount(), 3);
    // The bound arguments stand in the tree in place of parsed children, while other, which
    // matches no argument, stays a plain element holding its text.
    EXPECT_EQ(method->GetChildElement(0), &args.a0);
    EXPECT_EQ(method->GetChildElement(1), &args.a1);
    EXPECT_EQ(N(method->GetChildElement(2)->GetCharacters()), "5");
    EXPECT_EQ(args.a0.GetParent(), method);
    ReadBothWays(Envelope("<m:Add xmlns:m=\"urn:x\"><p0>3</p0><p1>4</p1><other>5</other></m:Add>"),
                 [] { return std::make_unique<TwoInts>(); });
}

TEST(SOAPParserTest, ArgumentWhoseNameDoesNotOccurIsUntouched) {
    TwoInts args;
    SOAPElement e;
    // p0 never occurs, so it keeps -1 while p1 still binds.
    Read(e, Envelope("<m><p1>4</p1></m>"), args.count, args.list);
    EXPECT_EQ(args.p0, -1);
    EXPECT_EQ(args.p1, 4);
}

TEST(SOAPParserTest, ArgumentsAreNotBoundUnderAFaultOrAnEnvelopeElementOrElsewhere) {
    // In turn: a SOAP-ENV Fault, a Fault in another namespace, another SOAP-ENV element, an
    // argument one level too deep, an argument directly in the Body, and a method element with no
    // envelope.
    for (const std::string& doc :
         {Envelope("<SOAP-ENV:Fault><p0>1</p0></SOAP-ENV:Fault>"),
          Envelope("<x:Fault xmlns:x=\"urn:y\"><p0>1</p0></x:Fault>"),
          Envelope("<SOAP-ENV:Other><p0>1</p0></SOAP-ENV:Other>"), Envelope("<m><q><p0>1</p0></q></m>"),
          Envelope("<p0>1</p0>"), std::string("<m><p0>1</p0></m>")}) {
        TwoInts args;
        SOAPElement e;
        Read(e, doc, args.count, args.list);
        EXPECT_EQ(args.p0, -1) << doc;
        // Besides keeping its value, the argument is never linked into the tree.
        EXPECT_EQ(args.a0.GetParent(), nullptr) << doc;
    }
}

TEST(SOAPParserTest, SameArgumentIsAttachedAgainAndTakesTheLastValue) {
    TwoInts args;
    SOAPElement e;
    // p0 occurs twice under one method element.
    Read(e, Envelope("<m><p0>1</p0><p0>2</p0></m>"), args.count, args.list);
    SOAPElement* method = e.GetChildElement(0)->GetChildElement(0);
    // The same object is linked twice, once for each occurrence, and keeps no child elements of
    // its own.
    ASSERT_EQ(method->GetChildElementCount(), 2);
    EXPECT_EQ(method->GetChildElement(0), &args.a0);
    EXPECT_EQ(method->GetChildElement(1), &args.a0);
    EXPECT_EQ(args.p0, 2);
    EXPECT_EQ(args.a0.GetChildElementCount(), 0);
}

TEST(SOAPParserTest, ArgumentBindsForALaterReadToo) {
    TwoInts args;
    SOAPElement first, second;
    Read(first, Envelope("<m><p0>1</p0></m>"), args.count, args.list);
    // The first read leaves a0 linked in `first`, and the second read still binds it.
    Read(second, Envelope("<m><p0>7</p0></m>"), args.count, args.list);
    EXPECT_EQ(args.p0, 7);
    EXPECT_EQ(args.a0.GetChildElementCount(), 0);
}

TEST(SOAPParserTest, NoArgumentsOrANullArrayBindNothing) {
    TwoInts args;
    SOAPElement e;
    // A zero count binds nothing even though the list is valid.
    Read(e, Envelope("<m><p0>1</p0></m>"), 0, args.list);
    // A null list binds nothing even though the count is 2.
    Read(e, Envelope("<m><p0>1</p0></m>"), 2, nullptr);
    EXPECT_EQ(args.p0, -1);
}

TEST(SOAPParserTest, StringArgumentsFilledAByteAtATime) {
    struct Strings {
        // SOAPArgString writes its text through this pointer; Values() shows "<null>" while it is
        // unset.
        char* s = nullptr;
        KaNuvSoap::SOAPArgString arg{U("p0").GetData(), &s};
        const SOAPElement* array[1] = {&arg};
        int count = 1;
        const SOAPElement** list = array;
        std::string Values() const { return s ? s : "<null>"; }
    };
    // An entity and multibyte characters of two, three and four bytes; the bytewise read splits
    // each of them across reads.
    const std::string both = ReadBothWays(Envelope("<m><p0>a&lt;\xC3\xA9\xF0\x9F\x98\x80</p0></m>"),
                                          [] { return std::make_unique<Strings>(); });
    // ReadBothWays returns "dump=values", so the bound text is whatever follows the last "=".
    EXPECT_TRUE(both.ends_with("=a<\xC3\xA9\xF0\x9F\x98\x80")) << both;
}

TEST(SOAPParserTest, StringArgumentReadAgainHoldsOnlyTheNewText) {
    char* s = nullptr;
    KaNuvSoap::SOAPArgString arg(U("p0").GetData(), &s);
    const SOAPElement* list[] = {&arg};
    // A long text first and then shorter ones, so a leftover tail of the old text would show. The
    // empty text must still give a non-null, empty string.
    for (const std::string text : {"a longer text than the next", "ab", "", "\xC3\xA9t\xC3\xA9"}) {
        SOAPElement e;
        Read(e, Envelope("<m><p0>" + text + "</p0></m>"), 1, list);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(std::string(s), text);
    }
}

// Many string arguments: names "p<i>" in array order, each bound to its own variable.
struct ManyStrings {
    // `values` is sized before any pointer into it is taken, so each &values[i] stays valid for
    // the life of the object.
    explicit ManyStrings(int count, const std::string& prefix = "p") : values(static_cast<size_t>(count)) {
        // Every name is in place before the loop below takes GetData() pointers, so no later
        // push_back can move names that are already in use.
        for (int i = 0; i < count; ++i) names.push_back(U((prefix + std::to_string(i)).c_str()));
        for (size_t i = 0; i < names.size(); ++i) {
            // Argument i is named "<prefix><i>" and bound to values[i]; the list may be reordered
            // later without changing that pairing.
            args.push_back(std::make_unique<KaNuvSoap::SOAPArgString>(names[i].GetData(), &values[i]));
            list.push_back(args[i].get());
        }
    }
    // Returns "<null>" for an argument no read has filled.
    std::string Value(int i) const {
        const char* v = values[static_cast<size_t>(i)];
        return v ? v : "<null>";
    }
    std::vector<KaPaxArray::UTF16CharArray_t> names;
    std::vector<char*> values;
    // Each argument is a separate heap object, so the pointers in `list` stay valid when the
    // vector grows or an entry is replaced.
    std::vector<std::unique_ptr<KaNuvSoap::SOAPArgString>> args;
    std::vector<const SOAPElement*> list;
};

// Builds the method element with `count` children named prefix+i, each holding tag+i; for example
// (2, "p", "v.") gives <m><p0>v.0</p0><p1>v.1</p1></m> inside the envelope.
std::string ManyArgumentsDocument(int count, const std::string& prefix, const std::string& tag) {
    std::string body = "<m>";
    for (int i = 0; i < count; ++i) {
        const std::string name = prefix + std::to_string(i);
        body += "<" + name + ">" + tag + std::to_string(i) + "</" + name + ">";
    }
    return Envelope(body + "</m>");
}

// The index a read keeps for the thread's next read is not taken for other arguments of the
// same count: new ones made where the last were freed, ones of other names, the same ones
// renamed in the array.
TEST(SOAPParserTest, ArgumentsOfTheSameCountReadOneAfterTheOther) {
    // Three times SOAPParser::IndexedArgumentCount. Each round builds fresh arguments with the
    // same count: round 0 named p, round 1 named q, round 2 named p again but reversed in the
    // list.
    constexpr int Count = 3 * SOAPParser::IndexedArgumentCount;
    for (int round = 0; round < 3; ++round) {
        ManyStrings args(Count, round == 1 ? "q" : "p");
        // Only the list order changes; argument i still fills values[i], so the expected text
        // stays "v2.<i>".
        if (round == 2) std::reverse(args.list.begin(), args.list.end());
        SOAPElement e;
        Read(e, ManyArgumentsDocument(Count, round == 1 ? "q" : "p", "v" + std::to_string(round) + "."), Count,
             args.list.data());
        for (int i = 0; i < Count; ++i) EXPECT_EQ(args.Value(i), "v" + std::to_string(round) + "." + std::to_string(i));
    }
    ManyStrings args(Count);
    SOAPElement e;
    Read(e, ManyArgumentsDocument(Count, "p", "a"), Count, args.list.data());
    // Feeds argument 5 an element named other directly, outside any parse, between the two reads.
    args.args[5]->StartElement(U("").GetData(), U("other").GetData(), U("").GetData());
    // Calls SOAPElement's EndElement explicitly, bypassing the SOAPArgString override.
    args.args[5]->SOAPElement::EndElement(U("").GetData(), U("other").GetData(), U("").GetData());
    Read(e, ManyArgumentsDocument(Count, "p", "b"), Count, args.list.data());
    // Argument 5 keeps the first read's "a5" while every other argument takes the second read's
    // text.
    for (int i = 0; i < Count; ++i) EXPECT_EQ(args.Value(i), (i == 5 ? "a" : "b") + std::to_string(i));
}

// A read inside another read's handler has its own index; both bind all their arguments, on
// this read and the next.
TEST(SOAPParserTest, ReadInsideAnotherReadBindsItsOwnArguments) {
    // Twice SOAPParser::IndexedArgumentCount arguments, for both the outer and the inner read.
    constexpr int Count = 2 * SOAPParser::IndexedArgumentCount;
    ManyStrings inner(Count, "i");
    struct Nesting : KaNuvSoap::SOAPArgString {
        Nesting(const unsigned short* name, char** variable, ManyStrings& inner)
            : SOAPArgString(name, variable), inner(inner) {}
        // Completes its own value first, then runs a whole read of the inner arguments from inside
        // the outer read's handler.
        void EndElement(const unsigned short* prefix, const unsigned short* name, const unsigned short* uri) override {
            SOAPArgString::EndElement(prefix, name, uri);
            SOAPElement e;
            // `reads` counts these nested reads, so outer round r expects the inner values to be
            // "in<r>.<i>".
            Read(e, ManyArgumentsDocument(Count, "i", "in" + std::to_string(++reads) + "."), Count, inner.list.data());
        }
        ManyStrings& inner;
        int reads = 0;
    };
    ManyStrings outer(Count, "o");
    // Replaces argument 3 with a nesting one of the same name and variable; the assignment frees
    // the old argument.
    outer.args[3] = std::make_unique<Nesting>(outer.names[3].GetData(), &outer.values[3], inner);
    // The list still pointed at the freed argument and has to be repointed.
    outer.list[3] = outer.args[3].get();
    for (int round = 1; round <= 2; ++round) {
        SOAPElement e;
        Read(e, ManyArgumentsDocument(Count, "o", "out" + std::to_string(round) + "."), Count, outer.list.data());
        for (int i = 0; i < Count; ++i) {
            EXPECT_EQ(outer.Value(i), "out" + std::to_string(round) + "." + std::to_string(i));
            EXPECT_EQ(inner.Value(i), "in" + std::to_string(round) + "." + std::to_string(i));
        }
    }
}

// Each thread keeps its own index: threads reading arrays of the same count at once, each
// switching between two of its own, bind every argument of every read.
TEST(SOAPParserTest, ThreadsReadingAtOnceKeepTheirOwnIndex) {
    constexpr int Count = 2 * SOAPParser::IndexedArgumentCount;
    // Threads and Reads are counts for this test only.
    constexpr int Threads = 4;
    constexpr int Reads = 30;
    // Each thread adds only to its own slot, so no two threads write the same counter.
    std::vector<int> wrong(Threads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([t, &wrong] {
            // Names carry the thread number, so no two threads share an argument name.
            ManyStrings a(Count, "a" + std::to_string(t) + "_"), b(Count, "b" + std::to_string(t) + "_");
            for (int r = 0; r < Reads; ++r) {
                // Reads 0 and 1 use `a`, read 2 uses `b`, and the cycle repeats, so each thread
                // keeps switching between two arrays of the same count.
                ManyStrings& args = r % 3 == 2 ? b : a;
                const std::string prefix = (r % 3 == 2 ? "b" : "a") + std::to_string(t) + "_";
                const std::string tag = "r" + std::to_string(r) + ".";
                SOAPElement e;
                Read(e, ManyArgumentsDocument(Count, prefix, tag), Count, args.list.data());
                for (int i = 0; i < Count; ++i)
                    wrong[static_cast<size_t>(t)] += args.Value(i) != tag + std::to_string(i);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong, std::vector<int>(Threads, 0));
}

// Requires SoapParseException number 17, carrying the SAX exception text and `saxText`. The parse
// must also take under one second of this thread's CPU time. Any other exception type propagates
// and fails the test.
void ExpectParseFailure(const std::string& doc, const char* saxText) {
    SOAPElement e;
    const auto start = KaNuvTest::ThreadCpuTime();
    try {
        Read(e, doc);
        ADD_FAILURE() << "no exception for " << doc.substr(0, 60);
    } catch (const KaNuvSoap::SoapParseException& ex) {
        EXPECT_EQ(KaNuvTest::MessageNumber(ex), 17);
        const std::string text = ex.GetMessageList().Format().Std();
        EXPECT_NE(text.find("SOAPParser::Parse() KaPaxXml::SAX::SAXException_t encountered: "), std::string::npos);
        EXPECT_NE(text.find(saxText), std::string::npos) << text;
    }
    EXPECT_LT(KaNuvTest::ThreadCpuTime() - start, std::chrono::seconds(1));
}

TEST(SOAPParserTest, DocumentNotWellFormedFailsWithTheSaxText) { ExpectParseFailure("<r><a></r>", "line 1"); }

// A DOCTYPE is refused even when the entity it declares is well-formed and used.
TEST(SOAPParserTest, DoctypeIsRefused) { ExpectParseFailure("<!DOCTYPE r [<!ENTITY e \"x\">]><r>&e;</r>", "line 1"); }

TEST(SOAPParserTest, NestingBeyondTheCapIsRefused) {
    std::string doc;
    // 300 nested elements; the refusal names MaxDepthLevels.
    for (int i = 0; i < 300; ++i) doc += "<a>";
    for (int i = 0; i < 300; ++i) doc += "</a>";
    ExpectParseFailure(doc, "MaxDepthLevels");
}

// Bytes that are not UTF-8 make the document not well-formed wherever they stand: in
// character data as in a name, read whole or a byte at a time.
TEST(SOAPParserTest, InvalidUtf8FailsTheParseInCharacterDataAsInAName) {
    // A Latin-1 byte in text, 0xFF in text, a lead byte cut short in an attribute value, and 0xFF
    // in a name.
    for (const std::string doc : {"<r>caf\xE9</r>", "<r><a>x\xFF</a></r>", "<r a=\"\xC3\"/>", "<r\xFF/>"}) {
        ExpectParseFailure(doc, "not well-formed");
        SOAPElement e;
        try {
            // The bytewise read must fail with the same number; its text is not checked.
            ReadBytewise(e, doc);
            ADD_FAILURE() << "no exception for " << doc;
        } catch (const KaNuvSoap::SoapParseException& ex) {
            EXPECT_EQ(KaNuvTest::MessageNumber(ex), 17) << doc;
        }
    }
    SOAPElement e;
    Read(e, "<r>\xEF\xBF\xBD</r>");  // U+FFFD written out is a character like any other
    EXPECT_EQ(N(e.GetCharacters().GetData()), "\xEF\xBF\xBD");
}

// The message number of the failure of reading `doc`, -1 when it is read.
int TreeRefusal(const std::string& doc) {
    // RuntimeException_t is the base of SoapParseException, so this catches both parse failures
    // and tree refusals.
    SOAPElement e;
    try {
        Read(e, doc);
    } catch (const KaPaxMsg::RuntimeException_t& ex) {
        return KaNuvTest::MessageNumber(ex);
    }
    return -1;
}

// Elements take some hundred bytes each against a few in the document, and every element
// stores its namespace URI: the storage of the tree is bounded, whatever the XML caps allow.
TEST(SOAPParserTest, ElementTreeBeyondItsMemoryBoundIsRefused) {
    std::string many = "<r>";
    for (int i = 0; i < 20000; ++i) many += "<a/>";
    // 20000 empty elements fit; 300000 are refused with 980.
    EXPECT_EQ(TreeRefusal(many + "</r>"), -1);
    for (int i = 20000; i < 300000; ++i) many += "<a/>";
    // The bound is 67108864 bytes, that is 64 MiB, as the message checked below states.
    EXPECT_EQ(TreeRefusal(many + "</r>"), 980);
    // A 512 KiB default namespace URI that every child element stores again.
    const std::string uri(512 * 1024, 'u');
    std::string shared = "<r xmlns=\"" + uri + "\">";
    for (int i = 0; i < 20; ++i) shared += "<a/>";
    // 20 children make about 10 MiB of stored URIs and fit; 200 make about 100 MiB, over 64 MiB,
    // and are refused.
    EXPECT_EQ(TreeRefusal(shared + "</r>"), -1);
    for (int i = 20; i < 200; ++i) shared += "<a/>";
    EXPECT_EQ(TreeRefusal(shared + "</r>"), 980);
    std::string tag = "<a";
    // One tag with 64 empty attributes: 1000 copies (64000 attributes) fit; 10000 (640000) are
    // refused.
    for (int i = 0; i < 64; ++i) tag += " a" + std::to_string(i) + "=\"\"";
    tag += "/>";
    std::string attributes = "<r>";
    for (int i = 0; i < 1000; ++i) attributes += tag;
    EXPECT_EQ(TreeRefusal(attributes + "</r>"), -1);
    for (int i = 1000; i < 10000; ++i) attributes += tag;
    EXPECT_EQ(TreeRefusal(attributes + "</r>"), 980);
    // A value is kept as UTF-16, twice its size in the document, and counts so.
    const std::string value(20 << 20, 'v');
    // A 20 MiB value counts as 40 MiB of UTF-16 and fits; two such values count as 80 MiB and are
    // refused.
    EXPECT_EQ(TreeRefusal("<r a=\"" + value + "\"/>"), -1);
    EXPECT_EQ(TreeRefusal("<r a=\"" + value + "\"><s a=\"" + value + "\"/></r>"), 980);
    try {
        // Reads the 300000-element document again to check that the refusal is a plain
        // RuntimeException_t and that its text names the bound.
        Read(*std::make_unique<SOAPElement>(), many + "</r>");
    } catch (const KaPaxMsg::RuntimeException_t& ex) {
        EXPECT_EQ(std::string(ex.GetClassName()), "RuntimeException_t");
        const std::string text = ex.GetMessageList().Format().Std();
        EXPECT_NE(text.find("would take more than 67108864 bytes"), std::string::npos) << text;
    }
}

// Character data counts against the same bound, in the form its element keeps it: a bound
// argument that keeps its text as UTF-16 takes twice the document's bytes, a plain element keeps
// them as they came.
TEST(SOAPParserTest, CharacterDataCountsAgainstTheTreeBoundInTheFormItIsKept) {
    // The text is 40 MiB: 80 MiB as UTF-16, which is over the 64 MiB bound.
    const std::string text(40u << 20, 't');
    const std::string doc = Envelope("<m:M xmlns:m=\"urn:x\"><p0>" + text + "</p0></m:M>");
    unsigned short* bound = nullptr;
    KaNuvSoap::SOAPArgUnicodeString wide(U("p0").GetData(), &bound);
    const SOAPElement* args[] = {&wide};
    SOAPElement e;
    try {
        // p0 binds to a SOAPArgUnicodeString, which keeps the text as UTF-16.
        Read(e, doc, 1, args);
        ADD_FAILURE() << "a text of 80 MiB as UTF-16 is read";
    } catch (const KaPaxMsg::RuntimeException_t& ex) {
        EXPECT_EQ(KaNuvTest::MessageNumber(ex), 980);
    }
    // The refused read never set the bound variable.
    EXPECT_EQ(bound, nullptr);
    // Read with no arguments, the same text stays UTF-8 at about 40 MiB and fits.
    EXPECT_EQ(TreeRefusal(doc), -1);
}

// The resident memory of this process, in bytes.
long long ResidentBytes() {
    // The second field of /proc/self/statm is resident pages; resident stays 0 if the file cannot
    // be read or parsed.
    long long pages = 0, resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%lld %lld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    return resident * ::sysconf(_SC_PAGESIZE);
}

// A plain element keeps its text as UTF-8, about the document's size, and gives it as UTF-16
// only to whoever asks: a text of 40 MiB takes some 40 MiB while the tree lives, not the 80 of
// its UTF-16 form (a block this large is mapped on its own, so what is freed leaves the count).
TEST(SOAPParserTest, APlainElementKeepsItsTextAsUtf8) {
    const std::string text(40u << 20, 't');
    const std::string doc = "<r><a>" + text + "</a></r>";
    const long long before = ResidentBytes();
    SOAPElement e;
    Read(e, doc);
    // Unused when the check below is compiled out.
    [[maybe_unused]] const long long held = ResidentBytes() - before;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // A sanitizer's allocator keeps freed memory aside, so what the process holds says nothing there.
    EXPECT_LT(held, 56ll << 20) << held;
#endif
    ASSERT_EQ(e.GetChildElementCount(), 1);
    // The length counts the 40 Mi characters of the text.
    EXPECT_EQ(e.GetChildElement(0)->GetCharacters().GetLength(), static_cast<int>(text.size()));
    // Written back from the form it is kept in.
    EXPECT_EQ(e.ToCharArray(false).GetLength(), static_cast<int>(doc.size()));
    // Text with two-byte UTF-8 and a four-byte character reference, split by the child c, reads
    // the same whole and bytewise.
    EXPECT_EQ(ReadBothWays("<r>caf\xC3\xA9 &#x1F600;<c/>x</r>"),
              "{r||ns:|at:|ch:'caf\xC3\xA9 \xF0\x9F\x98\x80x'|{c||ns:|at:|ch:''|}}");
}

TEST(SOAPParserTest, FailedReadLeavesNoElementStarted) {
    SOAPElement e;
    // The document ends inside a, so the read throws partway through.
    EXPECT_THROW(Read(e, "<r><a>text"), KaNuvSoap::SoapParseException);
    Read(e, "<s/>");
    // The same element then reads cleanly, and nothing of the failed read is left in it.
    EXPECT_EQ(Dump(e), "{s||ns:|at:|ch:''|}");
}

// Refuses every element below its own.
class Refusing : public SOAPElement {
public:
    using SOAPElement::SOAPElement;
    SOAPElement* StartElement(const unsigned short* prefix, const unsigned short* name,
                              const unsigned short* uri) override {
        // Every StartElement after the first returns null, which is how this class refuses its
        // children.
        if (started_) return nullptr;
        started_ = true;
        // The first call is the element's own root and is passed to the base class.
        return SOAPElement::StartElement(prefix, name, uri);
    }

private:
    bool started_ = false;
};

TEST(SOAPParserTest, RefusedElementEndsTheParseAsAPlainRuntimeException) {
    Refusing e;
    try {
        Read(e, "<r><x:bad xmlns:x=\"urn:b\"/></r>");
        ADD_FAILURE() << "no exception";
    } catch (const KaNuvSoap::SoapParseException&) {
        ADD_FAILURE() << "passed on as SoapParseException";
    } catch (const KaPaxMsg::RuntimeException_t& ex) {
        EXPECT_EQ(std::string(ex.GetClassName()), "RuntimeException_t");
        // Message 18, and the text names the refused element by local name and namespace URI.
        EXPECT_EQ(KaNuvTest::MessageNumber(ex), 18);
        const std::string text = ex.GetMessageList().Format().Std();
        EXPECT_NE(text.find("unexpected element: bad urn:b"), std::string::npos) << text;
    }
}

TEST(SOAPParserTest, ReadFromAReader) {
    SOAPElement e;
    // The reader gives the document as UTF-16 rather than bytes; the character reference in the
    // attribute is decoded.
    e.ReadFrom(KaPaxIo::UTF16CharArrayReader_t(U("<r a=\"&#x20AC;\"/>")));
    // N gives the attribute back as UTF-8: the euro sign takes three bytes.
    EXPECT_EQ(N(e.GetAttributeValue(U("a").GetData())), "\xE2\x82\xAC");
}

// Events that reach the parser with no element current (outside a parse) are refused.
class NoAttributes : public KaPaxXml::SAX::Attributes_i {
public:
    // An empty attribute list, so StartElement can be called directly without a document.
    int GetLength() const override { return 0; }
    const unsigned short* GetQName(int) const override { return nullptr; }
    const unsigned short* GetLocalName(int) const override { return nullptr; }
    const unsigned short* GetURI(int) const override { return nullptr; }
    const unsigned short* GetValue(int) const override { return nullptr; }
    const unsigned short* GetType(int) const override { return nullptr; }
};

// The message number of the SoapParseException that `call` throws, or -1 if it throws none. Any
// other exception propagates.
template <class Call>
int RefusedWith(Call call) {
    try {
        call();
    } catch (const KaNuvSoap::SoapParseException& e) {
        return KaNuvTest::MessageNumber(e);
    }
    return -1;
}

TEST(SOAPParserTest, EventsWithoutACurrentElementAreRefused) {
    // A fresh parser that has started no parse, so it has no current element.
    KaNuvSoap::SOAPParser parser;
    const auto text = U("abc");
    // Each event gets its own number: characters 19, end 20, start 18.
    EXPECT_EQ(RefusedWith([&] { parser.Characters(text.GetData(), 0, 3); }), 19);
    EXPECT_EQ(RefusedWith([&] { parser.EndElement(U("urn:e").GetData(), U("e").GetData(), nullptr); }), 20);
    const NoAttributes none;
    EXPECT_EQ(RefusedWith([&] { parser.StartElement(nullptr, U("s").GetData(), nullptr, none); }), 18);
}

}  // namespace
