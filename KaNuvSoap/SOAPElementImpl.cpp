#include "KaNuvSoap/SOAPElementImpl.h"
#include <new>
#include "KaNuvCore/Object.h"
#include "KaNuvCore/TraceSite.h"
#include "KaPaxStr/String_t.h"
#include "KaPaxStr/Utf.h"

namespace KaNuvSoap {

namespace {

KaPaxArray::UTF16CharArray_t Text(const unsigned short* text) {
    return KaPaxArray::UTF16CharArray_t(text, KaPaxArray::UTF16CharArray_t::Strlen(text));
}

}  // namespace

bool SOAPElementImpl::KeyLess::operator()(const KaPaxArray::UTF16CharArray_t& a,
                                          const KaPaxArray::UTF16CharArray_t& b) const {
    return KaPaxStr::Compare(a, b, false) < 0;
}

SOAPElementImpl::SOAPElementImpl(const unsigned short* prefix, const unsigned short* name, const unsigned short* uri) {
    SetNames(prefix, name, uri);
}

SOAPElementImpl::~SOAPElementImpl() {
    while (!created_.empty()) {
        SOAPElement* child = created_.back().get();
        NUV_TRACE(GetSOAPTracer, 9,
                  "Destroying SOAPElement(" << child->GetName() << ")"
                                            << " address: " << static_cast<void*>(child));
        created_.pop_back();
    }
}

void SOAPElementImpl::SetNames(const unsigned short* prefix, const unsigned short* name, const unsigned short* uri) {
    // A bound argument is restarted by an element of its own names: nothing to rebuild.
    if (KaPaxStr::Compare(prefix_.GetData(), prefix, false) == 0 &&
        KaPaxStr::Compare(name_.GetData(), name, false) == 0 && KaPaxStr::Compare(uri_.GetData(), uri, false) == 0)
        return;
    prefix_ = Text(prefix);
    name_ = Text(name);
    uri_ = Text(uri);
    if (prefix_.GetLength() > 0) {
        std::u16string q = prefix_.ToU16String();
        q += u':';
        q += name_.ToU16String();
        qualifiedName_ = KaPaxArray::UTF16CharArray_t(q);
    } else {
        qualifiedName_ = name_;
    }
}

std::u16string& SOAPElementImpl::Characters() {
    if (!charactersUtf8_.empty()) {
        KaPaxStr::AppendUtf8AsUtf16(charactersUtf8_.data(), charactersUtf8_.size(), characters_);
        charactersUtf8_.clear();
    }
    return characters_;
}

void SOAPElementImpl::Restart() {
    namespaces_.clear();
    attributes_.clear();
    children_.clear();
    characters_.clear();
    charactersUtf8_.clear();
    while (!created_.empty()) {
        SOAPElement* child = created_.back().get();
        NUV_TRACE(GetSOAPTracer, 9,
                  "SOAPElement::StartElement(" << child->GetName() << ") delete: " << static_cast<void*>(child));
        created_.pop_back();
    }
    cursor_ = 0;
}

SOAPElement* SOAPElementImpl::NextChild(SOAPElement* self, const unsigned short* prefix, const unsigned short* name,
                                        const unsigned short* uri) {
    SOAPElement* child = nullptr;
    if (cursor_ < static_cast<int>(children_.size())) {
        child = children_[static_cast<size_t>(cursor_)];
    } else {
        std::unique_ptr<SOAPElement> created(new (std::nothrow) SOAPElement(prefix, name, uri));
        if (!created)
            KaNuvCore::Object::ThrowNoMemory(KaNuvCore::ExceptionTracer::SOAP, "SOAPElement::StartElement()", __FILE__,
                                             __LINE__);
        child = created.get();
        created_.push_back(std::move(created));
        NUV_TRACE(GetSOAPTracer, 9, "SOAPElement::StartElement(" << name << ") created: " << static_cast<void*>(child));
        self->AddChildElement(child);
    }
    ++cursor_;
    return child;
}

const unsigned short* SOAPElementImpl::LookUpNamespaceUri(const unsigned short* prefix) const {
    const auto it = namespaces_.find(Text(prefix));
    return it == namespaces_.end() ? nullptr : it->second.GetData();
}

const unsigned short* SOAPElementImpl::LookUpNamespacePrefix(const unsigned short* uri) const {
    for (const auto& [prefix, declared] : namespaces_) {
        if (KaPaxStr::Compare(declared.GetData(), uri, false) == 0) return prefix.GetData();
    }
    return nullptr;
}

}  // namespace KaNuvSoap
