/*
 * Keeps host and address entries for a domain, unique by case-insensitive address text, and finds
 * the entry that matches a host. AddAddress parses each text, logs and skips texts Address
 * rejects, and for a plain host name also places a twin: a single-label name gains the domain, and
 * a name inside the domain loses it. Sort orders the entries from most to least specific, and
 * Locate returns the first match; a single-label host that matches nothing is retried with the
 * domain appended.
 */
#include "KaNuvHttp/AddressTable.h"
#include <algorithm>
#include <new>
#include <string_view>
#include "KaNuvCore/Messages.h"
#include "KaNuvCore/Object.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/AddressText.h"
#include "KaPaxLog/Log_t.h"
#include "KaPaxMsg/Exception_t.h"

namespace KaNuvHttp {

namespace {

// Any exception from logging is traced and swallowed, so logging a rejected entry cannot make
// AddAddress throw.
void LogInvalidEntry(const KaPaxMsg::Exception_t& e) {
    try {
        KaPaxMsg::Message_t m = KaNuvCore::Messages::Warn(KaNuvCore::Messages::InvalidHostEntry)
                                << e.GetMessageList().Format();
        KaPaxLog::Log(KaPaxMsg::MessageList_t(m));
    } catch (const KaPaxMsg::Exception_t& failure) {
        NUV_TRACE(GetNuvTracer, 1, "Call to KaPaxLog::Log() threw exception: " << failure);
    } catch (...) {
        NUV_TRACE(GetNuvTracer, 1, "Call to KaPaxLog::Log() threw an unknown exception.");
    }
}

std::unique_ptr<Address> MakeEntry(const std::string& text) {
    try {
        return std::make_unique<Address>(text.c_str());
    } catch (const std::bad_alloc&) {
        KaNuvCore::Object::ThrowNoMemory(KaNuvCore::ExceptionTracer::Http, "AddressTable::AddressTable()", __FILE__,
                                         __LINE__);
    }
}

}  // namespace

AddressTable::AddressTable(const char* domain) {
    std::string_view d(domain ? domain : "");
    while (d.starts_with('.')) d.remove_prefix(1);
    domain_ = std::string(d);
}

AddressTable::~AddressTable() = default;

void AddressTable::Place(std::unique_ptr<Address> entry) {
    for (auto& existing : entries_) {
        // A duplicate text, in any letter case, replaces the older entry at that entry's position.
        if (AddressText::EqualsNoCase(existing->GetAddress(), entry->GetAddress())) {
            existing = std::move(entry);
            return;
        }
    }
    entries_.push_back(std::move(entry));
}

void AddressTable::AddAddress(const char* text) {
    std::unique_ptr<Address> entry;
    try {
        entry = MakeEntry(text ? text : "");
    } catch (const KaPaxMsg::IllegalArgumentError_t& e) {
        LogInvalidEntry(e);
        return;
    }
    // Everything needed is read before Place, because moving the entry into Place leaves the local
    // pointer empty.
    const Address& added = *entry;
    std::string name = added.GetAddress();
    int version = added.GetVersion();
    bool wildcard = added.HasWildcard();
    int labels = added.GetSegmentCount();
    // A text that names no host has no twin: qualifying it would name no host again, for ever.
    bool noHost = added.NamesNoHost();
    std::string port(added.GetPort().View());
    Place(std::move(entry));

    // Only plain host names get a twin; an empty domain, IP addresses, patterns and texts that
    // name no host stop here.
    if (domain_.empty() || version != 0 || wildcard || noHost) return;
    if (labels <= 1) {
        // "localhost" never gets a domain twin.
        if (AddressText::EqualsNoCase(name, "localhost")) return;
        // Example: with domain "corp", "db:80" also adds "db.corp:80". That recursive call finds
        // two labels whose tail equals the domain, so it places "db:80" again, replacing the first
        // entry with an equal one.
        AddAddress((name + "." + domain_ + ":" + port).c_str());
        return;
    }
    size_t dot = name.find('.');
    // Only a name whose part after the first dot is exactly the domain gets the short twin;
    // "db.eu.corp" with domain "corp" gets none.
    if (!AddressText::EqualsNoCase(std::string_view(name).substr(dot + 1), domain_)) return;
    try {
        // The short twin is placed directly rather than through AddAddress, so no further twin
        // follows from it.
        Place(MakeEntry(name.substr(0, dot) + ":" + port));
    } catch (const KaPaxMsg::IllegalArgumentError_t& e) {
        LogInvalidEntry(e);
    }
}

void AddressTable::AddAddress(const KaPaxStr::String_t& entry) { AddAddress(entry.c_str()); }

void AddressTable::Sort() {
    // Loopback, exact names, exact addresses, name patterns by labels (most
    // first), IP patterns by '*' segments (fewest first), then the rest.
    auto rank = [](const Address& a) -> std::pair<int, long> {
        std::string_view text = a.GetAddress();
        if (AddressText::EqualsNoCase(text, "localhost") || text == "127.0.0.1") return {0, 0};
        if (a.GetVersion() == 0 && !a.HasWildcard()) return {1, 0};
        if (!a.HasWildcard()) return {2, 0};
        // The count is negated so more labels sort first: "*.a.corp" (3) comes before "*.corp"
        // (2).
        if (a.GetVersion() == 0) return {3, -static_cast<long>(a.GetSegmentCount())};
        // IP patterns with more than seven '*' segments fall into the last group.
        if (a.GetWildcardCount() <= 7) return {4, a.GetWildcardCount()};
        return {5, 0};
    };
    // The sort is stable, so entries of equal rank keep the order in which they were added.
    std::stable_sort(
        entries_.begin(), entries_.end(),
        [&rank](const std::unique_ptr<Address>& x, const std::unique_ptr<Address>& y) { return rank(*x) < rank(*y); });
}

// Returns the first match in list order, so which entry is found depends on Sort having run.
Address* AddressTable::Locate(Address& probe) {
    for (auto& entry : entries_) {
        if (probe.IsMatchedBy(*entry)) return entry.get();
    }
    return nullptr;
}

Address* AddressTable::LocateAddress(const char* host) {
    // An empty table answers without parsing the host.
    if (entries_.empty()) return nullptr;
    std::string text(host ? host : "");
    // The probe goes through the loopback rule too, so "localhost" can match an entry for
    // 127.0.0.1.
    Address probe(text.c_str());
    if (Address* found = Locate(probe)) return found;
    // Example: with domain "corp", the host "db" that matches nothing is tried again as "db.corp".
    if (probe.GetSegmentCount() <= 1 && !domain_.empty()) {
        Address qualified((text + "." + domain_).c_str());
        return Locate(qualified);
    }
    return nullptr;
}

Address* AddressTable::LocateAddress(const KaPaxStr::String_t& host) { return LocateAddress(host.c_str()); }

}  // namespace KaNuvHttp
