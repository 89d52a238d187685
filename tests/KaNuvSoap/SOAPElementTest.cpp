/*
 * Tests of SOAPElement, a tree node holding a prefix, local name and namespace URI, namespace
 * declarations, attributes, character text and child links. The element fills itself from
 * StartElement, Characters and EndElement calls and writes itself back as XML. Trees are built
 * either by hand, with AddChildElement on stack objects, or by Read from the shared test support,
 * which makes the element create child elements of its own. Expected output is compared as narrow
 * strings through N and the local Text helper. The trace fixture at the end checks lines the SOAP
 * tracer emits while every bit of its mask is set.
 */
#include "KaNuvSoap/SOAPElement.h"
#include <gtest/gtest.h>
#include <string>
#include "KaNuvCore/Tracer.h"
#include "KaNuvSoap/SOAPArgByteArray.h"
#include "KaNuvSoap/SOAPArgInt.h"
#include "KaNuvSoap/SoapTestSupport.h"
#include "KaPaxIo/UTF16CharArrayWriter_t.h"
#include "KaPaxTrc/TraceCapture_t.h"
#include "KaPaxXml/XmlWriter_t.h"
#include "support/StreamFakes.h"

namespace {

using KaNuvSoap::SOAPElement;
using KaNuvSoapTest::Dump;
using KaNuvSoapTest::N;
using KaNuvSoapTest::Read;
using KaNuvSoapTest::U;

// Renders with ToString and converts the result to std::string so expectations can be plain
// literals; indent defaults to false, so the text has no line breaks.
std::string Text(const SOAPElement& e, bool indent = false) { return e.ToString(indent).Std(); }

// One text sets only the local name, leaving prefix and URI empty. Two texts set prefix and name,
// joined with a colon in the qualified name. The UTF-16 three-text form also sets the namespace
// URI. A new element has no parent.
TEST(SOAPElementTest, NamesFromOneTwoOrThreeTexts) {
    const SOAPElement b("b");
    EXPECT_EQ(N(b.GetPrefix()), "");
    EXPECT_EQ(N(b.GetName()), "b");
    EXPECT_EQ(N(b.GetQualifiedName()), "b");
    EXPECT_EQ(N(b.GetNamespaceUri()), "");
    const SOAPElement ab("a", "b");
    EXPECT_EQ(N(ab.GetQualifiedName()), "a:b");
    EXPECT_EQ(N(ab.GetNamespaceUri()), "");
    const SOAPElement abu(U("a").GetData(), U("b").GetData(), U("u").GetData());
    EXPECT_EQ(N(abu.GetQualifiedName()), "a:b");
    EXPECT_EQ(N(abu.GetNamespaceUri()), "u");
    EXPECT_EQ(abu.GetParent(), nullptr);
}

// Null pointers behave as empty texts: the name getter still returns a pointer, and a declaration
// or attribute with null parts is stored with empty ones. So the null-prefix lookup finds an empty
// URI, and the null value reads back empty. Looking up a null name gives nullptr, adding a null
// child changes nothing, and removing null returns false. Characters with a null buffer is only
// called to show it returns.
TEST(SOAPElementTest, NullTextsCountAsEmpty) {
    const SOAPElement e(static_cast<const unsigned short*>(nullptr), nullptr, nullptr);
    ASSERT_NE(e.GetName(), nullptr);
    EXPECT_EQ(N(e.GetQualifiedName()), "");
    SOAPElement f("f");
    f.AddNamespace(nullptr, nullptr);
    f.AddAttribute(nullptr, U("n").GetData(), nullptr, nullptr);
    EXPECT_EQ(f.GetNamespaceCount(), 1);
    EXPECT_EQ(N(f.GetNamespaceUri(static_cast<const unsigned short*>(nullptr))), "");
    EXPECT_EQ(N(f.GetAttributeValue(U("n").GetData())), "");
    EXPECT_EQ(f.GetAttributeValue(static_cast<const unsigned short*>(nullptr)), nullptr);
    EXPECT_EQ(f.GetChildElement(nullptr, nullptr), nullptr);
    f.AddChildElement(nullptr);
    EXPECT_EQ(f.GetChildElementCount(), 0);
    EXPECT_FALSE(f.RemoveChildElement(nullptr));
    f.Characters(nullptr, 0, 3);
}

// With exactly one declaration, one attribute and no child, the indexes -1, 1 (the count) and 1000
// all fall outside, and each indexed getter answers nullptr.
TEST(SOAPElementTest, IndexesOutsideTheCountGiveNull) {
    SOAPElement e("e");
    e.AddNamespace(U("p").GetData(), U("u").GetData());
    e.AddAttribute(nullptr, U("a").GetData(), U("v").GetData(), U("t").GetData());
    for (int i : {-1, 1, 1000}) {
        EXPECT_EQ(e.GetNamespacePrefix(i), nullptr);
        EXPECT_EQ(e.GetNamespaceUri(i), nullptr);
        EXPECT_EQ(e.GetAttributeName(i), nullptr);
        EXPECT_EQ(e.GetAttributeValue(i), nullptr);
        EXPECT_EQ(e.GetAttributeType(i), nullptr);
        EXPECT_EQ(e.GetChildElement(i), nullptr);
    }
}

// With no children the collected text is written escaped: <, & and > become entities, while the
// double quote stays literal, as element content allows.
TEST(SOAPElementTest, ChildlessCharactersAreWrittenInOneDataCall) {
    SOAPElement e("e");
    e.StartElement(nullptr, U("e").GetData(), nullptr);
    const auto text = U("a<b&c>\"d");
    e.Characters(text.GetData(), 0, text.GetLength());
    e.EndElement(nullptr, U("e").GetData(), nullptr);
    EXPECT_EQ(Text(e), "<e>a&lt;b&amp;c&gt;\"d</e>");
}

// Text gathered before a child was added is kept, as GetCharacters shows. Writing an element that
// has children emits only the children; the trace test below shows the dropped text being
// reported.
TEST(SOAPElementTest, CharactersOfAnElementWithChildrenAreDroppedOnWrite) {
    SOAPElement e("e");
    e.StartElement(nullptr, U("e").GetData(), nullptr);
    e.Characters(U("lost").GetData(), 0, 4);
    SOAPElement child("c");
    e.AddChildElement(&child);
    EXPECT_EQ(Text(e), "<e><c/></e>");
    EXPECT_EQ(N(e.GetCharacters()), "lost");
}

// Declarations come out sorted by prefix, with the empty default first, and attributes sorted by
// qualified name, whatever order they were added in. Attribute types are kept for GetAttributeType
// but never written. The indexed getters use the same sorted order: declaration 1 is prefix a,
// attribute 0 is a:x, and the type at 1 belongs to b.
TEST(SOAPElementTest, DeclarationsAndAttributesAreWrittenInKeyOrderWithoutTypes) {
    SOAPElement e("e");
    e.AddNamespace(U("z").GetData(), U("uz").GetData());
    e.AddNamespace(U("a").GetData(), U("ua").GetData());
    e.AddNamespace(U("").GetData(), U("ud").GetData());
    e.AddAttribute(nullptr, U("y").GetData(), U("1").GetData(), U("CDATA").GetData());
    e.AddAttribute(U("a").GetData(), U("x").GetData(), U("2").GetData(), U("CDATA").GetData());
    e.AddAttribute(nullptr, U("b").GetData(), U("3").GetData(), U("ID").GetData());
    EXPECT_EQ(Text(e), "<e xmlns=\"ud\" xmlns:a=\"ua\" xmlns:z=\"uz\" a:x=\"2\" b=\"3\" y=\"1\"/>");
    EXPECT_EQ(N(e.GetNamespacePrefix(1)), "a");
    EXPECT_EQ(N(e.GetAttributeName(0)), "a:x");
    EXPECT_EQ(N(e.GetAttributeType(1)), "ID");
}

// Lookups by prefix or by URI search the element itself and then each ancestor up to the root. So
// the grandchild sees the root's p until it declares its own p, which then wins. A prefix or URI
// declared nowhere on the chain gives nullptr.
TEST(SOAPElementTest, NamespaceLookUpClimbsToTheRootAndTheNearestWins) {
    SOAPElement root("r"), child("c"), grandchild("g");
    root.AddChildElement(&child);
    child.AddChildElement(&grandchild);
    root.AddNamespace(U("p").GetData(), U("root-uri").GetData());
    EXPECT_EQ(N(grandchild.GetNamespaceUri(U("p").GetData())), "root-uri");
    EXPECT_EQ(N(grandchild.GetNamespacePrefix(U("root-uri").GetData())), "p");
    grandchild.AddNamespace(U("p").GetData(), U("own-uri").GetData());
    EXPECT_EQ(N(grandchild.GetNamespaceUri(U("p").GetData())), "own-uri");
    EXPECT_EQ(grandchild.GetNamespaceUri(U("q").GetData()), nullptr);
    EXPECT_EQ(grandchild.GetNamespacePrefix(U("nowhere").GetData()), nullptr);
    EXPECT_EQ(grandchild.GetParent(), &child);
}

// Attributes are keyed by prefix:name, so xsi:type is not found as bare type. Adding the same
// qualified name again replaces the value and type in place, keeping the count at 1.
TEST(SOAPElementTest, AttributeIsKeyedByItsQualifiedName) {
    SOAPElement e("e");
    e.AddAttribute(U("xsi").GetData(), U("type").GetData(), U("xs:int").GetData(), U("").GetData());
    EXPECT_EQ(N(e.GetAttributeValue(U("xsi:type").GetData())), "xs:int");
    EXPECT_EQ(e.GetAttributeValue(U("type").GetData()), nullptr);
    e.AddAttribute(U("xsi").GetData(), U("type").GetData(), U("xs:long").GetData(), U("CDATA").GetData());
    EXPECT_EQ(e.GetAttributeCount(), 1);
    EXPECT_EQ(N(e.GetAttributeValue(0)), "xs:long");
    EXPECT_EQ(N(e.GetAttributeType(0)), "CDATA");
}

// Reading a document into an element that already had attributes keeps only the document's ones:
// the hand-added a and p:b are gone, and c takes the new, longer value. Read attributes get type
// CDATA, and the xmlns:q declaration does not count as an attribute. Index order is sorted, so c
// comes before q:long-attribute-name.
TEST(SOAPElementTest, AttributesOfAnElementReadAgainAreTheNewOnesOnly) {
    SOAPElement e("e");
    e.AddAttribute(nullptr, U("c").GetData(), U("3").GetData(), nullptr);
    e.AddAttribute(nullptr, U("a").GetData(), U("1").GetData(), nullptr);
    e.AddAttribute(U("p").GetData(), U("b").GetData(), U("2").GetData(), nullptr);
    Read(e, "<e xmlns:q=\"urn:q\" q:long-attribute-name=\"x\" c=\"a much longer value than before\"/>");
    ASSERT_EQ(e.GetAttributeCount(), 2);
    EXPECT_EQ(N(e.GetAttributeName(0)), "c");
    EXPECT_EQ(N(e.GetAttributeValue(0)), "a much longer value than before");
    EXPECT_EQ(N(e.GetAttributeType(0)), "CDATA");
    EXPECT_EQ(N(e.GetAttributeName(1)), "q:long-attribute-name");
    EXPECT_EQ(N(e.GetAttributeValue(1)), "x");
    EXPECT_EQ(e.GetAttributeValue(U("a").GetData()), nullptr);
    EXPECT_EQ(e.GetAttributeValue(U("p:b").GetData()), nullptr);
    // Added again under a name it has, and from its own stored value.
    e.AddAttribute(nullptr, U("c").GetData(), e.GetAttributeValue(1), U("t").GetData());
    // The value passed points into the element's own attribute at index 1; the result x shows it
    // is taken correctly while c is replaced, and the count stays 2.
    EXPECT_EQ(e.GetAttributeCount(), 2);
    EXPECT_EQ(N(e.GetAttributeValue(U("c").GetData())), "x");
    EXPECT_EQ(N(e.GetAttributeType(0)), "t");
    // A new name still adds an entry after the read, raising the count to 3.
    e.AddAttribute(nullptr, U("d").GetData(), U("4").GetData(), nullptr);
    EXPECT_EQ(e.GetAttributeCount(), 3);
    EXPECT_EQ(N(e.GetAttributeValue(U("d").GetData())), "4");
    // A document with no attributes clears every attribute, including the one added after the
    // previous read.
    Read(e, "<e/>");
    EXPECT_EQ(e.GetAttributeCount(), 0);
    EXPECT_EQ(e.ToString(false).Std(), "<e/>");
}

// Adding the same element twice lists it twice, so the count is 3. Removing an element that is not
// a child returns false and changes nothing. Removing a takes out only its first entry, leaving
// stranger then a, and a, still listed, keeps e as parent.
TEST(SOAPElementTest, RemoveChildElement) {
    SOAPElement e("e"), a("a"), stranger("s");
    e.AddChildElement(&a);
    e.AddChildElement(&stranger);
    e.AddChildElement(&a);
    SOAPElement other("o");
    EXPECT_FALSE(e.RemoveChildElement(&other));
    EXPECT_EQ(e.GetChildElementCount(), 3);
    EXPECT_TRUE(e.RemoveChildElement(&a));
    ASSERT_EQ(e.GetChildElementCount(), 2);
    EXPECT_EQ(e.GetChildElement(0), &stranger);
    EXPECT_EQ(e.GetChildElement(1), &a);
    EXPECT_EQ(a.GetParent(), &e);
}

// The lookup compares local name and namespace URI, not prefix, and returns the first match in
// child order. So a with u is a1, a with the empty URI is a2, and an unknown name gives nullptr.
TEST(SOAPElementTest, GetChildElementByNameAndNamespace) {
    SOAPElement e("e"), a1(U("p").GetData(), U("a").GetData(), U("u").GetData()), a2("a"), b("b");
    e.AddChildElement(&b);
    e.AddChildElement(&a1);
    e.AddChildElement(&a2);
    EXPECT_EQ(e.GetChildElement(U("a").GetData(), U("u").GetData()), &a1);
    EXPECT_EQ(e.GetChildElement(U("a").GetData(), U("").GetData()), &a2);
    EXPECT_EQ(e.GetChildElement(U("c").GetData(), U("").GetData()), nullptr);
}

// Characters before StartElement are discarded. After it, start and length pick a slice: start 1
// and length 2 of abc keep bc.
TEST(SOAPElementTest, CharactersOfAnElementNotStartedAreIgnored) {
    SOAPElement e("e");
    e.Characters(U("abc").GetData(), 0, 3);
    EXPECT_EQ(N(e.GetCharacters()), "");
    e.StartElement(nullptr, U("e").GetData(), nullptr);
    e.Characters(U("abc").GetData(), 1, 2);
    EXPECT_EQ(N(e.GetCharacters()), "bc");
}

// Text kept as UTF-8 reads back as UTF-16 in the order it came, however the two kinds mix;
// a plain element never takes it.
TEST(SOAPElementTest, CharactersKeptAsUtf8ReadInTheOrderTheyCame) {
    // Subclassed only to make the protected UTF-8 helpers callable here; being a subclass also
    // makes it the kind of element for which CharactersUtf8 returns false.
    struct BytesElement : SOAPElement {
        using SOAPElement::AppendCharactersUtf8;
        using SOAPElement::CharactersUtf8InPlace;
    } e;
    // A plain element keeps the text as it came; a subclass is handed it through Characters.
    EXPECT_TRUE(SOAPElement().CharactersUtf8("a", 1));
    EXPECT_FALSE(e.CharactersUtf8("a", 1));
    e.AppendCharactersUtf8("ignored", 7);  // not started
    e.StartElement(U("").GetData(), U("t").GetData(), U("").GetData());
    // After StartElement the held UTF-8 text starts empty.
    EXPECT_EQ(e.CharactersUtf8InPlace(), "");
    // Six bytes: caf, the two-byte é and a space; the next piece is appended after them.
    e.AppendCharactersUtf8("caf\xC3\xA9 ", 6);
    e.AppendCharactersUtf8("&", 1);
    EXPECT_EQ(e.CharactersUtf8InPlace(), "caf\xC3\xA9 &");
    e.Characters(U("x").GetData(), 0, 1);
    // Once UTF-16 text arrives, the in-place UTF-8 view reads as a null view, yet the bytes held
    // so far are not lost, as the read-back below shows.
    EXPECT_EQ(e.CharactersUtf8InPlace().data(), nullptr);
    e.AppendCharactersUtf8("\xF0\x9F\x98\x80", 4);
    e.Characters(U("y").GetData(), 0, 1);
    // The read-back keeps arrival order across both kinds: the UTF-8 pieces, x, the four-byte
    // character, then y.
    EXPECT_EQ(N(e.GetCharacters()), "caf\xC3\xA9 &x\xF0\x9F\x98\x80y");
    e.EndElement(U("").GetData(), U("t").GetData(), U("").GetData());
    // Only & needs escaping on write; the non-ASCII characters come out as UTF-8.
    EXPECT_EQ(Text(e), "<t>caf\xC3\xA9 &amp;x\xF0\x9F\x98\x80y</t>");
    // Written, counted and read in place the same while still held as UTF-8.
    BytesElement held;
    held.StartElement(U("").GetData(), U("t").GetData(), U("").GetData());
    held.AppendCharactersUtf8("a<\xC3\xA9", 4);
    held.EndElement(U("").GetData(), U("t").GetData(), U("").GetData());
    // Text never converted to UTF-16 is escaped on write the same way, with < becoming &lt;.
    EXPECT_EQ(Text(held), "<t>a&lt;\xC3\xA9</t>");
    held.StartElement(U("").GetData(), U("t").GetData(), U("").GetData());
    held.AppendCharactersUtf8("\xC3\xA9", 2);
    // GetCharacters converts the still-held UTF-8 bytes when asked.
    EXPECT_EQ(N(held.GetCharacters()), "\xC3\xA9");
    // A restart drops both kinds.
    held.EndElement(U("").GetData(), U("t").GetData(), U("").GetData());
    held.StartElement(U("").GetData(), U("t").GetData(), U("").GetData());
    EXPECT_EQ(held.CharactersUtf8InPlace(), "");
    EXPECT_EQ(N(held.GetCharacters()), "");
}

// Reading into an element that has a parent, a hand-attached child, a declaration and an attribute
// replaces its names, declarations and attributes with the document's. The dump lists only the
// child the read created. The attached child is no longer listed yet still names e as parent, and
// e keeps its own parent link.
TEST(SOAPElementTest, RestartDropsDeclarationsAttributesAndDetachesAttachedChildren) {
    SOAPElement parent("p");
    SOAPElement e("e");
    parent.AddChildElement(&e);
    SOAPElement attached("x");
    e.AddChildElement(&attached);
    e.AddNamespace(U("q").GetData(), U("u").GetData());
    e.AddAttribute(nullptr, U("a").GetData(), U("v").GetData(), nullptr);
    Read(e, "<n:new xmlns:n=\"urn:n\"><c/></n:new>");
    EXPECT_EQ(Dump(e), "{n:new|urn:n|ns:n=urn:n,|at:|ch:''|{c||ns:|at:|ch:''|}}");
    EXPECT_EQ(attached.GetParent(), &e);
    EXPECT_EQ(e.GetParent(), &parent);
}

// A second read drops the children the first one created and lists only the new ones, each
// parented to e.
TEST(SOAPElementTest, ReadingAgainReplacesTheCreatedChildren) {
    SOAPElement e;
    Read(e, "<r><a><b/></a><c/></r>");
    ASSERT_EQ(e.GetChildElementCount(), 2);
    Read(e, "<r><d/></r>");
    ASSERT_EQ(e.GetChildElementCount(), 1);
    EXPECT_EQ(N(e.GetChildElement(0)->GetName()), "d");
    EXPECT_EQ(e.GetChildElement(0)->GetParent(), &e);
}

// RemoveChildElement only unlinks a child the element created: it is no longer counted or written,
// but e still releases it on destruction.
TEST(SOAPElementTest, RemovedCreatedChildIsStillDeletedWithItsCreator) {
    SOAPElement e;
    Read(e, "<r><a/></r>");
    SOAPElement* a = e.GetChildElement(0);
    EXPECT_TRUE(e.RemoveChildElement(a));
    EXPECT_EQ(e.GetChildElementCount(), 0);
    EXPECT_EQ(Text(e), "<r/>");
    // The sanitizer build reports a leak if the removed child outlives `e`.
}

// During a parse, StartElement on e takes the child already at its cursor instead of creating one,
// even though its names differ, and renames it to p:c with URI u. After that child ends there is
// no child at the cursor, so the next StartElement creates a new one parented to e, giving two
// children.
TEST(SOAPElementTest, ChildAtTheCursorIsReusedWhateverItsNames) {
    SOAPElement e("e");
    SOAPElement reused("other");
    e.StartElement(nullptr, U("e").GetData(), nullptr);
    e.AddChildElement(&reused);
    SOAPElement* got = e.StartElement(U("p").GetData(), U("c").GetData(), U("u").GetData());
    EXPECT_EQ(got, &reused);
    EXPECT_EQ(N(reused.GetQualifiedName()), "p:c");
    EXPECT_EQ(N(reused.GetNamespaceUri()), "u");
    got->EndElement(nullptr, nullptr, nullptr);
    SOAPElement* created = e.StartElement(nullptr, U("d").GetData(), nullptr);
    ASSERT_NE(created, nullptr);
    EXPECT_EQ(created->GetParent(), &e);
    EXPECT_EQ(e.GetChildElementCount(), 2);
}

// The copy holds what the tree writes, so the SOAPArgInt child becomes a plain element holding 42
// with its xsi:type attribute, typed CDATA as read attributes are. Assignment gives the same
// result with a new child object rather than count itself.
TEST(SOAPElementTest, CopyOfATreeWithATypedChildHoldsTheTextItWrote) {
    SOAPElement method(U("m").GetData(), U("Add").GetData(), U("urn:x").GetData());
    method.AddNamespace(U("m").GetData(), U("urn:x").GetData());
    method.AddNamespace(U("xsi").GetData(), U("urn:xsi").GetData());
    KaNuvSoap::SOAPArgInt count(U("count").GetData(), 42);
    count.SetTypeAttribute();
    method.AddChildElement(&count);

    const SOAPElement copy(method);
    EXPECT_EQ(Dump(copy),
              "{m:Add|urn:x|ns:m=urn:x,xsi=urn:xsi,|at:|ch:''|{count||ns:|at:xsi:type=xs:int(CDATA),|ch:'42'|}}");
    SOAPElement assigned("other");
    assigned = method;
    EXPECT_EQ(Dump(assigned), Dump(copy));
    EXPECT_NE(assigned.GetChildElement(0), &count);
}

// Assigning an element to itself leaves the tree as it was and keeps the same child object.
TEST(SOAPElementTest, SelfAssignmentChangesNothing) {
    SOAPElement e;
    Read(e, "<r a=\"1\"><c>t</c></r>");
    const std::string before = Dump(e);
    SOAPElement* child = e.GetChildElement(0);
    SOAPElement& self = e;
    e = self;
    EXPECT_EQ(Dump(e), before);
    EXPECT_EQ(e.GetChildElement(0), child);
}

// Assignment replaces the names but not the parent link, so e stays a child of parent.
TEST(SOAPElementTest, AssignmentKeepsTheParentLink) {
    SOAPElement parent("p"), e("e");
    parent.AddChildElement(&e);
    e = SOAPElement("other");
    EXPECT_EQ(N(e.GetName()), "other");
    EXPECT_EQ(e.GetParent(), &parent);
}

// Assigning an unnamed element empties the name and drops the earlier declaration; copying one
// also gives an empty name.
TEST(SOAPElementTest, CopyOfAnUnnamedElementIsUnnamed) {
    SOAPElement e("e");
    e.AddNamespace(U("p").GetData(), U("u").GetData());
    const SOAPElement unnamed;
    e = unnamed;
    EXPECT_EQ(Dump(e), "{||ns:|at:|ch:''|}");
    const SOAPElement copy(unnamed);
    EXPECT_EQ(N(copy.GetName()), "");
}

// Indented output puts each child on its own line, two spaces per level, and ends with a newline;
// neither form starts with an XML declaration.
TEST(SOAPElementTest, ToCharArrayIndentsWithTwoColumnsAndNoDeclaration) {
    SOAPElement e;
    Read(e, "<r><a>x</a><b/></r>");
    EXPECT_EQ(e.ToCharArray(false).ToStdString(), "<r><a>x</a><b/></r>");
    EXPECT_EQ(e.ToCharArray(true).ToStdString(), "<r>\n  <a>x</a>\n  <b/>\n</r>\n");
}

// Read from UTF-8, é is encoded on write as the single ISO-8859-1 byte E9, and the recording
// stream must hold every byte.
TEST(SOAPElementTest, WriteToAnEncodedStreamDeliversEveryByte) {
    SOAPElement e;
    Read(e, "<r>\xC3\xA9</r>");
    KaNuvTest::RecordingOutputStream out;
    e.WriteTo(out, "ISO-8859-1", false);
    EXPECT_EQ(out.Impl().bytes, "<r>\xE9</r>");
}

// The writer overload gives UTF-16 text; an empty element is written self-closed.
TEST(SOAPElementTest, WriteToAWriterGivesUtf16Text) {
    SOAPElement e("e");
    KaPaxIo::UTF16CharArrayWriter_t w;
    e.WriteTo(w, false);
    EXPECT_EQ(N(w.ToUTF16CharArray()), "<e/>");
}

// The lines of the SOAP trace object (not the method-entry one) while it enables everything.
class SOAPElementTraceTest : public ::testing::Test {
protected:
    // Sets every bit of the SOAP tracer's mask for the test; TearDown puts back the mask saved
    // when the fixture was constructed.
    void SetUp() override { KaNuvCore::Tracer::GetSOAPTracer().SetMask(0xFFFFFFFFu); }
    void TearDown() override { KaNuvCore::Tracer::GetSOAPTracer().SetMask(saved_); }

    // True if any captured ordinary line has exactly the given mask and begins with the given
    // text; other kinds of line, such as method entries, are skipped.
    bool Traced(unsigned mask, const std::string& start) const {
        for (const auto& line : capture_.Lines()) {
            if (line.kind == KaPaxTrc::TraceObj_t::Ordinary && line.mask == mask && line.text.starts_with(start))
                return true;
        }
        return false;
    }

    // Read at construction, before SetUp changes the mask.
    unsigned saved_ = KaNuvCore::Tracer::GetSOAPTracer().GetMask();
    KaPaxTrc::TraceCapture_t capture_;
};

TEST_F(SOAPElementTraceTest, DroppedCharactersCopiesAndDestructionAreTraced) {
    {
        // e and copy live in this inner block so that their destruction traces exist before the
        // checks after it.
        SOAPElement e;
        Read(e, "<r>lost<c/></r>");
        EXPECT_EQ(Text(e), "<r><c/></r>");
        // Writing the element with a child reports the text it drops, and reading reports each
        // created child with its address.
        EXPECT_TRUE(Traced(9, "SOAPElement::WriteContentTo(): Ignoring characters 'lost' on write."));
        EXPECT_TRUE(Traced(9, "SOAPElement::StartElement(c) created: 0x"));
        // Copy construction traces operator= with the tree's written text, and traces the open tag
        // being written under mask 17.
        const SOAPElement copy(e);
        EXPECT_TRUE(Traced(9, "SOAPElement::operator=(): <r><c/></r>"));
        EXPECT_TRUE(Traced(17, "SOAPElement::WriteOpenTagTo(r)"));
    }
    // Destroying e traces its name and child count, then traces the created child it releases.
    EXPECT_TRUE(Traced(9, "~SOAPElement(r), children: 1 address:0x"));
    EXPECT_TRUE(Traced(9, "Destroying SOAPElement(c) address: 0x"));
}

// p0's text is one the byte-array argument refuses, so Read throws RuntimeException_t. The
// parser's failure is traced with mask 4, and the earlier start of m with mask 9.
TEST_F(SOAPElementTraceTest, FailedParseIsTracedAtCategoryFour) {
    KaPaxArray::CharArray_t bytes;
    KaNuvSoap::SOAPArgByteArray bad(U("p0").GetData(), &bytes);
    const SOAPElement* args[] = {&bad};
    SOAPElement e;
    EXPECT_THROW(Read(e,
                      "<E:Envelope xmlns:E=\"http://schemas.xmlsoap.org/soap/envelope/\"><E:Body><m><p0>QQ=</p0></m>"
                      "</E:Body></E:Envelope>",
                      1, args),
                 KaPaxMsg::RuntimeException_t);
    EXPECT_TRUE(Traced(4, "SOAPParser::Parse() exception encountered."));
    EXPECT_TRUE(Traced(9, "SOAPParser::StartElement(, m, m)"));
    // The two-text constructor traces the qualified name it built.
    const SOAPElement named("a", "b");
    EXPECT_TRUE(Traced(9, "SOAPElement::SOAPElement(a:b)"));
}

}  // namespace
