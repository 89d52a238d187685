/*
 * Finds a call's argument by element name and namespace URI. Reset copies every argument's name
 * and URI into one text and records each argument's names stamp. It then fills an open-addressing
 * table with the first argument of each name pair. Bind reuses the table for a new array of the
 * same count. Find first tries the argument after the last one found, and compares stamps lazily
 * so that changed names trigger a rebuild.
 */
#include "KaNuvSoap/SOAPArgIndex.h"
#include <bit>
#include <cstdint>
#include "KaNuvSoap/SOAPElementImpl.h"

namespace KaNuvSoap {

namespace {

std::u16string_view View(const KaPaxArray::UTF16CharArray_t& text) {
    return std::u16string_view(reinterpret_cast<const char16_t*>(text.GetData()),
                               static_cast<size_t>(text.GetLength()));
}

}  // namespace

size_t SOAPArgIndex::Hash(std::u16string_view name, std::u16string_view uri) noexcept {
    // FNV-1a over the units, the name's length between the two texts: argument names are a
    // few units long, for which this costs less than a general hash of each text.
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (const char16_t unit : name) h = (h ^ unit) * 0x100000001b3ULL;
    // Mixing in a value above every UTF-16 unit marks where the name ends, so ("ab", "c") and
    // ("a", "bc") hash apart.
    h = (h ^ (name.size() + 0x10000)) * 0x100000001b3ULL;
    for (const char16_t unit : uri) h = (h ^ unit) * 0x100000001b3ULL;
    // The high half is folded in so the 32 bits kept in a slot depend on all 64.
    return static_cast<size_t>(h ^ (h >> 32));
}

bool SOAPArgIndex::Matches(int position, std::u16string_view name, std::u16string_view uri) const {
    if (stamps_[static_cast<size_t>(position)] == 0) return false;  // null when built
    const Names& n = names_[static_cast<size_t>(position)];
    const std::u16string_view text(text_);
    return text.substr(n.name, n.nameLength) == name && text.substr(n.uri, n.uriLength) == uri;
}

int SOAPArgIndex::Look(size_t hash, std::u16string_view name, std::u16string_view uri) const {
    const size_t mask = slots_.size() - 1;
    // The table is a power of two at least twice the count, so an empty slot (position -1) always
    // ends the probe. Low 32-bit hashes are compared before the texts.
    for (size_t i = hash & mask; slots_[i].position >= 0; i = (i + 1) & mask) {
        if (slots_[i].hash == static_cast<std::uint32_t>(hash) && Matches(slots_[i].position, name, uri))
            return slots_[i].position;
    }
    return -1;
}

void SOAPArgIndex::Bind(int count, const SOAPElement** args) {
    // With the same count and an existing table, only the array changes. checked_ is set to 0 so
    // that each stamp is compared again, against the new array, as Find reaches it.
    if (count != count_ || slots_.empty()) return Reset(count, args);
    args_ = args;
    checked_ = 0;
    next_ = 0;
}

void SOAPArgIndex::Reset(int count, const SOAPElement** args) {
    args_ = args;
    count_ = count;
    checked_ = count;
    next_ = 0;
    // For 3 arguments the table has 8 slots.
    slots_.assign(std::bit_ceil(2 * static_cast<size_t>(count)), Slot{0, -1});
    firstOfNames_.assign(static_cast<size_t>(count), 0);
    names_.assign(static_cast<size_t>(count), Names{0, 0, 0, 0});
    stamps_.assign(static_cast<size_t>(count), 0);
    text_.clear();
    for (int p = 0; p < count; ++p) {
        if (args[p] == nullptr) continue;
        const SOAPElementImpl& impl = SOAPElementImpl::Of(args[p]);
        stamps_[static_cast<size_t>(p)] = impl.namesStamp_;
        const std::u16string_view name = View(impl.name_), uri = View(impl.uri_);
        // All texts are appended before any is hashed, because views into text_ taken during the
        // appending could dangle when it grows.
        names_[static_cast<size_t>(p)] = Names{text_.size(), name.size(), text_.size() + name.size(), uri.size()};
        text_ += name;
        text_ += uri;
    }
    const size_t mask = slots_.size() - 1;
    const std::u16string_view text(text_);
    for (int p = 0; p < count; ++p) {
        if (args[p] == nullptr) continue;
        const Names& n = names_[static_cast<size_t>(p)];
        const std::u16string_view name = text.substr(n.name, n.nameLength), uri = text.substr(n.uri, n.uriLength);
        const size_t hash = Hash(name, uri);
        // Duplicates get neither a slot nor a firstOfNames_ mark, so Find returns the first
        // argument with a given name and URI.
        if (Look(hash, name, uri) >= 0) continue;  // an earlier argument has these names
        size_t i = hash & mask;
        while (slots_[i].position >= 0) i = (i + 1) & mask;
        slots_[i] = Slot{static_cast<std::uint32_t>(hash), p};
        firstOfNames_[static_cast<size_t>(p)] = 1;
    }
}

int SOAPArgIndex::Locate(std::u16string_view name, std::u16string_view uri) const {
    // Fast path for reading in array order: the argument after the last one found is compared
    // directly, without hashing.
    if (next_ < count_ && firstOfNames_[static_cast<size_t>(next_)] && Matches(next_, name, uri)) return next_;
    return Look(Hash(name, uri), name, uri);
}

bool SOAPArgIndex::Checked(int position) {
    // A name that is not found checks every argument, so its absence is confirmed against the
    // current names. checked_ only moves forward, so each argument is compared once per build or
    // bind.
    const int through = position < 0 ? count_ : position + 1;
    for (; checked_ < through; ++checked_) {
        const SOAPElement* arg = args_[checked_];
        const std::uint64_t stamp = arg == nullptr ? 0 : SOAPElementImpl::Of(arg).namesStamp_;
        if (stamp != stamps_[static_cast<size_t>(checked_)]) return false;
    }
    return true;
}

const SOAPElement* SOAPArgIndex::Find(std::u16string_view name, std::u16string_view uri) {
    int position = Locate(name, uri);
    if (!Checked(position)) {
        // Built from other arguments: built again from these, the reading order kept.
        const int next = next_;
        Reset(count_, args_);
        next_ = next;
        position = Locate(name, uri);
    }
    if (position < 0) return nullptr;
    // Lets the next Find in array order take the fast path in Locate.
    next_ = position + 1;
    // The arguments ahead in array order, which usually come next, asked for in stages: the
    // argument three ahead, the implementation of the one two ahead, the texts of the next.
    if (position + 3 < count_ && args_[position + 3] != nullptr) __builtin_prefetch(args_[position + 3]);
    if (position + 2 < count_ && args_[position + 2] != nullptr) SOAPElementImpl::PrefetchImpl(args_[position + 2]);
    if (position + 1 < count_ && args_[position + 1] != nullptr) SOAPElementImpl::PrefetchTexts(args_[position + 1]);
    return args_[position];
}

}  // namespace KaNuvSoap
