// The state of one SOAPElement: names, the three maps in KaPaxStr::Compare key order,
// the children (attached ones not owned, created ones owned) and the parse state.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include "KaNuvSoap/SOAPElement.h"
#include "KaPaxArray/UTF16CharArray_t.h"

namespace KaNuvSoap {

class SOAPElementImpl {
public:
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

    // The characters, collected only while started: characters_ and then charactersUtf8_.
    std::u16string characters_;
    std::string charactersUtf8_;  // not yet asked for as UTF-16
    TextMap namespaces_;          // prefix to URI
    AttributeMap attributes_;     // qualified name to value and type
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
