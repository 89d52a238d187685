// The state of one SOAPElement: names, the three maps in KaPaxStr::Compare key order,
// the children (attached ones not owned, created ones owned) and the parse state.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include "KaNuvSoap/SOAPElement.h"
#include "KaPaxArray/UTF16CharArray_t.h"

namespace KaNuvSoap {

class SOAPElementImpl {
public:
    // What the allocator hands out for a request of `bytes`: a header word, rounded up to its
    // 16-byte granularity, 32 at the least.
    static constexpr size_t HeapBlockBytes(size_t bytes) {
        return std::max<size_t>(32, (bytes + sizeof(size_t) + 15) / 16 * 16);
    }

    // Character data kept as UTF-8, zero-terminated once it holds anything. A long text grows
    // in a mapping of its own, which the system moves by its page tables instead of copying,
    // in steps of a sixteenth of what it holds, MappedBytes to MaxStepBytes: the text takes
    // about its own size, with no doubling room and no second copy while it grows, as a
    // std::string would take.
    class Utf8Text {
    public:
        // A text this short, with its terminator, is kept in the object itself: most arguments are.
        static constexpr size_t InPlaceBytes = 16;
        // From this size on the text is kept in a mapping of its own.
        static constexpr size_t MappedBytes = 64 * 1024;
        // The most a mapped text grows by beyond what it is asked for.
        static constexpr size_t MaxStepBytes = 1024 * 1024;

        Utf8Text() = default;
        ~Utf8Text() { Free(); }
        Utf8Text(const Utf8Text&) = delete;
        Utf8Text& operator=(const Utf8Text&) = delete;

        bool empty() const noexcept { return size_ == 0; }
        size_t size() const noexcept { return size_; }
        // Zero-terminated, never null.
        const char* c_str() const noexcept { return data_ ? data_ : ""; }
        std::string_view view() const noexcept { return std::string_view(c_str(), size_); }
        // Throws the library's allocation failure (message 15) when no memory is left; the
        // text is then as it was.
        void append(const char* text, size_t bytes);
        // Empties it. The room is kept for the next text, as a string keeps its capacity: an
        // element read again and again (a bound argument) takes no allocation and no new pages.
        void clear() noexcept;
        // The memory the text takes now.
        size_t HeldBytes() const noexcept;
        // Empties it and lets its room go.
        void release() noexcept { Free(); }

    private:
        void Free() noexcept;
        // Room for at least `bytes` and the terminator; false when no memory is left.
        bool Grow(size_t bytes) noexcept;

        char* data_ = nullptr;  // null, inPlace_, a heap block or a mapping
        size_t size_ = 0;
        size_t room_ = 0;  // bytes of data_, the terminator's included
        bool mapped_ = false;
        char inPlace_[InPlaceBytes];
    };

    // Orders keys by the platform's UTF-16 comparison, as every index and every write walks them.
    struct KeyLess {
        bool operator()(const KaPaxArray::UTF16CharArray_t& a, const KaPaxArray::UTF16CharArray_t& b) const;
    };
    struct Attribute {
        KaPaxArray::UTF16CharArray_t value;
        KaPaxArray::UTF16CharArray_t type;
    };
    using TextMap = std::map<KaPaxArray::UTF16CharArray_t, KaPaxArray::UTF16CharArray_t, KeyLess>;
    using AttributeMap = std::map<KaPaxArray::UTF16CharArray_t, Attribute, KeyLess>;

    SOAPElementImpl(const unsigned short* prefix, const unsigned short* name, const unsigned short* uri);
    // Deletes the created children, the last created first.
    ~SOAPElementImpl();
    SOAPElementImpl(const SOAPElementImpl&) = delete;
    SOAPElementImpl& operator=(const SOAPElementImpl&) = delete;

    void SetNames(const unsigned short* prefix, const unsigned short* name, const unsigned short* uri);
    // Everything but the parent link and the names goes; created children are deleted.
    void Restart();
    // As Restart, and the room kept for the next read goes too, in this element and in every
    // element below it, attached ones included (what a read put in them; the objects stay).
    void Drop() noexcept;
    // Stores value and type under prefix ":" name (or the name alone), replacing both when
    // that qualified name is there already.
    void AddAttribute(const unsigned short* prefix, const unsigned short* name, const unsigned short* value,
                      const unsigned short* type);
    void SetParent(SOAPElement* parent) { parent_ = parent; }
    // Called on the implementation of the owner `self`; returns the child that the next
    // start tag goes to: the one at the cursor, else a new created child.
    SOAPElement* NextChild(SOAPElement* self, const unsigned short* prefix, const unsigned short* name,
                           const unsigned short* uri);
    const unsigned short* LookUpNamespaceUri(const unsigned short* prefix) const;
    // Ask the cache ahead of time for what a read touches of an element it has not reached
    // yet, in two steps: first the implementation (the element itself must have been asked
    // for before), then, once that has come, the texts it holds. The bound arguments of a
    // method are read one after another a few hundred bytes of document apart; without this a
    // method of many arguments waits for memory at each of them several times over.
    static void PrefetchImpl(const SOAPElement* element) noexcept;
    // The state of `element` (never without one), for the parser's per-element paths: no
    // traced accessor, and the names come with their lengths.
    static const SOAPElementImpl& Of(const SOAPElement* element) noexcept { return *element->impl_; }
    static SOAPElementImpl& Of(SOAPElement& element) noexcept { return *element.impl_; }
    static void PrefetchTexts(const SOAPElement* element) noexcept;
    const unsigned short* LookUpNamespacePrefix(const unsigned short* uri) const;

    // Tells this element's local name and namespace URI from every other pair an element
    // had or has in this process: a new stamp is taken whenever they change (never 0).
    std::uint64_t namesStamp_ = 0;
    KaPaxArray::UTF16CharArray_t prefix_;
    KaPaxArray::UTF16CharArray_t name_;
    KaPaxArray::UTF16CharArray_t uri_;
    KaPaxArray::UTF16CharArray_t qualifiedName_;  // prefix ":" name, or the name alone
    SOAPElement* parent_ = nullptr;
    // The characters as UTF-16, with those held as UTF-8 widened onto them first.
    std::u16string& Characters();
    // The characters as UTF-16, leaving them in the form they are kept.
    KaPaxArray::UTF16CharArray_t CopyCharacters() const;
    // The characters when they are all held as UTF-8 (zero-terminated), else null.
    const char* Utf8InPlace() const noexcept { return characters_.empty() ? charactersUtf8_.c_str() : nullptr; }
    // The memory the characters take now, in the forms they are kept.
    size_t CharactersBytes() const noexcept;

    // The characters, collected only while started: characters_ and then charactersUtf8_.
    std::u16string characters_;
    Utf8Text charactersUtf8_;  // not yet asked for as UTF-16
    TextMap namespaces_;       // prefix to URI
    AttributeMap attributes_;  // qualified name to value and type
    // The nodes of the attributes a restart dropped, with their texts' room: an element read
    // again and again (a bound argument) takes its attributes without an allocation. Never
    // more than the element held at once.
    std::vector<AttributeMap::node_type> spareAttributes_;
    std::vector<SOAPElement*> children_;
    std::vector<std::unique_ptr<SOAPElement>> created_;  // owned, in creation order
    int cursor_ = 0;                                     // slot of children_ that the next child start tag fills
    bool started_ = false;
};

}  // namespace KaNuvSoap
