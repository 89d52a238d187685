#include "KaNuvSoap/SOAPElementImpl.h"
#include <sys/mman.h>
#include <unistd.h>
#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <new>
#include <string>
#include "KaNuvCore/Object.h"
#include "KaNuvCore/TraceSite.h"
#include "KaPaxStr/String_t.h"
#include "KaPaxStr/Utf.h"

namespace KaNuvSoap {

namespace {

KaPaxArray::UTF16CharArray_t Text(const unsigned short* text) {
    return KaPaxArray::UTF16CharArray_t(text, KaPaxArray::UTF16CharArray_t::Strlen(text));
}

// True when `held` is the zero-terminated `text` (null counts as empty). An empty text
// is told from its length, without a look at its storage.
bool SameText(const KaPaxArray::UTF16CharArray_t& held, const unsigned short* text) {
    const int length = held.GetLength();
    if (text == nullptr) return length == 0;
    if (length == 0) return *text == 0;
    const unsigned short* h = held.GetData();
    for (int i = 0; i < length; ++i) {
        if (text[i] != h[i] || text[i] == 0) return false;
    }
    return text[length] == 0;
}

// Replaces `out` with the `length` units of `text`, in place when the length stays the same
// (an attribute read again and again mostly has the texts it had).
void AssignText(KaPaxArray::UTF16CharArray_t& out, const unsigned short* text, int length) {
    if (out.GetLength() == length) {
        if (length > 0) std::memmove(out.GetData(), text, static_cast<size_t>(length) * sizeof(unsigned short));
        return;
    }
    out = KaPaxArray::UTF16CharArray_t(text, length);
}

// prefix ":" name, or the name alone when the prefix is empty, into `out`.
void AssignQualifiedName(KaPaxArray::UTF16CharArray_t& out, const unsigned short* prefix, int prefixLength,
                         const unsigned short* name, int nameLength) {
    if (prefixLength == 0) return AssignText(out, name, nameLength);
    const int length = prefixLength + 1 + nameLength;
    // Joined on the stack when short, so that a short name takes no allocation but its own.
    constexpr int StackUnits = 64;
    unsigned short stack[StackUnits];
    std::vector<unsigned short> heap;
    unsigned short* o = stack;
    if (length > StackUnits) {
        heap.resize(static_cast<size_t>(length));
        o = heap.data();
    }
    std::copy(prefix, prefix + prefixLength, o);
    o[prefixLength] = ':';
    std::copy(name, name + nameLength, o + prefixLength + 1);
    AssignText(out, o, length);
}

// The unit in which memory comes to the cache.
constexpr size_t CacheLineBytes = 64;

// Stamps are handed to each thread in blocks of this many, so that making elements takes no
// shared counter each time.
constexpr std::uint64_t NamesStampBlock = 4096;
std::atomic<std::uint64_t> nextNamesStampBlock{1};

size_t RoundToPages(size_t bytes) noexcept {
    static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
}

// The mapping of `oldBytes` at `data`, of which `used` are in use, grown to `newBytes`, by the
// page tables where it has to move. The thread sanitizer does not follow mremap (what it knew of
// the addresses given up would count for the next mapping there): in its build it is copied.
void* Remap(char* data, size_t oldBytes, size_t newBytes, size_t used) noexcept {
#if defined(__SANITIZE_THREAD__)
    void* grown = ::mmap(nullptr, newBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (grown == MAP_FAILED) return grown;
    std::memcpy(grown, data, used);
    ::munmap(data, oldBytes);
    return grown;
#else
    (void)used;
    return ::mremap(data, oldBytes, newBytes, MREMAP_MAYMOVE);
#endif
}

// The heap of a std::u16string of `capacity` units beyond its in-place room.
size_t U16StringBytes(const std::u16string& text) noexcept {
    // The room of an empty string is the library's small-string room. It is read at run time, once:
    // not every compiler takes an empty std::u16string's capacity as a constant expression.
    static const size_t InPlaceUnits = std::u16string().capacity();
    const size_t capacity = text.capacity();
    return capacity <= InPlaceUnits ? 0 : SOAPElementImpl::HeapBlockBytes((capacity + 1) * sizeof(char16_t));
}

std::uint64_t NewNamesStamp() {
    thread_local std::uint64_t next = 0, end = 0;
    if (next == end) {
        next = nextNamesStampBlock.fetch_add(NamesStampBlock, std::memory_order_relaxed);
        end = next + NamesStampBlock;
    }
    return next++;
}

}  // namespace

void SOAPElementImpl::Utf8Text::Free() noexcept {
    if (mapped_)
        ::munmap(data_, room_);
    else if (data_ != inPlace_)
        std::free(data_);
    data_ = nullptr;
    size_ = room_ = 0;
    mapped_ = false;
}

bool SOAPElementImpl::Utf8Text::Grow(size_t bytes) noexcept {
    const size_t needed = bytes + 1;
    if (needed <= room_) return true;
    if (data_ == nullptr && needed <= InPlaceBytes) {
        data_ = inPlace_;
        room_ = InPlaceBytes;
        return true;
    }
    const bool inPlace = data_ == inPlace_;
    if (needed < MappedBytes) {
        const size_t room = std::max<size_t>({needed, 2 * room_, 32});
        if (room < MappedBytes && !mapped_) {
            char* grown = static_cast<char*>(inPlace ? std::malloc(room) : std::realloc(data_, room));
            if (grown == nullptr) return false;
            if (inPlace) std::memcpy(grown, inPlace_, size_ + 1);
            data_ = grown;
            room_ = room;
            return true;
        }
    }
    // A sixteenth more than asked, within MappedBytes and MaxStepBytes, so that a text that
    // comes in many pieces takes few steps and its last step leaves little room unused.
    const size_t step = std::clamp(room_ / 16, MappedBytes, MaxStepBytes);
    const size_t room = RoundToPages(std::max(needed, room_ + step));
    void* grown = MAP_FAILED;
    if (mapped_) {
        grown = Remap(data_, room_, room, size_ + 1);
    } else {
        grown = ::mmap(nullptr, room, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (grown != MAP_FAILED && size_ > 0) std::memcpy(grown, data_, size_ + 1);
        if (grown != MAP_FAILED && !inPlace) std::free(data_);
    }
    if (grown == MAP_FAILED) return false;
    data_ = static_cast<char*>(grown);
    room_ = room;
    mapped_ = true;
    return true;
}

void SOAPElementImpl::Utf8Text::append(const char* text, size_t bytes) {
    if (bytes == 0) return;
    if (!Grow(size_ + bytes))
        KaNuvCore::Object::ThrowNoMemory(KaNuvCore::ExceptionTracer::SOAP, "SOAPElement::AppendCharactersUtf8()",
                                         __FILE__, __LINE__);
    std::memcpy(data_ + size_, text, bytes);
    size_ += bytes;
    data_[size_] = 0;
}

void SOAPElementImpl::Utf8Text::clear() noexcept {
    size_ = 0;
    if (data_ != nullptr) data_[0] = 0;
}

size_t SOAPElementImpl::Utf8Text::HeldBytes() const noexcept {
    if (data_ == nullptr || data_ == inPlace_) return 0;
    return mapped_ ? room_ : HeapBlockBytes(room_);
}

bool SOAPElementImpl::KeyLess::operator()(const KaPaxArray::UTF16CharArray_t& a,
                                          const KaPaxArray::UTF16CharArray_t& b) const {
    return KaPaxStr::Compare(a, b, false) < 0;
}

SOAPElementImpl::SOAPElementImpl(const unsigned short* prefix, const unsigned short* name, const unsigned short* uri) {
    SetNames(prefix, name, uri);
    if (namesStamp_ == 0) namesStamp_ = NewNamesStamp();  // no names: nothing to change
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
    const bool sameNames = SameText(name_, name) && SameText(uri_, uri);
    if (sameNames && SameText(prefix_, prefix)) return;
    if (!sameNames) namesStamp_ = NewNamesStamp();
    const int prefixLength = KaPaxArray::UTF16CharArray_t::Strlen(prefix);
    const int nameLength = KaPaxArray::UTF16CharArray_t::Strlen(name);
    AssignText(prefix_, prefix, prefixLength);
    AssignText(name_, name, nameLength);
    AssignText(uri_, uri, KaPaxArray::UTF16CharArray_t::Strlen(uri));
    AssignQualifiedName(qualifiedName_, prefix, prefixLength, name, nameLength);
}

std::u16string& SOAPElementImpl::Characters() {
    if (!charactersUtf8_.empty()) {
        KaPaxStr::AppendUtf8AsUtf16(charactersUtf8_.c_str(), charactersUtf8_.size(), characters_);
        charactersUtf8_.clear();
    }
    return characters_;
}

KaPaxArray::UTF16CharArray_t SOAPElementImpl::CopyCharacters() const {
    if (charactersUtf8_.empty()) return KaPaxArray::UTF16CharArray_t(characters_);
    if (characters_.empty()) return KaPaxArray::UTF16CharArray_t(charactersUtf8_.c_str());
    std::u16string text = characters_;
    KaPaxStr::AppendUtf8AsUtf16(charactersUtf8_.c_str(), charactersUtf8_.size(), text);
    return KaPaxArray::UTF16CharArray_t(text);
}

size_t SOAPElementImpl::CharactersBytes() const noexcept {
    return U16StringBytes(characters_) + charactersUtf8_.HeldBytes();
}

void SOAPElementImpl::Restart() {
    namespaces_.clear();
    while (!attributes_.empty()) spareAttributes_.push_back(attributes_.extract(attributes_.begin()));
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

void SOAPElementImpl::Drop() noexcept {
    // Attached elements below created ones are reached before their owners go; the parser
    // bounds the depth.
    for (SOAPElement* child : children_)
        if (child != nullptr && child->impl_ != nullptr) child->impl_->Drop();
    namespaces_.clear();
    attributes_.clear();
    spareAttributes_.clear();
    children_.clear();
    // The last created first, as the destructor deletes them.
    while (!created_.empty()) created_.pop_back();
    std::u16string().swap(characters_);
    charactersUtf8_.release();
    cursor_ = 0;
}

void SOAPElementImpl::AddAttribute(const unsigned short* prefix, const unsigned short* name,
                                   const unsigned short* value, const unsigned short* type) {
    using KaPaxArray::UTF16CharArray_t;
    const int prefixLength = UTF16CharArray_t::Strlen(prefix);
    const int nameLength = UTF16CharArray_t::Strlen(name);
    if (spareAttributes_.empty()) {
        UTF16CharArray_t key;
        AssignQualifiedName(key, prefix, prefixLength, name, nameLength);
        attributes_[std::move(key)] = Attribute{Text(value), Text(type)};
        return;
    }
    AttributeMap::node_type node = std::move(spareAttributes_.back());
    spareAttributes_.pop_back();
    AssignQualifiedName(node.key(), prefix, prefixLength, name, nameLength);
    auto placed = attributes_.insert(std::move(node));
    Attribute& attribute = placed.position->second;
    AssignText(attribute.value, value, UTF16CharArray_t::Strlen(value));
    AssignText(attribute.type, type, UTF16CharArray_t::Strlen(type));
    // The name was there already: its entry took the texts, and the node stays spare.
    if (!placed.inserted) spareAttributes_.push_back(std::move(placed.node));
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

void SOAPElementImpl::PrefetchImpl(const SOAPElement* element) noexcept {
    const auto* at = reinterpret_cast<const char*>(element->impl_);
    for (size_t offset = 0; offset < sizeof(SOAPElementImpl); offset += CacheLineBytes) __builtin_prefetch(at + offset);
}

void SOAPElementImpl::PrefetchTexts(const SOAPElement* element) noexcept {
    const SOAPElementImpl* impl = element->impl_;
    __builtin_prefetch(impl->name_.GetData());
    __builtin_prefetch(impl->prefix_.GetData());
    __builtin_prefetch(impl->uri_.GetData());
    __builtin_prefetch(impl->charactersUtf8_.c_str());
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
