/*
 * Exercises SOAPEnvelope by building envelopes from headers, a method, arguments and faults,
 * writing them as text, and reading documents back through ReadFrom. The helpers do the plumbing:
 * Text writes compact text, Read feeds a std::string as a UTF-8 stream with optional bound
 * arguments, NumberThrown turns a thrown KaPaxMsg exception into its message number, and Wrap puts
 * a body inside a minimal envelope. The tests pin the order the envelope requires: a header before
 * the method, the method before its arguments, and a fault in place of any method. Round trips
 * compare read trees and values with what was written, both whole and one byte per read. Bound
 * SOAPArg objects receive the values they match and become children of the read tree.
 */
#include "KaNuvSoap/SOAPEnvelope.h"
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>
#include "KaNuvSoap/SOAPArgDateTime.h"
#include "KaNuvSoap/SOAPArgDouble.h"
#include "KaNuvSoap/SOAPArgDuration.h"
#include "KaNuvSoap/SOAPArgInt.h"
#include "KaNuvSoap/SOAPArgString.h"
#include "KaNuvSoap/SOAPEnvelopeImpl.h"
#include "KaNuvSoap/SOAPFaultDetail.h"
#include "KaNuvSoap/SOAPNamespace.h"
#include "KaNuvSoap/SoapInvalidDocumentExecption.h"
#include "KaNuvSoap/SoapInvalidVersionException.h"
#include "KaNuvSoap/SoapTestSupport.h"
#include "KaPaxIo/CharArrayInputStream_t.h"
#include "KaPaxIo/CharArrayOutputStream_t.h"
#include "support/MessageNumber.h"
#include "support/StreamFakes.h"

namespace {

using namespace KaNuvSoap;
using KaNuvSoapTest::N;
using KaNuvSoapTest::U;
using KaNuvTest::MessageNumber;

// Documents built on this namespace are the ones ReadFrom accepts as envelopes; ReadChecks shows
// that any other namespace fails with message 26.
const std::string Env = "http://schemas.xmlsoap.org/soap/envelope/";
// Left unclosed so that each test appends either "/>" for an empty envelope or ">" followed by its
// children. The declarations of SOAP-ENV, xs and xsi and the encodingStyle attribute are expected
// in exactly this order.
const std::string Skeleton =
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"" + Env +
    "\" xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"";

// With false the text has no line breaks or indentation; ToString(true) in the non-ASCII test
// shows the indented form. No XML declaration comes first, as the skeleton test expects.
std::string Text(const SOAPEnvelope& e) { return e.ToCharArray(false).ToStdString(); }

// The count and array default to no bound arguments. The length is narrowed to int for the stream,
// so test documents stay well inside that range.
void Read(SOAPEnvelope& e, const std::string& doc, int count = 0, const SOAPArg** args = nullptr) {
    e.ReadFrom(KaPaxIo::CharArrayInputStream_t(doc.data(), static_cast<int>(doc.size())), "UTF-8", count, args);
}

template <class F>
int NumberThrown(F f) {
    // Only KaPaxMsg::Exception_t and what derives from it is caught. Any other exception escapes
    // and fails the test.
    try {
        f();
    } catch (const KaPaxMsg::Exception_t& e) {
        return MessageNumber(e);
    }
    // Zero means f returned normally, so a test expecting a message number fails when the call is
    // accepted.
    return 0;
}

// Binds the prefix s, not SOAP-ENV, so reading has to match elements by namespace rather than by
// prefix text.
std::string Wrap(const std::string& body) { return "<s:Envelope xmlns:s=\"" + Env + "\">" + body + "</s:Envelope>"; }

TEST(SOAPEnvelopeTest, SkeletonWrittenWithoutDeclaration) {
    // A fresh envelope holds only its Envelope element. Body, headers, method and fault all stay
    // null until something sets them.
    const SOAPEnvelope e;
    EXPECT_EQ(Text(e), Skeleton + "/>");
    EXPECT_EQ(e.GetSOAPBody(), nullptr);
    EXPECT_EQ(e.GetSOAPHeaders(), nullptr);
    EXPECT_EQ(e.GetSOAPMethod(), nullptr);
    EXPECT_EQ(e.GetSOAPFault(), nullptr);
    EXPECT_EQ(N(e.GetSOAPEnvelope()->GetQualifiedName()), "SOAP-ENV:Envelope");
}

TEST(SOAPEnvelopeTest, HeaderBodyMethodArgumentsInOrder) {
    SOAPEnvelope e;
    // The envelope keeps this pointer, not a copy: GetChildElement(0) returns &entry below.
    SOAPElement entry(U("h").GetData(), U("Trace").GetData(), U("urn:h").GetData());
    e.SetSOAPHeader(&entry);
    e.SetMethod("m", "Add", "urn:calc");
    // Once a method is set, adding a header is refused with message 21.
    EXPECT_EQ(NumberThrown([&] { e.SetSOAPHeader(&entry); }), 21);
    SOAPArgInt a(U("p0").GetData(), 1);
    SOAPArgString b(U("p1").GetData(), "x");
    const SOAPArg* args[] = {&a, &b};
    // The count decides how many entries are taken, so a count of zero adds nothing and the text
    // shows p0 and p1 once each.
    e.SetArgs(0, args);
    e.SetArgs(2, args);
    // The method's namespace is declared on the method element itself. The header entry is written
    // by its qualified name alone.
    EXPECT_EQ(Text(e), Skeleton +
                           "><SOAP-ENV:Header><h:Trace/></SOAP-ENV:Header><SOAP-ENV:Body><m:Add "
                           "xmlns:m=\"urn:calc\"><p0>1</p0><p1>x</p1></m:Add></SOAP-ENV:Body></SOAP-ENV:Envelope>");
    EXPECT_EQ(N(e.GetSOAPMethod()->GetQualifiedName()), "m:Add");
    EXPECT_EQ(e.GetSOAPHeaders()->GetChildElement(0), &entry);
    // A second SetMethod is refused with message 23, whatever form it takes.
    EXPECT_EQ(NumberThrown([&] { e.SetMethod("Other"); }), 23);
}

TEST(SOAPEnvelopeTest, MethodFormsAndOrderFailures) {
    SOAPEnvelope one;
    // Arguments before any method are refused with message 24, even with a zero count and a null
    // array.
    EXPECT_EQ(NumberThrown([&] { one.SetArgs(0, nullptr); }), 24);
    one.SetMethod("Plain");
    EXPECT_EQ(N(one.GetSOAPMethod()->GetQualifiedName()), "Plain");
    SOAPEnvelope two;
    two.SetMethod("p", "Prefixed");
    // The prefix-only form declares no namespace on the method element.
    EXPECT_EQ(two.GetSOAPMethod()->GetNamespaceCount(), 0);
    EXPECT_EQ(N(two.GetSOAPMethod()->GetQualifiedName()), "p:Prefixed");
    SOAPEnvelope three;
    three.SetSOAPFault(SoapFaultException(SOAPFaultCode::Server));
    // After a fault, SetMethod is refused with message 22 and leaves no method behind.
    EXPECT_EQ(NumberThrown([&] { three.SetMethod("M"); }), 22);
    EXPECT_EQ(three.GetSOAPMethod(), nullptr);
}

TEST(SOAPEnvelopeTest, FaultReplacesMethodAndKeepsHeader) {
    SOAPEnvelope e;
    SOAPElement entry("h");
    e.SetSOAPHeader(&entry);
    e.SetMethod("M");
    SOAPArgInt a(U("p0").GetData(), 1);
    const SOAPArg* args[] = {&a};
    e.SetArgs(1, args);
    // The fault takes the method's place in the Body, arguments included, so the Body keeps one
    // child. The Header stays, which leaves the Envelope with two children.
    e.SetSOAPFault(SoapFaultException(SOAPFaultCode::Client));
    EXPECT_EQ(e.GetSOAPMethod(), nullptr);
    ASSERT_NE(e.GetSOAPFault(), nullptr);
    EXPECT_EQ(e.GetSOAPBody()->GetChildElementCount(), 1);
    EXPECT_EQ(e.GetSOAPHeaders()->GetChildElement(0), &entry);
    EXPECT_EQ(e.GetSOAPEnvelope()->GetChildElementCount(), 2);

    // A second fault replaces the first rather than adding to it: the Body still has one child and
    // no Client text remains.
    e.SetSOAPFault(SoapFaultException(SOAPFaultCode::Server));
    ASSERT_EQ(e.GetSOAPBody()->GetChildElementCount(), 1);
    const std::string text = Text(e);
    EXPECT_NE(text.find("<faultcode>SOAP-ENV:Server</faultcode>"), std::string::npos) << text;
    EXPECT_EQ(text.find("Client"), std::string::npos) << text;
}

TEST(SOAPEnvelopeTest, FaultDetailText) {
    SOAPEnvelope e;
    // With no fault code given, the code written is Client, and the text lands in a nuve:message
    // element inside the detail.
    e.SetFaultDetail("disk full");
    const std::string text = Text(e);
    EXPECT_NE(text.find("<faultcode>SOAP-ENV:Client</faultcode>"), std::string::npos) << text;
    EXPECT_NE(text.find("<nuve:message>disk full</nuve:message>"), std::string::npos) << text;
    SOAPEnvelope empty;
    // Empty text still writes a detail element, only an empty one.
    empty.SetFaultDetail("");
    EXPECT_NE(Text(empty).find("<detail/>"), std::string::npos) << Text(empty);
}

TEST(SOAPEnvelopeTest, ReadChecks) {
    SOAPEnvelope e;
    try {
        // A root in another namespace raises the version exception. Its first parameter carries
        // the URI that was found.
        Read(e, "<Envelope xmlns=\"urn:other\"><Body/></Envelope>");
        ADD_FAILURE();
    } catch (const SoapInvalidVersionException& x) {
        EXPECT_EQ(MessageNumber(x), 26);
        EXPECT_EQ(x.GetMessageList().Get(0).GetParameters().at(0), "urn:other");
    }
    try {
        // The right namespace with the wrong root element raises the invalid-document exception
        // with message 25.
        Read(e, "<s:Body xmlns:s=\"" + Env + "\"/>");
        ADD_FAILURE();
    } catch (const SoapInvalidDocumentExecption& x) {
        EXPECT_EQ(MessageNumber(x), 25);
        EXPECT_EQ(x.GetMessageList().Get(0).GetText(),
                  "SOAPEnvelope::ReadFrom() has determined that the specified SOAP document is invalid. The start "
                  "element Body should be Envelope.");
    }
    // An Envelope without a Body fails with message 27, yet the part already read is kept, as the
    // next line checks.
    EXPECT_EQ(NumberThrown([&] { Read(e, Wrap("<s:Header/>")); }), 27);
    // The tree read stays.
    EXPECT_NE(e.GetSOAPHeaders(), nullptr);
    // A Body without the envelope namespace is not taken as the SOAP Body, so it also fails with
    // 27.
    EXPECT_EQ(NumberThrown([&] { Read(e, Wrap("<Body/>")); }), 27);
    // Text cut off inside a tag fails in the parser itself rather than in the envelope checks.
    EXPECT_THROW(Read(e, "<s:Envelope"), SoapParseException);
}

TEST(SOAPEnvelopeTest, ReceivedFaultThrownAndKept) {
    SOAPEnvelope e;
    try {
        // Reading a Fault stores it and then throws it as a SoapFaultException.
        Read(e, Wrap("<s:Body xmlns:b=\"urn:b\"><s:Fault><faultcode>s:Server.Database</faultcode>"
                     "<faultstring>down</faultstring></s:Fault></s:Body>"));
        ADD_FAILURE();
    } catch (const SoapFaultException& f) {
        // The code text drops the document's prefix s. Its base type comes from the part before
        // the first dot, giving Server.
        EXPECT_EQ(f.GetFaultCode()->GetCode(), "Server.Database");
        EXPECT_EQ(f.GetFaultCode()->GetBaseType(), SOAPFaultCode::Server);
        EXPECT_EQ(f.GetFaultCode()->GetString(), "down");
        // The fault element is named with the envelope's own prefix, not the s of the document.
        EXPECT_EQ(N(f.GetFaultElement()->GetQualifiedName()), "SOAP-ENV:Fault");
    }
    ASSERT_NE(e.GetSOAPFault(), nullptr);
    EXPECT_EQ(e.GetSOAPMethod(), nullptr);
    // The received Fault carries the declarations in scope, so that it reads as a
    // document of its own.
    EXPECT_EQ(e.GetSOAPFault()->GetNamespaceCount(), 2);
    // The Body's declaration of urn:b comes first among the two the fault carries.
    EXPECT_EQ(N(e.GetSOAPFault()->GetNamespaceUri(0)), "urn:b");
    // A fault exception can be rebuilt from the stored fault element alone.
    const SoapFaultException copy(*e.GetSOAPFault());
    EXPECT_EQ(copy.GetFaultCode()->GetCode(), "Server.Database");
}

TEST(SOAPEnvelopeTest, WrittenFaultReadBack) {
    SOAPEnvelope out;
    // The detail carries an error code, an exception name and a message, so all three fields must
    // survive the round trip.
    out.SetSOAPFault(SoapFaultException(SOAPFaultCode("Server.Disk", "no space"), KaPaxNet::URI_t("http://h/a"),
                                        SOAPFaultDetail(28, "KaPaxIo::IOException_t", "disk full")));
    const std::string doc = Text(out);
    for (bool bytewise : {false, true}) {
        SOAPEnvelope in;
        try {
            if (bytewise) {
                // One byte per read means that every element and text is split across reads, and
                // the parser has to join the pieces.
                KaNuvTest::ScriptedInputStream bytes(KaNuvTest::CutAt(doc, KaNuvTest::EveryByte(doc.size())));
                in.ReadFrom(bytes, "UTF-8", 0, nullptr);
            } else {
                Read(in, doc);
            }
            ADD_FAILURE();
        } catch (const SoapFaultException& f) {
            EXPECT_EQ(f.GetFaultCode()->GetCode(), "Server.Disk");
            EXPECT_EQ(f.GetFaultCode()->GetString(), "no space");
            EXPECT_EQ(f.GetFaultActor()->ToString(), "http://h/a");
            ASSERT_NE(f.GetFaultDetail(), nullptr);
            EXPECT_EQ(f.GetFaultDetail()->GetErrorCode(), 28);
            EXPECT_EQ(f.GetFaultDetail()->GetException(), "KaPaxIo::IOException_t");
            EXPECT_EQ(f.GetFaultDetail()->GetMsg(), "disk full");
        }
    }
}

TEST(SOAPEnvelopeTest, WrittenAndReadBackWithBoundArguments) {
    SOAPEnvelope out;
    out.SetMethod("m", "Calc", "urn:c");
    SOAPArgInt a(U("p0").GetData(), -7);
    SOAPArgDouble d(U("p1").GetData(), 2.5);
    // Per the checks at the end of this test, the two fields are time and zoneOffset.
    SOAPArgDateTime t(U("p2").GetData(), XSDDateTime{1244560830, -300});
    // Per the checks at the end of this test, the second field is years and the last is seconds.
    SOAPArgDuration p(U("p3").GetData(), XSDDuration{true, 1, 0, 0, 0, 0, 1.5});
    // Only p0 is marked, so the written text differs between arguments with the mark and those
    // without.
    a.SetTypeAttribute();
    const SOAPArg* args[] = {&a, &d, &t, &p};
    out.SetArgs(4, args);
    const std::string doc = Text(out);

    int gotInt = 0;
    double gotDouble = 0;
    // Constructed with a pointer, the argument receives its value there when a read matches it by
    // name.
    SOAPArgInt ra(U("p0").GetData(), &gotInt);
    SOAPArgDouble rd(U("p1").GetData(), &gotDouble);
    const SOAPArg* readArgs[] = {&ra, &rd};
    SOAPEnvelope whole;
    // Only p0 and p1 are bound; p2 and p3 are still read into the tree, since the written text
    // below equals doc.
    Read(whole, doc, 2, readArgs);
    EXPECT_EQ(gotInt, -7);
    EXPECT_EQ(gotDouble, 2.5);
    // The bound argument object itself becomes the method's child, not a copy of it.
    EXPECT_EQ(whole.GetSOAPMethod()->GetChildElement(0), &ra);
    // Read and written again, the text matches the original byte for byte.
    EXPECT_EQ(Text(whole), doc);

    // One byte a read: the same tree and the same values.
    int byteInt = 0;
    double byteDouble = 0;
    XSDDateTime byteTime{0, 0};
    XSDDuration byteDuration{true, 0, 0, 0, 0, 0, 0};
    SOAPArgInt ba(U("p0").GetData(), &byteInt);
    SOAPArgDouble bd(U("p1").GetData(), &byteDouble);
    SOAPArgDateTime bt(U("p2").GetData(), &byteTime);
    SOAPArgDuration bp(U("p3").GetData(), &byteDuration);
    const SOAPArg* byteArgs[] = {&ba, &bd, &bt, &bp};
    SOAPEnvelope bytewise;
    KaNuvTest::ScriptedInputStream in(KaNuvTest::CutAt(doc, KaNuvTest::EveryByte(doc.size())));
    bytewise.ReadFrom(in, "UTF-8", 4, byteArgs);
    // Dump compares whole trees, so the bytewise read must build exactly what the whole read
    // built.
    EXPECT_EQ(KaNuvSoapTest::Dump(*bytewise.GetSOAPEnvelope()), KaNuvSoapTest::Dump(*whole.GetSOAPEnvelope()));
    EXPECT_EQ(byteInt, -7);
    EXPECT_EQ(byteDouble, 2.5);
    EXPECT_EQ(byteTime.time, 1244560830);
    EXPECT_EQ(byteTime.zoneOffset, -300);
    EXPECT_EQ(byteDuration.years, 1);
    EXPECT_EQ(byteDuration.seconds, 1.5);
}

TEST(SOAPEnvelopeTest, NonAsciiMethodInUtf8AndEncodings) {
    SOAPEnvelope e;
    // Method names are given as UTF-8 bytes.
    e.SetMethod("M\xC3\xA9thode");
    EXPECT_NE(Text(e).find("<M\xC3\xA9thode/>"), std::string::npos);
    EXPECT_EQ(e.ToString(false).Std(), Text(e));
    EXPECT_NE(e.ToString(true).Std().find("\n  <SOAP-ENV:Body>"), std::string::npos) << e.ToString(true).Std();
    const KaPaxIo::CharArrayOutputStream_t latin;
    // In ISO-8859-1 the two-byte UTF-8 sequence becomes a single byte, as the search below
    // expects.
    e.WriteTo(latin, "ISO-8859-1", false);
    EXPECT_NE(latin.ToCharArray().ToStdString().find("<M\xE9thode/>"), std::string::npos);
    SOAPEnvelope back;
    const std::string bytes = latin.ToCharArray().ToStdString();
    back.ReadFrom(KaPaxIo::CharArrayInputStream_t(bytes.data(), static_cast<int>(bytes.size())), "ISO-8859-1", 0,
                  nullptr);
    // Read with the document's encoding, the name comes back as the same UTF-8 bytes.
    EXPECT_EQ(N(back.GetSOAPMethod()->GetName()), "M\xC3\xA9thode");
}

TEST(SOAPEnvelopeTest, CopiesShareOneDocument) {
    SOAPEnvelope a;
    // The copy shares the same document rather than cloning it, so a method set through b shows
    // through a.
    SOAPEnvelope b(a);
    b.SetMethod("Shared");
    EXPECT_EQ(a.GetSOAPMethod(), b.GetSOAPMethod());
}

TEST(SOAPEnvelopeTest, ManyBoundArgumentsTakeTheFirstMatchInArrayOrder) {
    constexpr int Count = 40;
    std::string body = "<s:Body><m:M xmlns:m=\"urn:m\" xmlns:o=\"urn:o\">";
    for (int i = 0; i < Count / 2; ++i) {
        const std::string name = "p" + std::to_string(i);
        body += "<" + name + ">" + std::to_string(100 + i) + "</" + name + ">";
    }
    const std::string doc = Wrap(body + "<o:p0>7</o:p0><unbound>x</unbound></m:M></s:Body>");
    // There are 40 unqualified slots plus one for the o:p0 argument at index 40. Every slot starts
    // at -1 so an untouched one is easy to spot.
    std::vector<int> values(Count + 1, -1);
    std::vector<std::unique_ptr<SOAPArgInt>> owned;
    std::vector<const SOAPArg*> args;
    // Each name twice: only the first of the two takes the value.
    for (int i = 0; i < Count; ++i) {
        // i % 20 gives each of the names p0 to p19 twice, at i and at i + 20.
        owned.push_back(std::make_unique<SOAPArgInt>(U(("p" + std::to_string(i % (Count / 2))).c_str()).GetData(),
                                                     &values[static_cast<size_t>(i)]));
        args.push_back(owned.back().get());
    }
    owned.push_back(
        std::make_unique<SOAPArgInt>(U("o").GetData(), U("p0").GetData(), U("urn:o").GetData(), &values[Count]));
    args.push_back(owned.back().get());
    SOAPEnvelope e;
    Read(e, doc, static_cast<int>(args.size()), args.data());
    for (int i = 0; i < Count / 2; ++i) {
        // The first argument of a pair, the one earlier in the array, takes the value, for example
        // p5 gets 105. Its twin at i + 20 stays -1.
        EXPECT_EQ(values[static_cast<size_t>(i)], 100 + i) << i;
        EXPECT_EQ(values[static_cast<size_t>(i + Count / 2)], -1) << i;
    }
    // o:p0 matches only the argument in urn:o, not the unqualified p0, so the namespace is part of
    // the match.
    EXPECT_EQ(values[Count], 7);
    // The 20 named elements, o:p0 and the unbound element make 22 children.
    EXPECT_EQ(e.GetSOAPMethod()->GetChildElementCount(), Count / 2 + 2);
    // An element no argument matches is kept in the tree with its text.
    EXPECT_EQ(N(e.GetSOAPMethod()->GetChildElement(Count / 2 + 1)->GetCharacters()), "x");
}

// An indexed argument met again under another prefix of its namespace is restarted with
// that prefix; the index still finds it by local name and namespace, also in a later read.
TEST(SOAPEnvelopeTest, ManyBoundArgumentsStayFoundWhenAReadGivesThemAnotherPrefix) {
    constexpr int Count = 20;
    std::vector<int> values(Count, -1);
    std::vector<std::unique_ptr<SOAPArgInt>> owned;
    std::vector<const SOAPArg*> args;
    // All 20 arguments use prefix o in urn:o; only p3 and p4 appear in the document.
    for (int i = 0; i < Count; ++i) {
        owned.push_back(std::make_unique<SOAPArgInt>(U("o").GetData(), U(("p" + std::to_string(i)).c_str()).GetData(),
                                                     U("urn:o").GetData(), &values[static_cast<size_t>(i)]));
        args.push_back(owned.back().get());
    }
    const std::string doc = Wrap(
        "<s:Body><m:M xmlns:m=\"urn:m\" xmlns:o=\"urn:o\"><o:p3>1</o:p3><q:p3 xmlns:q=\"urn:o\">2</q:p3>"
        "<o:p3>3</o:p3><o:p4>4</o:p4></m:M></s:Body>");
    for (int round = 0; round < 2; ++round) {
        SOAPEnvelope e;
        Read(e, doc, static_cast<int>(args.size()), args.data());
        // p3 appears three times with values 1, 2 and 3. The last occurrence decides, so every
        // occurrence is read into the same argument.
        EXPECT_EQ(values[3], 3);
        EXPECT_EQ(values[4], 4);
        // After the q:p3 element, the last o:p3 puts the prefix back to o.
        EXPECT_EQ(N(owned[3]->GetQualifiedName()), "o:p3");
        ASSERT_EQ(e.GetSOAPMethod()->GetChildElementCount(), 4);
        // The bound object sits at index 1, the position of the q:p3 element.
        EXPECT_EQ(e.GetSOAPMethod()->GetChildElement(1), owned[3].get());
        // The values are reset so that the second round proves the arguments are matched again
        // after the first round changed a prefix.
        values[3] = values[4] = -1;
    }
}

// A document type of its own, as the RPC documents are built.
class DerivedImpl : public SOAPEnvelopeImpl {
public:
    explicit DerivedImpl(bool* destroyed) : destroyed_(destroyed) {}
    // The flag records when the envelope releases its implementation.
    ~DerivedImpl() override { *destroyed_ = true; }
    // The envelope releases the implementation through this call. Once d leaves its scope, the
    // flag turns true.
    void DestroyThis() override { delete this; }
    // Lets the test see the method through the implementation directly.
    SOAPElement* Method() const { return GetSOAPMethod(); }
    bool* destroyed_;
};

class Derived : public SOAPEnvelope {
public:
    // Hands the implementation to SOAPEnvelope, which from then on releases it.
    explicit Derived(DerivedImpl* impl) : SOAPEnvelope(impl) {}
};

TEST(SOAPEnvelopeTest, DerivedImplementationsReachEveryOperation) {
    bool destroyed = false;
    {
        // Not deleted by the test: d takes ownership of it.
        auto* impl = new DerivedImpl(&destroyed);
        Derived d(impl);
        d.SetMethod("M");
        // Calls made on the implementation and calls made on the wrapper reach the same state: the
        // fault set here removes the method set through d.
        impl->SetSOAPFault(SoapFaultException(SOAPFaultCode::Server));
        EXPECT_EQ(impl->Method(), nullptr);
        const KaPaxIo::CharArrayOutputStream_t bytes;
        impl->WriteTo(bytes, "UTF-8", false);
        const std::string doc = bytes.ToCharArray().ToStdString();
        // The written fault is read back and thrown.
        EXPECT_THROW(impl->ReadFrom(KaPaxIo::CharArrayInputStream_t(doc.data(), static_cast<int>(doc.size())), "UTF-8",
                                    0, nullptr),
                     SoapFaultException);
        // While d lives, the implementation is not released.
        EXPECT_FALSE(destroyed);
    }
    EXPECT_TRUE(destroyed);

    // An envelope without an implementation refuses use instead of reaching the document.
    const Derived empty(nullptr);
    // Reading a part of such an envelope fails with message 16.
    EXPECT_EQ(NumberThrown([&] { empty.GetSOAPBody(); }), 16);
    try {
        // Writing fails with an IllegalStateError_t that names WriteTo, since ToString goes
        // through it.
        empty.ToString(false);
    } catch (const KaPaxMsg::IllegalStateError_t& x) {
        EXPECT_EQ(x.GetMessageList().Get(0).GetText(),
                  "Unexpected null pointer encountered in SOAPEnvelope::WriteTo().");
    }
}

}  // namespace
