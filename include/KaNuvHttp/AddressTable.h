// A list of host entries (names, name patterns, IP addresses and patterns, each
// with a port), kept most specific first, that answers which entry covers a host.
// Short names and their domain-qualified forms find the same entries.
#pragma once
#include <memory>
#include <string>
#include <vector>
#include "KaNuvHttp/Address.h"
#include "KaPaxStr/String_t.h"

namespace KaNuvHttp {

class AddressTable {
public:
    // `domain` (a leading '.' is ignored) qualifies single-label names; it may be empty.
    explicit AddressTable(const char* domain);
    ~AddressTable();
    AddressTable(const AddressTable&) = delete;
    AddressTable& operator=(const AddressTable&) = delete;

    // Adds "host[:port]" (an IPv6 address with a port in brackets). An entry with
    // the same text, ignoring case, is replaced in place. A name in the table's
    // domain also adds its short or qualified twin. An entry that does not parse
    // is written to the application log (message 110) and skipped.
    void AddAddress(const char* entry);
    void AddAddress(const KaPaxStr::String_t& entry);
    // Puts the entries in lookup order; call it after the last AddAddress.
    void Sort();
    // The first entry, in the current order, that covers the host, or null. The
    // table keeps the pointer. A host text that cannot be parsed throws
    // KaPaxMsg::IllegalArgumentError_t.
    Address* LocateAddress(const char* host);
    Address* LocateAddress(const KaPaxStr::String_t& host);

    int GetCount() const noexcept { return static_cast<int>(entries_.size()); }
    // The entry at `index` in the current order (0 <= index < GetCount()).
    const Address& GetEntry(int index) const { return *entries_.at(static_cast<size_t>(index)); }
    const char* GetDomain() const noexcept { return domain_.c_str(); }

private:
    void Place(std::unique_ptr<Address> entry);
    Address* Locate(Address& probe);

    std::string domain_;
    std::vector<std::unique_ptr<Address>> entries_;
};

}  // namespace KaNuvHttp
