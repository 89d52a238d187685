/*
 * Keeps a SOAP element as a handle to a SOAPElementImpl that holds its names, namespace
 * declarations, attributes, text and linked children, and moves it to and from XML. Parse events
 * drive reading: StartElement names this element on its first call and hands later calls down
 * through NextChild, the text calls append while the element is started, and EndElement only
 * clears the started flag. Writing goes through XmlWriter_t as open tag, content and close tag,
 * which subclasses reach by overriding WriteContentTo. Copies are made by writing the other
 * element out and reading that text back in.
 */
#include "KaNuvSoap/SOAPElement.h"
#include <iterator>
#include <new>
#include <typeinfo>
#include "KaNuvCore/Object.h"
#include "KaNuvCore/TraceSite.h"
#include "KaPaxStr/Utf.h"
#include "KaNuvSoap/SOAPElementImpl.h"
#include "KaNuvSoap/SOAPParser.h"
#include "KaPaxCodeset/Codeset_t.h"
#include "KaPaxIo/BufferedWriter_t.h"
#include "KaPaxIo/CharArrayOutputStream_t.h"
#include "KaPaxIo/InputStreamReader_t.h"
#include "KaPaxIo/OutputStreamWriter_t.h"
#include "KaPaxIo/UTF16CharArrayReader_t.h"
#include "KaPaxIo/UTF16CharArrayWriter_t.h"

namespace KaNuvSoap {

namespace {

using KaPaxArray::UTF16CharArray_t;

// Used whenever a caller passes no encoding, for writing and reading alike, and by ToCharArray.
constexpr const char* DefaultEncoding = "UTF-8";

// The impl is allocated without throwing and a failure is reported through the library's no-memory
// exception. The message names the constructor whichever overload called it.
SOAPElementImpl* NewImpl(const unsigned short* prefix, const unsigned short* name, const unsigned short* uri) {
    SOAPElementImpl* impl = new (std::nothrow) SOAPElementImpl(prefix, name, uri);
    if (!impl)
        KaNuvCore::Object::ThrowNoMemory(KaNuvCore::ExceptionTracer::SOAP, "SOAPElement::SOAPElement()", __FILE__,
                                         __LINE__);
    return impl;
}

// Copies a terminated text into an array of Strlen length; it builds the map keys for namespaces
// and for attribute look-ups.
UTF16CharArray_t Text(const unsigned short* text) { return UTF16CharArray_t(text, UTF16CharArray_t::Strlen(text)); }

KaPaxStr::String_t Str(const UTF16CharArray_t& text) { return KaPaxStr::String_t(text); }

}  // namespace

// Every member goes through here, so a null impl_ raises a null-handle exception naming the member
// instead of being dereferenced.
SOAPElementImpl& SOAPElement::Impl(const char* member) const {
    if (!impl_) KaNuvCore::Object::ThrowNullHandle(KaNuvCore::ExceptionTracer::SOAP, member, __FILE__, __LINE__);
    return *impl_;
}

// An element with no names, which the first StartElement of a read will name.
SOAPElement::SOAPElement() : impl_(NewImpl(nullptr, nullptr, nullptr)) {
    NUV_METHOD_TRACE(GetSOAPProcTracer, "SOAPElement::SOAPElement()");
    NUV_TRACE(GetSOAPTracer, 9, "SOAPElement::SOAPElement()");
}

SOAPElement::SOAPElement(const unsigned short* name)
    : SOAPElement(static_cast<const unsigned short*>(nullptr), name, nullptr) {}

SOAPElement::SOAPElement(const unsigned short* prefix, const unsigned short* name)
    : SOAPElement(prefix, name, nullptr) {}

SOAPElement::SOAPElement(const unsigned short* prefix, const unsigned short* name, const unsigned short* namespaceUri)
    : impl_(NewImpl(prefix, name, namespaceUri)) {
    NUV_METHOD_TRACE(GetSOAPProcTracer, "SOAPElement::SOAPElement()");
    NUV_TRACE(GetSOAPTracer, 9, "SOAPElement::SOAPElement(" << impl_->qualifiedName_ << ")");
}

// The widened names are temporaries that end once the delegated constructor returns, so the
// element cannot keep pointers to them.
SOAPElement::SOAPElement(const char* name)
    : SOAPElement(static_cast<const unsigned short*>(nullptr), UTF16CharArray_t(name).GetData(), nullptr) {}

SOAPElement::SOAPElement(const char* prefix, const char* name)
    : SOAPElement(UTF16CharArray_t(prefix).GetData(), UTF16CharArray_t(name).GetData(), nullptr) {}

SOAPElement::SOAPElement(const char* prefix, const char* name, const char* namespaceUri)
    : SOAPElement(UTF16CharArray_t(prefix).GetData(), UTF16CharArray_t(name).GetData(),
                  UTF16CharArray_t(namespaceUri).GetData()) {}

// Delegating, so that the destructor runs when the assignment fails.
SOAPElement::SOAPElement(const SOAPElement& other) : SOAPElement() { *this = other; }

// The copy is made by serialising other and parsing the text back into this element. This element
// thus gets its own names, namespaces, attributes, text and children, rebuilt from the text,
// rather than sharing other's. Self-assignment is a no-op.
SOAPElement& SOAPElement::operator=(const SOAPElement& other) {
    NUV_METHOD_TRACE(GetSOAPProcTracer, "SOAPElement::operator=()");
    if (&other == this) return *this;
    SOAPElementImpl& impl = Impl("SOAPElement::operator=()");
    // An element with an empty name cannot be written as a tag, so the serialise-and-parse route
    // is not used for it.
    if (other.Impl("SOAPElement::operator=()").name_.GetLength() == 0) {
        // Without a name there is no start tag to write: the copy is an unnamed element too.
        impl.Restart();
        impl.SetNames(nullptr, nullptr, nullptr);
        impl.started_ = false;
        return *this;
    }
    // Written without indentation, so the parse does not pick up added white space as text.
    KaPaxIo::UTF16CharArrayWriter_t text;
    other.WriteTo(text, false);
    const UTF16CharArray_t copy = text.ToUTF16CharArray();
    NUV_TRACE(GetSOAPTracer, 9, "SOAPElement::operator=(): " << copy);
    // A copy is a document of its own, whatever state this element was left in.
    impl.started_ = false;
    ReadFrom(KaPaxIo::UTF16CharArrayReader_t(copy));
    return *this;
}

// A null impl_ is tolerated. Only the impl is deleted here: children linked by AddChildElement are
// not owned by this element.
SOAPElement::~SOAPElement() {
    if (!impl_) return;
    NUV_TRACE(GetSOAPTracer, 9,
              "~SOAPElement(" << impl_->qualifiedName_ << "), children: " << static_cast<int>(impl_->created_.size())
                              << " address:" << static_cast<void*>(this));
    delete impl_;
}

// The map is keyed by prefix, so adding a prefix again replaces its URI rather than adding a
// second declaration.
void SOAPElement::AddNamespace(const unsigned short* prefix, const unsigned short* uri) {
    NUV_METHOD_TRACE(GetSOAPProcTracer, "SOAPElement::AddNamespace()");
    Impl("SOAPElement::AddNamespace()").namespaces_[Text(prefix)] = Text(uri);
}

void SOAPElement::AddAttribute(const unsigned short* prefix, const unsigned short* name, const unsigned short* value,
                               const unsigned short* type) {
    NUV_METHOD_TRACE(GetSOAPProcTracer, "SOAPElement::AddAttribute()");
    Impl("SOAPElement::AddAttribute()").AddAttribute(prefix, name, value, type);
}

// The pointer points into the element's own storage and stays valid only until its text changes.
const unsigned short* SOAPElement::CharactersInPlace() const {
    return reinterpret_cast<const unsigned short*>(Impl("SOAPElement::CharactersInPlace()").Characters().c_str());
}

int SOAPElement::GetCharactersLength() const {
    return static_cast<int>(Impl("SOAPElement::GetCharactersLength()").Characters().size());
}

KaPaxArray::UTF16CharArray_t SOAPElement::GetCharacters() const {
    NUV_METHOD_TRACE(GetSOAPProcTracer, "SOAPElement::GetCharacters()");
    // Widened for the caller only: the element keeps its text in the form it came.
    return Impl("SOAPElement::GetCharacters()").CopyCharacters();
}

// Kept in three calls, so a subclass that replaces WriteContentTo still gets the same start and
// end tags.
void SOAPElement::WriteTo(const KaPaxXml::XmlWriter_t& writer) const {
    NUV_METHOD_TRACE(GetSOAPProcTracer, "SOAPElement::WriteTo()");
    WriteOpenTagTo(writer);
    WriteContentTo(writer);
    WriteCloseTagTo(writer);
}

// For UTF-8, the XmlWriter_t writes to the stream directly. Any other encoding goes through an
// encoding writer with a buffer in front of it.
void SOAPElement::WriteTo(const KaPaxIo::OutputStream_t& out, const char* encoding, bool indent) const {
    NUV_METHOD_TRACE(GetSOAPProcTracer, "SOAPElement::WriteTo()");
    const KaPaxCodeset::Codeset_t codeset(encoding ? encoding : DefaultEncoding);
    if (codeset.IsUTF8()) {
        // The writer's own form: no round through UTF-16 and an encoder to the same bytes.
        KaPaxXml::XmlWriter_t::Options_t options;
        options.XmlDecl(false).Indent(indent ? IndentColumns : 0);
        const KaPaxXml::XmlWriter_t writer(out, options);
        WriteTo(writer);
        writer.Close();
        return;
    }
    const KaPaxIo::OutputStreamWriter_t encoder(out, codeset);
    const KaPaxIo::BufferedWriter_t buffered(encoder);
    WriteTo(buffered, indent);
    // Without the flush, characters still held in the buffer would not reach the encoder before
    // the call returns.
    buffered.Flush();
}

// Writes no XML declaration, so the element can be embedded in a larger document; indentation is
// IndentColumns columns or none.
void SOAPElement::WriteTo(const KaPaxIo::Writer_t& out, bool indent) const {
    NUV_METHOD_TRACE(GetSOAPProcTracer, "SOAPElement::WriteTo()");
    KaPaxXml::XmlWriter_t::Options_t options;
    options.XmlDecl(false).Indent(indent ? IndentColumns : 0);
    const KaPaxXml::XmlWriter_t writer(out, options);
    WriteTo(writer);
    writer.Close();
}

// Namespace declarations come before attributes, each in its map's key order; an attribute's type
// is not written.
void SOAPElement::WriteOpenTagTo(const KaPaxXml::XmlWriter_t& writer) const {
    NUV_METHOD_TRACE(GetSOAPProcTracer, "SOAPElement::WriteOpenTagTo()");
    const SOAPElementImpl& impl = Impl("SOAPElement::WriteOpenTagTo()");
    NUV_TRACE(GetSOAPTracer, 17, "SOAPElement::WriteOpenTagTo(" << impl.qualifiedName_ << ")");
    writer.OpenTag(Str(impl.qualifiedName_));
    for (const auto& [prefix, uri] : impl.namespaces_) writer.Namespace(Str(prefix), Str(uri));
    for (const auto& [name, attribute] : impl.attributes_) writer.Attribute(Str(name), Str(attribute.value));
}

// Text is written only when the element has no children: mixed content keeps just the children and
// leaves a trace of the dropped text.
void SOAPElement::WriteContentTo(const KaPaxXml::XmlWriter_t& writer) const {
    NUV_METHOD_TRACE(GetSOAPProcTracer, "SOAPElement::WriteContentTo()");
    SOAPElementImpl& impl = Impl("SOAPElement::WriteContentTo()");
    NUV_TRACE(GetSOAPTracer, 17, "SOAPElement::WriteContentTo(" << impl.qualifiedName_ << ")");
    if (!impl.characters_.empty() || !impl.charactersUtf8_.empty()) {
        if (impl.children_.empty()) {
            // Written from the forms the text is kept in, without widening the element's own.
            KaPaxStr::String_t text(impl.characters_);
            // The UTF-16 part and the UTF-8 part are joined into one data run.
            if (!impl.charactersUtf8_.empty()) text += KaPaxStr::String_t(impl.charactersUtf8_.view());
            writer.Data(text);
        } else {
            NUV_TRACE(GetSOAPTracer, 9,
                      "SOAPElement::WriteContentTo(): Ignoring characters '" << impl.CopyCharacters() << "' on write.");
        }
    }
    // Each child writes its own open tag, content and close tag, so the whole subtree is written
    // depth first.
    for (const SOAPElement* child : impl.children_) child->WriteTo(writer);
}

void SOAPElement::WriteCloseTagTo(const KaPaxXml::XmlWriter_t& writer) const {
    NUV_METHOD_TRACE(GetSOAPProcTracer, "SOAPElement::WriteCloseTagTo()");
    NUV_TRACE(GetSOAPTracer, 17,
              "SOAPElement::WriteCloseTagTo(" << Impl("SOAPElement::WriteCloseTagTo()").qualifiedName_ << ")");
    writer.CloseTag();
}

// The return value is the element that took the names. The first call after construction or
// EndElement restarts this element and names it. While this element is started, each later call
// passes to the child NextChild gives, and so on down, until an element that is not yet started
// takes the names.
SOAPElement* SOAPElement::StartElement(const unsigned short* prefix, const unsigned short* name,
                                       const unsigned short* uri) {
    NUV_METHOD_TRACE(GetSOAPProcTracer, "SOAPElement::StartElement()");
    SOAPElementImpl& impl = Impl("SOAPElement::StartElement()");
    NUV_TRACE(GetSOAPTracer, 9, "SOAPElement::StartElement(" << prefix << ", " << name << ", " << uri << ")");
    if (!impl.started_) {
        impl.Restart();
        impl.SetNames(prefix, name, uri);
        impl.started_ = true;
        return this;
    }
    return impl.NextChild(this, prefix, name, uri)->StartElement(prefix, name, uri);
}

// Ignored unless the element is started and the range is non-empty with a non-negative start. The
// unsigned short units are appended as char16_t units of the same size.
void SOAPElement::Characters(const unsigned short* ch, int start, int length) {
    NUV_METHOD_TRACE(GetSOAPProcTracer, "SOAPElement::Characters()");
    SOAPElementImpl& impl = Impl("SOAPElement::Characters()");
    if (!impl.started_ || !ch || start < 0 || length <= 0) return;
    impl.Characters().append(reinterpret_cast<const char16_t*>(ch + start), static_cast<size_t>(length));
}

bool SOAPElement::CharactersUtf8(const char* text, size_t bytes) {
    // A plain element keeps its text as it came, about half the size of its UTF-16 form. A
    // subclass may take the text its own way through Characters: it is given the text there.
    if (typeid(*this) != typeid(SOAPElement)) return false;
    AppendCharactersUtf8(text, bytes);
    return true;
}

// UTF-8 text is kept as it came only while no UTF-16 text exists. Once some does, further UTF-8
// pieces are widened onto it, so the pieces stay in arrival order within one form.
void SOAPElement::AppendCharactersUtf8(const char* text, size_t bytes) {
    SOAPElementImpl& impl = Impl("SOAPElement::AppendCharactersUtf8()");
    if (!impl.started_ || !text || bytes == 0) return;
    if (impl.characters_.empty())
        impl.charactersUtf8_.append(text, bytes);
    else
        KaPaxStr::AppendUtf8AsUtf16(text, bytes, impl.characters_);
}

// A view whose data is null signals that the text is not purely UTF-8, which callers test before
// falling back to CharactersInPlace.
std::string_view SOAPElement::CharactersUtf8InPlace() const {
    const SOAPElementImpl& impl = Impl("SOAPElement::CharactersUtf8InPlace()");
    return impl.characters_.empty() ? impl.charactersUtf8_.view() : std::string_view();
}

// Only the started flag is cleared; names, text and children stay readable until the next
// StartElement restarts the element.
void SOAPElement::EndElement(const unsigned short* prefix, const unsigned short* name, const unsigned short* uri) {
    NUV_METHOD_TRACE(GetSOAPProcTracer, "SOAPElement::EndElement()");
    SOAPElementImpl& impl = Impl("SOAPElement::EndElement()");
    NUV_TRACE(GetSOAPTracer, 9, "SOAPElement::EndElement(" << prefix << ", " << name << ", " << uri << ")");
    impl.started_ = false;
}

const unsigned short* SOAPElement::GetPrefix() const {
    NUV_METHOD_TRACE(GetSOAPProcTracer, "SOAPElement::GetPrefix()");
    return Impl("SOAPElement::GetPrefix()").prefix_.GetData();
}

const unsigned short* SOAPElement::GetName() const {
    NUV_METHOD_TRACE(GetSOAPProcTracer, "SOAPElement::GetName()");
    return Impl("SOAPElement::GetName()").name_.GetData();
}

const unsigned short* SOAPElement::GetNamespaceUri() const {
    NUV_METHOD_TRACE(GetSOAPProcTracer, "SOAPElement::GetNamespaceUri()");
    return Impl("SOAPElement::GetNamespaceUri()").uri_.GetData();
}

const unsigned short* SOAPElement::GetQualifiedName() const {
    NUV_METHOD_TRACE(GetSOAPProcTracer, "SOAPElement::GetQualifiedName()");
    return Impl("SOAPElement::GetQualifiedName()").qualifiedName_.GetData();
}

const SOAPElement* SOAPElement::GetParent() const {
    NUV_METHOD_TRACE(GetSOAPProcTracer, "SOAPElement::GetParent()");
    return Impl("SOAPElement::GetParent()").parent_;
}

int SOAPElement::GetNamespaceCount() const {
    NUV_METHOD_TRACE(GetSOAPProcTracer, "SOAPElement::GetNamespaceCount()");
    return static_cast<int>(Impl("SOAPElement::GetNamespaceCount()").namespaces_.size());
}

// Walks the ordered map from its start, so each call costs time in proportion to the index; an
// index outside the range gives null.
const unsigned short* SOAPElement::GetNamespacePrefix(int index) const {
    NUV_METHOD_TRACE(GetSOAPProcTracer, "SOAPElement::GetNamespacePrefix()");
    const auto& map = Impl("SOAPElement::GetNamespacePrefix()").namespaces_;
    if (index < 0 || index >= static_cast<int>(map.size())) return nullptr;
    return std::next(map.begin(), index)->first.GetData();
}

const unsigned short* SOAPElement::GetNamespaceUri(int index) const {
    NUV_METHOD_TRACE(GetSOAPProcTracer, "SOAPElement::GetNamespaceUri()");
    const auto& map = Impl("SOAPElement::GetNamespaceUri()").namespaces_;
    if (index < 0 || index >= static_cast<int>(map.size())) return nullptr;
    return std::next(map.begin(), index)->second.GetData();
}

// The nearest element's declaration wins, so a prefix redeclared on a child shadows its parent's.
const unsigned short* SOAPElement::GetNamespaceUri(const unsigned short* prefix) const {
    NUV_METHOD_TRACE(GetSOAPProcTracer, "SOAPElement::GetNamespaceUri()");
    // Iterative: a chain of parents is as long as the tree is deep.
    for (const SOAPElement* e = this; e != nullptr; e = e->Impl("SOAPElement::GetNamespaceUri()").parent_) {
        if (const unsigned short* uri = e->Impl("SOAPElement::GetNamespaceUri()").LookUpNamespaceUri(prefix))
            return uri;
    }
    return nullptr;
}

const unsigned short* SOAPElement::GetNamespacePrefix(const unsigned short* uri) const {
    NUV_METHOD_TRACE(GetSOAPProcTracer, "SOAPElement::GetNamespacePrefix()");
    for (const SOAPElement* e = this; e != nullptr; e = e->Impl("SOAPElement::GetNamespacePrefix()").parent_) {
        if (const unsigned short* prefix = e->Impl("SOAPElement::GetNamespacePrefix()").LookUpNamespacePrefix(uri))
            return prefix;
    }
    return nullptr;
}

int SOAPElement::GetAttributeCount() const {
    NUV_METHOD_TRACE(GetSOAPProcTracer, "SOAPElement::GetAttributeCount()");
    return static_cast<int>(Impl("SOAPElement::GetAttributeCount()").attributes_.size());
}

const unsigned short* SOAPElement::GetAttributeName(int index) const {
    NUV_METHOD_TRACE(GetSOAPProcTracer, "SOAPElement::GetAttributeName()");
    const auto& map = Impl("SOAPElement::GetAttributeName()").attributes_;
    if (index < 0 || index >= static_cast<int>(map.size())) return nullptr;
    return std::next(map.begin(), index)->first.GetData();
}

const unsigned short* SOAPElement::GetAttributeValue(int index) const {
    NUV_METHOD_TRACE(GetSOAPProcTracer, "SOAPElement::GetAttributeValue()");
    const auto& map = Impl("SOAPElement::GetAttributeValue()").attributes_;
    if (index < 0 || index >= static_cast<int>(map.size())) return nullptr;
    return std::next(map.begin(), index)->second.value.GetData();
}

const unsigned short* SOAPElement::GetAttributeType(int index) const {
    NUV_METHOD_TRACE(GetSOAPProcTracer, "SOAPElement::GetAttributeType()");
    const auto& map = Impl("SOAPElement::GetAttributeType()").attributes_;
    if (index < 0 || index >= static_cast<int>(map.size())) return nullptr;
    return std::next(map.begin(), index)->second.type.GetData();
}

// Looked up by the exact qualified name, prefix included; null when no attribute has it.
const unsigned short* SOAPElement::GetAttributeValue(const unsigned short* qualifiedName) const {
    NUV_METHOD_TRACE(GetSOAPProcTracer, "SOAPElement::GetAttributeValue()");
    const auto& map = Impl("SOAPElement::GetAttributeValue()").attributes_;
    const auto it = map.find(Text(qualifiedName));
    return it == map.end() ? nullptr : it->second.value.GetData();
}

// A null child is ignored. The child is not copied or owned: it must outlive this element's use of
// it. Adding the same child twice links it twice, so it is written twice.
void SOAPElement::AddChildElement(const SOAPElement* child) {
    NUV_METHOD_TRACE(GetSOAPProcTracer, "SOAPElement::AddChildElement()");
    SOAPElementImpl& impl = Impl("SOAPElement::AddChildElement()");
    if (!child) return;
    NUV_TRACE(GetSOAPTracer, 9,
              "SOAPElement::AddChildElement(" << child->GetQualifiedName() << ") to " << impl.qualifiedName_);
    // The tree links children it does not own and hands them the parse events: a bound
    // argument is passed in as const and filled all the same.
    SOAPElement* linked = const_cast<SOAPElement*>(child);
    impl.children_.push_back(linked);
    linked->Impl("SOAPElement::SetParent()").SetParent(this);
}

// Only the first link to the child is removed and the child itself is not deleted; the result is
// false for null or an unlinked child.
bool SOAPElement::RemoveChildElement(const SOAPElement* child) {
    NUV_METHOD_TRACE(GetSOAPProcTracer, "SOAPElement::RemoveChildElement()");
    SOAPElementImpl& impl = Impl("SOAPElement::RemoveChildElement()");
    if (!child) return false;
    NUV_TRACE(GetSOAPTracer, 9,
              "SOAPElement::RemoveChildElement(" << child->GetQualifiedName() << ") from " << impl.qualifiedName_);
    for (auto it = impl.children_.begin(); it != impl.children_.end(); ++it) {
        if (*it == child) {
            impl.children_.erase(it);
            return true;
        }
    }
    return false;
}

int SOAPElement::GetChildElementCount() const {
    NUV_METHOD_TRACE(GetSOAPProcTracer, "SOAPElement::GetChildElementCount()");
    return static_cast<int>(Impl("SOAPElement::GetChildElementCount()").children_.size());
}

SOAPElement* SOAPElement::GetChildElement(int index) const {
    NUV_METHOD_TRACE(GetSOAPProcTracer, "SOAPElement::GetChildElement()");
    const auto& children = Impl("SOAPElement::GetChildElement()").children_;
    if (index < 0 || index >= static_cast<int>(children.size())) return nullptr;
    return children[static_cast<size_t>(index)];
}

// Children are tried in the order they were linked, and the first whose name and namespace URI
// both compare equal is returned.
SOAPElement* SOAPElement::GetChildElement(const unsigned short* name, const unsigned short* namespaceUri) const {
    NUV_METHOD_TRACE(GetSOAPProcTracer, "SOAPElement::GetChildElement()");
    for (SOAPElement* child : Impl("SOAPElement::GetChildElement()").children_) {
        if (KaPaxStr::Compare(child->GetName(), name, false) == 0 &&
            KaPaxStr::Compare(child->GetNamespaceUri(), namespaceUri, false) == 0)
            return child;
    }
    return nullptr;
}

KaPaxStr::String_t SOAPElement::ToString(bool indent) const {
    NUV_METHOD_TRACE(GetSOAPProcTracer, "SOAPElement::ToString()");
    return KaPaxStr::String_t(ToCharArray(indent));
}

// The bytes are the UTF-8 form, written into a reset in-memory stream.
KaPaxArray::CharArray_t SOAPElement::ToCharArray(bool indent) const {
    NUV_METHOD_TRACE(GetSOAPProcTracer, "SOAPElement::ToCharArray()");
    const KaPaxIo::CharArrayOutputStream_t bytes;
    bytes.Reset();
    WriteTo(bytes, DefaultEncoding, indent);
    return bytes.ToCharArray();
}

// Impl is called first so a null handle fails before the parser starts. argc and args are passed
// on as the arguments the parser binds.
void SOAPElement::ReadFrom(const KaPaxIo::Reader_t& reader, int argc, const SOAPElement** args) {
    NUV_METHOD_TRACE(GetSOAPProcTracer, "SOAPElement::ReadFrom()");
    Impl("SOAPElement::ReadFrom()");
    SOAPParser::Read(this, reader, argc, args);
}

// UTF-8 is assumed when no encoding is given.
void SOAPElement::ReadFrom(const KaPaxIo::InputStream_t& in, const char* encoding, int argc, const SOAPElement** args) {
    NUV_METHOD_TRACE(GetSOAPProcTracer, "SOAPElement::ReadFrom()");
    Impl("SOAPElement::ReadFrom()");
    const KaPaxCodeset::Codeset_t codeset(encoding ? encoding : DefaultEncoding);
    // No buffer in between: the parser reads in large rounds itself, and takes a UTF-8
    // stream's bytes straight from the decoding reader.
    ReadFrom(KaPaxIo::InputStreamReader_t(in, codeset), argc, args);
}

}  // namespace KaNuvSoap
