// Finds the bound argument that an element of a SOAP method takes: the first argument in
// array order with the element's local name and namespace URI. Arguments usually come in
// array order, so the one after the last found is tried first; a table of open addressing
// (filled once per read, without an allocation per argument) finds the rest. The names are
// copied into one block at Reset: a look-up compares them there instead of reaching into
// each argument, which a method of many arguments would pay with a cache miss or more each.
// An index can be kept for the next read of an array as long: it is used again as long as the
// arguments it meets are the ones it was built from, by their names' stamps (checked up to
// each argument found, so in array order each argument once, when the read reaches it), and
// rebuilt as soon as one differs.
#pragma once
#include <cstdint>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>
#include "KaNuvSoap/SOAPElement.h"

namespace KaNuvSoap {

class SOAPArgIndex {
public:
    // Binds `count` arguments (null entries allowed), which must outlive the look-ups; their
    // local names and URIs must not change meanwhile (a read restarts an argument only with
    // the ones it has).
    void Reset(int count, const SOAPElement** args);
    // As Reset, but keeps what was built for the last array when `count` is its length: it
    // is rebuilt only once a look-up meets an argument that is not the one it was built from.
    void Bind(int count, const SOAPElement** args);
    // The argument, or null.
    const SOAPElement* Find(std::u16string_view name, std::u16string_view uri);

private:
    // Eight bytes, so that the table of a long argument list is quick to clear and stays in
    // the cache: the hash's low 32 bits are enough to tell candidates apart.
    struct Slot {
        std::uint32_t hash;
        std::int32_t position;  // -1: empty
    };
    // Where an argument's names lie in names_.
    struct Names {
        size_t name, nameLength, uri, uriLength;
    };
    static size_t Hash(std::u16string_view name, std::u16string_view uri) noexcept;
    bool Matches(int position, std::u16string_view name, std::u16string_view uri) const;
    // The array position of the first argument with these names, or -1.
    int Look(size_t hash, std::u16string_view name, std::u16string_view uri) const;
    // The position of the argument these names take as the index was built, or -1.
    int Locate(std::u16string_view name, std::u16string_view uri) const;
    // True when the arguments up to `position` (all of them for -1) are still those the index
    // was built from; moves checked_ on.
    bool Checked(int position);

    const SOAPElement** args_ = nullptr;
    int count_ = 0;
    std::vector<Slot> slots_;         // a power of two, at least twice the arguments
    std::vector<char> firstOfNames_;  // by array position: no earlier argument has the same names
    std::vector<Names> names_;        // by array position; empty for a null argument
    std::u16string text_;             // the names of all arguments, one after another
    // By array position: the stamp of the argument's names when the index was built, 0 for null.
    std::vector<std::uint64_t> stamps_;
    int checked_ = 0;  // the positions before it are known to be unchanged in this read
    int next_ = 0;     // the position after the last argument found
};

}  // namespace KaNuvSoap
