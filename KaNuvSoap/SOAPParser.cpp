#include "KaNuvSoap/SOAPParser.h"
#include <algorithm>
#include <new>
#include <utility>
#include "KaNuvCore/Messages.h"
#include "KaNuvCore/Object.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/message/MemoryBody.h"
#include "KaNuvSoap/SOAPNamespace.h"
#include "KaNuvSoap/SoapParseException.h"
#include "KaPaxStr/String_t.h"
#include "KaPaxXml/SAXParser_t.h"

namespace KaNuvSoap {

namespace {

using KaNuvCore::Messages;
using KaPaxArray::UTF16CharArray_t;

const unsigned short EmptyText[] = {0};

const unsigned short* OrEmpty(const unsigned short* text) { return text ? text : EmptyText; }

bool Equal(const unsigned short* a, const unsigned short* b) { return KaPaxStr::Compare(a, b, false) == 0; }

// The part of a qualified name before its first ':', empty when it has none, zero-terminated
// in `out` (reused from tag to tag, so that a tag costs no allocation).
// A name without a prefix, the usual case for arguments, takes one pass and no copy; the
// prefix of the tag or attribute before (xsi of every typed argument) is not copied again.
[[gnu::noinline]] const unsigned short* KeepPrefix(const unsigned short* name, const unsigned short* colon,
                                                   std::u16string& out) {
    const std::u16string_view prefix(reinterpret_cast<const char16_t*>(name), static_cast<size_t>(colon - name));
    if (std::u16string_view(out) != prefix) out.assign(prefix);
    return reinterpret_cast<const unsigned short*>(out.c_str());
}

inline const unsigned short* PrefixOf(const unsigned short* qName, std::u16string& out) {
    const unsigned short* name = OrEmpty(qName);
    const unsigned short* at = name;
    while (*at != 0 && *at != ':') ++at;
    return *at == 0 ? EmptyText : KeepPrefix(name, at, out);
}

KaPaxStr::String_t Narrow(const unsigned short* text) { return KaPaxStr::String_t(OrEmpty(text)); }

std::u16string_view View(const unsigned short* text) {
    return std::u16string_view(reinterpret_cast<const char16_t*>(OrEmpty(text)));
}

constexpr size_t HeapBlockBytes(size_t bytes) { return SOAPElementImpl::HeapBlockBytes(bytes); }

// The heap of one stored UTF-16 text of `units` units (a UTF16CharArray_t with its terminator).
constexpr size_t TextBytes(size_t units) { return HeapBlockBytes((units + 1) * sizeof(unsigned short)); }

size_t TextBytes(const unsigned short* text) { return TextBytes(View(text).size()); }

const SOAPElement* ParentOf(const SOAPElement* element) { return SOAPElementImpl::Of(element).parent_; }

// A node of one of an element's ordered maps, besides the texts it holds.
constexpr size_t MapNodeHeaderBytes = 4 * sizeof(void*);

// An element: its handle and implementation, and its slots in the parent's lists of children
// and of created children, which grow by doubling.
constexpr size_t ElementBytes =
    HeapBlockBytes(sizeof(SOAPElement)) + HeapBlockBytes(sizeof(SOAPElementImpl)) + 2 * 2 * sizeof(void*);
constexpr size_t AttributeEntryBytes =
    HeapBlockBytes(MapNodeHeaderBytes + sizeof(UTF16CharArray_t) + sizeof(SOAPElementImpl::Attribute));
constexpr size_t NamespaceEntryBytes = HeapBlockBytes(MapNodeHeaderBytes + 2 * sizeof(UTF16CharArray_t));

// The index this thread's parsers keep between reads. A parser takes it for the time of its
// read and gives it back at its end; a parse inside another's handler finds an empty one.
SOAPArgIndex& KeptIndex() {
    thread_local SOAPArgIndex kept;
    return kept;
}

}  // namespace

SOAPParser::SOAPParser() { NUV_METHOD_TRACE(GetSOAPProcTracer, "SOAPParser::SOAPParser()"); }

SOAPParser::~SOAPParser() {
    NUV_METHOD_TRACE(GetSOAPProcTracer, "SOAPParser::~SOAPParser()");
    pending_.clear();
    open_.clear();
    if (indexTaken_ && argCount_ <= MaxReusedIndexArguments) std::swap(index_, KeptIndex());
}

void SOAPParser::SetArgs(int count, const SOAPElement** args) {
    NUV_METHOD_TRACE(GetSOAPProcTracer, "SOAPParser::SetArgs()");
    if (count <= 0 || args == nullptr) return;
    argCount_ = count;
    args_ = args;
    indexed_ = count >= IndexedArgumentCount;
    if (!indexed_) return;
    if (!indexTaken_) std::swap(index_, KeptIndex());
    indexTaken_ = true;
    index_.Bind(count, args);
}

void SOAPParser::Reset() {
    // The XML parser's memory went with its parse.
    if (readerCharge_) readerCharge_->Clear();
    pending_.clear();
    current_ = nullptr;
    openText_.clear();
    while (!open_.empty()) {
        SOAPElement* element = open_.back();
        open_.pop_back();
        element->SOAPElement::EndElement(element->GetPrefix(), element->GetName(), element->GetNamespaceUri());
    }
}

void SOAPParser::SetCharge(KaNuvHttp::MemoryBody* charge, long long limitBytes) {
    charge_ = charge;
    chargeLimit_ = limitBytes;
}

void SOAPParser::Read(SOAPElement* root, const KaPaxIo::Reader_t& reader, int argc, const SOAPElement** args,
                      KaNuvHttp::MemoryBody* charge, long long limitBytes) {
    SOAPParser parser;
    parser.SetArgs(argc, args);
    parser.SetCharge(charge, limitBytes);
    parser.Parse(root, reader);
}

void SOAPParser::Parse(SOAPElement* root, const KaPaxIo::Reader_t& reader) {
    NUV_METHOD_TRACE(GetSOAPProcTracer, "SOAPParser::Parse()");
    current_ = root;
    pending_.clear();
    open_.clear();
    openText_.clear();
    treeBytes_ = 0;
    chargedBytes_ = 0;
    method_ = methodParent_ = nullptr;
    try {
        KaPaxXml::SAXParser_t sax;
        sax.SetOptions(KaPaxXml::ParserOptions_t().MaxTokenBytes(static_cast<std::int64_t>(MaxTokenBytes)));
        sax.SetContentHandler(this);
        sax.Parse(KaPaxXml::InputSource_t(reader));
    } catch (const KaPaxXml::SAX::SAXException_t& e) {
        Reset();
        NUV_THROW(SoapParseException, SOAP, Messages::Warn(Messages::SoapSaxException) << e.GetMessageList().Format());
    } catch (const KaPaxMsg::RuntimeException_t& e) {
        Reset();
        NUV_TRACE(GetSOAPTracer, 4, "SOAPParser::Parse() exception encountered." << e);
        throw KaPaxMsg::RuntimeException_t(e.GetMessageList());
    } catch (...) {
        Reset();
        throw;
    }
    Reset();
}

void SOAPParser::InsertNamespaces(SOAPElement* element) {
    NUV_METHOD_TRACE(GetSOAPProcTracer, "SOAPParser::InsertNamespaces()");
    for (const auto& [prefix, uri] : pending_) element->AddNamespace(prefix.GetData(), uri.GetData());
    pending_.clear();
}

void SOAPParser::StartPrefixMapping(const unsigned short* prefix, const unsigned short* uri) {
    NUV_METHOD_TRACE(GetSOAPProcTracer, "SOAPParser::StartPrefixMapping()");
    NUV_TRACE(GetSOAPTracer, 9, "SOAPParser::StartPrefixMapping(" << prefix << ", " << uri << ")");
    const unsigned short* p = OrEmpty(prefix);
    const unsigned short* u = OrEmpty(uri);
    pending_[UTF16CharArray_t(p, UTF16CharArray_t::Strlen(p))] = UTF16CharArray_t(u, UTF16CharArray_t::Strlen(u));
}

const SOAPElement* SOAPParser::BoundArgument(std::u16string_view uri, std::u16string_view localName) {
    if (current_ == nullptr || argCount_ <= 0) return nullptr;
    const SOAPElement* parent = ParentOf(current_);
    if (current_ != method_ || parent != methodParent_) {
        // Only the children of the method element, the one element right under the SOAP body
        // that is neither a fault nor in the envelope namespace, take bound arguments.
        if (parent == nullptr || !Equal(parent->GetName(), SOAPNamespace::Body()) ||
            !Equal(parent->GetNamespaceUri(), SOAPNamespace::Uri()) ||
            Equal(current_->GetName(), SOAPNamespace::Fault()) ||
            Equal(current_->GetNamespaceUri(), SOAPNamespace::Uri()))
            return nullptr;
        method_ = current_;
        methodParent_ = parent;
    }
    if (indexed_) return index_.Find(localName, uri);
    // Both views end at the terminator of the caller's texts.
    const auto* name = reinterpret_cast<const unsigned short*>(localName.data());
    const auto* namespaceUri = reinterpret_cast<const unsigned short*>(uri.data());
    for (int i = 0; i < argCount_; ++i) {
        const SOAPElement* arg = args_[i];
        if (arg != nullptr && Equal(arg->GetName(), name) && Equal(arg->GetNamespaceUri(), namespaceUri)) return arg;
    }
    return nullptr;
}

void SOAPParser::CountElement(size_t uriLength, size_t localNameLength, size_t qNameLength,
                              const KaPaxXml::SAX::Attributes_i& attributes) {
    // Prefix, local name, namespace URI and qualified name; the prefix is at most the qualified name.
    size_t bytes = ElementBytes + 2 * TextBytes(qNameLength) + TextBytes(localNameLength) + TextBytes(uriLength);
    for (const auto& [prefix, declared] : pending_) {
        bytes += NamespaceEntryBytes + TextBytes(static_cast<size_t>(prefix.GetLength())) +
                 TextBytes(static_cast<size_t>(declared.GetLength()));
    }
    // A value is kept as UTF-16: twice its size in the document, and more for a short one.
    for (int i = 0; i < attributes.GetLength(); ++i)
        bytes += AttributeEntryBytes + TextBytes(attributes.GetQName(i)) + TextBytes(attributes.GetValue(i)) +
                 TextBytes(attributes.GetType(i));
    AddTreeBytes(bytes);
}

void SOAPParser::CountText(size_t bytes) {
    if (openText_.empty() || current_ == nullptr) return;
    OpenText& text = openText_.back();
    text.delivered += bytes;
    const size_t held = std::max(SOAPElementImpl::Of(current_).CharactersBytes(), text.delivered);
    if (held <= text.counted) return;
    const size_t more = held - text.counted;
    text.counted = held;
    AddTreeBytes(more);
}

void SOAPParser::AddTreeBytes(size_t bytes) {
    treeBytes_ += bytes;
    if (treeBytes_ > MaxTreeBytes)
        NUV_THROW(SoapParseException, SOAP,
                  Messages::Warn(Messages::SoapTreeTooLarge) << static_cast<unsigned long long>(MaxTreeBytes));
    if (charge_ != nullptr && treeBytes_ > chargedBytes_) Charge();
}

void SOAPParser::Charge() {
    // Ahead of the tree, so that the shared total changes a few times a document, not at every
    // element; what does not fit ahead may still fit as it is.
    const size_t ahead = std::clamp(treeBytes_, MinChargeStepBytes, MaxChargeStepBytes);
    for (const size_t want : {std::min(treeBytes_ + ahead, MaxTreeBytes), treeBytes_}) {
        if (charge_->Reserve(static_cast<long long>(want), chargeLimit_)) {
            chargedBytes_ = want;
            return;
        }
    }
    RefuseCharge(treeBytes_ + static_cast<size_t>(readerCharge_ ? readerCharge_->Counted() : 0));
}

void SOAPParser::RefuseCharge(size_t ownBytes) const {
    // What the document takes does not depend on what else the process holds: one that would not
    // fit even on its own is refused for good, whatever comes later.
    if (chargeLimit_ >= 0 && static_cast<long long>(ownBytes) > chargeLimit_)
        NUV_THROW(SoapParseException, SOAP, Messages::Warn(Messages::SoapTreeOverWholeBudget) << chargeLimit_);
    NUV_THROW(SoapParseException, SOAP, Messages::Warn(Messages::SoapTreeOverBudget) << chargeLimit_);
}

size_t SOAPParser::ReaderHolds(size_t bytes) {
    if (charge_ == nullptr) return static_cast<size_t>(-1);
    if (bytes <= UnchargedReaderBytes) return UnchargedReaderBytes;
    if (!readerCharge_) {
        readerCharge_.reset(new (std::nothrow) KaNuvHttp::MemoryBody);
        if (!readerCharge_)
            KaNuvCore::Object::ThrowNoMemory(KaNuvCore::ExceptionTracer::SOAP, "SOAPParser::ReaderHolds()", __FILE__,
                                             __LINE__);
    }
    // Ahead, as the tree is.
    const size_t ahead = std::clamp(bytes, MinChargeStepBytes, MaxChargeStepBytes);
    for (const size_t want : {bytes + ahead, bytes}) {
        if (readerCharge_->Reserve(static_cast<long long>(want), chargeLimit_)) return want;
    }
    RefuseCharge(bytes + treeBytes_);
}

void SOAPParser::StartElement(const unsigned short* uri, const unsigned short* localName, const unsigned short* qName,
                              const KaPaxXml::SAX::Attributes_i& attributes) {
    NUV_METHOD_TRACE(GetSOAPProcTracer, "SOAPParser::StartElement()");
    uri = OrEmpty(uri);
    localName = OrEmpty(localName);
    if (qName == nullptr) qName = localName;
    NUV_TRACE(GetSOAPTracer, 9, "SOAPParser::StartElement(" << uri << ", " << localName << ", " << qName << ")");
    if (current_ == nullptr) {
        // Only after the root has ended: a second root is no part of this document.
        NUV_THROW(SoapParseException, SOAP,
                  Messages::Warn(Messages::SoapStartElementNull) << Narrow(localName) << Narrow(uri));
    }
    // Each name measured once for the counting and the look-up both.
    const std::u16string_view uriText = View(uri), nameText = View(localName);
    CountElement(uriText.size(), nameText.size(), qName == localName ? nameText.size() : View(qName).size(),
                 attributes);
    if (const SOAPElement* arg = BoundArgument(uriText, nameText)) current_->AddChildElement(arg);

    SOAPElement* started = current_->StartElement(PrefixOf(qName, prefix_), localName, uri);
    if (started == nullptr) {
        NUV_THROW(SoapParseException, SOAP,
                  Messages::Warn(Messages::SoapStartElementNull) << Narrow(localName) << Narrow(uri));
    }
    // A restart may have renamed it.
    if (started == method_ || started == methodParent_) method_ = methodParent_ = nullptr;
    open_.push_back(started);
    current_ = started;
    // An element read again (a bound argument) may keep the room of its last text.
    openText_.push_back(OpenText{SOAPElementImpl::Of(started).CharactersBytes(), 0});
    if (openText_.back().counted > 0) AddTreeBytes(openText_.back().counted);
    // Most tags declare nothing.
    if (!pending_.empty()) InsertNamespaces(started);
    for (int i = 0; i < attributes.GetLength(); ++i) {
        started->AddAttribute(PrefixOf(attributes.GetQName(i), prefix_), OrEmpty(attributes.GetLocalName(i)),
                              OrEmpty(attributes.GetValue(i)), OrEmpty(attributes.GetType(i)));
    }
}

void SOAPParser::Characters(const unsigned short* ch, int start, int length) {
    NUV_METHOD_TRACE(GetSOAPProcTracer, "SOAPParser::Characters()");
    NUV_TRACE(GetSOAPTracer, 9, "SOAPParser: Characters(" << UTF16CharArray_t(ch ? ch + start : ch, length) << ")");
    if (current_ == nullptr) NUV_THROW(SoapParseException, SOAP, Messages::Warn(Messages::SoapCharactersNoElement));
    current_->Characters(ch, start, length);
    if (length > 0) CountText(static_cast<size_t>(length) * sizeof(unsigned short));
}

bool SOAPParser::CharactersUtf8(const char* text, size_t bytes) {
    NUV_METHOD_TRACE(GetSOAPProcTracer, "SOAPParser::CharactersUtf8()");
    // Without an element the text goes through Characters, which refuses it.
    if (current_ == nullptr || !current_->CharactersUtf8(text, bytes)) return false;
    CountText(bytes);
    NUV_TRACE(GetSOAPTracer, 9,
              "SOAPParser: Characters(" << KaPaxArray::CharArray_t(text, static_cast<int>(bytes)) << ")");
    return true;
}

void SOAPParser::EndElement(const unsigned short* uri, const unsigned short* localName, const unsigned short* qName) {
    NUV_METHOD_TRACE(GetSOAPProcTracer, "SOAPParser::EndElement()");
    NUV_TRACE(GetSOAPTracer, 9, "SOAPParser::EndElement(" << uri << ", " << localName << ", " << qName << ")");
    if (current_ == nullptr) {
        NUV_THROW(SoapParseException, SOAP,
                  Messages::Warn(Messages::SoapEndElementNoElement) << Narrow(localName) << Narrow(uri));
    }
    current_->EndElement(PrefixOf(qName ? qName : localName, prefix_), OrEmpty(localName), OrEmpty(uri));
    if (!open_.empty()) open_.pop_back();
    if (!openText_.empty()) openText_.pop_back();
    current_ = open_.empty() ? nullptr : open_.back();
}

}  // namespace KaNuvSoap
