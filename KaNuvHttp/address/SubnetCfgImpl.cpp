/*
 * Maps a host, given as a name or an address, to an item taken from a mapping text such as
 * item+(hosts)-(hosts), with entries separated by commas or semicolons. The constructor and Update
 * settle the domain, and ParseMapping then fills two tables: host pattern to item, and item to its
 * excluded hosts. GetMappedItem tries exact matches first, then matching by address or by name
 * wildcard according to the input, then the other kind. Resolved names and addresses are kept in a
 * Query so later steps reuse them, and one mutex guards all state.
 */
#include "KaNuvHttp/SubnetCfgImpl.h"
#include <algorithm>
#include <vector>
#include "KaNuvCore/Messages.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/address/AddressLookup.h"
#include "KaNuvHttp/common/HttpExtensionConfig.h"
#include "KaNuvHttp/Address.h"
#include "KaNuvHttp/HostAddress.h"
#include "KaNuvHttp/IPCache.h"
#include "KaPaxConfig/ConfigNamespace_t.h"
#include "KaPaxLog/Log_t.h"
#include "KaPaxRuntime/App_t.h"
#include "KaPaxThread/MutexLock_t.h"

namespace KaNuvHttp {

namespace {

// A pattern counts as an address when IPAddress reports a version for it; any other text is a host
// name or a name wildcard.
bool IsIPPattern(const std::string& text) { return IPAddress::GetIPVersion(text.c_str()) != 0; }

}  // namespace

SubnetCfgImpl::SubnetCfgImpl(const char* key, const KaPaxConfig::Configuration_t& configuration, Purpose purpose)
    : key_(key ? key : ""), purpose_(purpose) {
    KaPaxThread::MutexLock_t guard(lock_);
    // The domain is settled before parsing because ParseMapping stores the alternative form of
    // each plain name, and that form depends on the domain.
    ReadDomain(configuration);
    InitDomain();
    mapping_ = configuration.GetAttrValue(key_.c_str()).Std();
    ParseMapping(mapping_);
}

SubnetCfgImpl::~SubnetCfgImpl() = default;

void SubnetCfgImpl::DestroyThis() {
    { NUV_METHOD_TRACE(GetHttpProcTracer, "SubnetCfgImpl::DestroyThis()"); }
    delete this;
}

void SubnetCfgImpl::ReadDomain(const KaPaxConfig::Configuration_t& first) {
    // HARG_ID picks the resource group; DOMAIN is then taken from the given configuration, the
    // extension configuration or nuv.http, whichever is first non-empty.
    KaPaxStr::String_t group = first.GetAttrValue("HARG_ID");
    if (group.IsEmpty()) group = KaPaxRuntime::App_t::GetKAResourceGroup();
    KaPaxConfig::Configuration_t http = KaPaxConfig::ConfigNamespace_t(KaPaxStr::String_t("nuv.http"), group).Open();
    KaPaxConfig::Configuration_t ext = HttpExtensionConfig::Open(group);
    KaPaxStr::String_t value = first.GetAttrValue("DOMAIN");
    if (value.IsEmpty()) value = ext.GetAttrValue("DOMAIN");
    if (value.IsEmpty()) value = http.GetAttrValue("DOMAIN");
    domain_ = value.Std();
}

void SubnetCfgImpl::InitDomain() {
    std::string local = IPCache::GetHostName().ToStdString();
    size_t dot = local.find('.');
    // The own name's suffix overrides the configured domain unless the dot comes first: host.a.b
    // gives a.b, and .x keeps the configured value.
    if (dot != std::string::npos && dot > 0) domain_ = local.substr(dot + 1);
    size_t first = domain_.find_first_not_of('.');
    if (first == std::string::npos) {
        domain_.clear();
    } else {
        domain_.erase(0, first);
        // Normalised to exactly one leading dot, so a.b and ..a.b both become .a.b, ready to
        // append to a bare name.
        domain_.insert(domain_.begin(), '.');
    }
    if (domain_.empty()) return;
    std::string alternative = GetAlternativeName(local);
    // With domain .a.b, own name host.a.b registers host as the alternative own name, and own name
    // host registers host.a.b.
    if (!alternative.empty()) IPCache::SetAlternativeHostName(KaPaxArray::CharArray_t(alternative));
}

// Switches between short and qualified form: h gives h.a.b, h.a.b gives h, and a name in another
// domain such as h.c.d comes back unchanged.
std::string SubnetCfgImpl::GetAlternativeName(const std::string& name) const {
    if (domain_.empty()) return name;
    size_t dot = name.find('.');
    if (dot == std::string::npos) return name + domain_;
    if (std::string_view(name).substr(dot) == domain_) return name.substr(0, dot);
    return name;
}

void SubnetCfgImpl::Update(const KaPaxConfig::ChangedConfiguration_t& changed) {
    NUV_METHOD_TRACE(GetHttpProcTracer, "SubnetCfgImpl::Update(ChangedConfiguration_t const &)");
    KaPaxThread::MutexLock_t guard(lock_);
    // Both flags are read before anything is applied, so a domain change also reparses an
    // unchanged mapping, whose alternative names depend on the domain.
    bool domainChanged = changed.HasChanged("DOMAIN");
    bool mappingChanged = changed.HasChanged(key_.c_str());
    if (domainChanged) {
        ReadDomain(changed);
        NUV_TRACE(GetHttpClientTracer, 17, "SubnetCfgImpl: DOMAIN has changed to " << domain_.c_str());
        InitDomain();
    }
    // A change object carries the state of its own namespace, which need not be
    // the one the mapping came from: only a change of the key itself replaces it.
    if (mappingChanged) mapping_ = changed.GetAttrValue(key_.c_str()).Std();
    if (mappingChanged || domainChanged) ParseMapping(mapping_);
}

void SubnetCfgImpl::LogInvalidHost(const KaPaxMsg::Exception_t& e) const {
    try {
        // Proxy lists warn without the key; other purposes name the key the bad entry came from.
        const KaPaxMsg::Message_t m = purpose_ == Purpose::ProxyList
                                          ? KaNuvCore::Messages::Warn(KaNuvCore::Messages::InvalidProxyEntry)
                                                << e.GetMessageList().Format()
                                          : KaNuvCore::Messages::Warn(KaNuvCore::Messages::InvalidServerEntry)
                                                << key_ << e.GetMessageList().Format();
        // Logging failures are traced and not passed on, so one bad host never stops the parse.
        KaPaxLog::Log(KaPaxMsg::MessageList_t(m));
    } catch (const KaPaxMsg::Exception_t& failure) {
        NUV_TRACE(GetNuvTracer, 1, "Call to KaPaxLog::Log() threw exception: " << failure);
    } catch (...) {
        NUV_TRACE(GetNuvTracer, 1, "Call to KaPaxLog::Log() threw an unknown exception.");
    }
}

void SubnetCfgImpl::Include(ParseState& state, const std::string& host) {
    // Set even for an empty or invalid host, so an entry written with +() gets no default *
    // pattern.
    state.includeSeen = true;
    if (host.empty()) return;
    try {
        Address address(host.c_str());
        // A plain name is stored in both forms, h and h.a.b, so either spelling of a query finds
        // it. Address patterns and wildcards are stored only as written, and a later entry for the
        // same host replaces the earlier item.
        if (!IsIPPattern(host) && !address.HasWildcard()) hosts_[GetAlternativeName(host)] = state.item;
        hosts_[host] = state.item;
    } catch (const KaPaxMsg::IllegalArgumentError_t& e) {
        LogInvalidHost(e);
    }
}

void SubnetCfgImpl::Exclude(ParseState& state, const std::string& host) {
    if (host.empty()) return;
    try {
        Address address(host.c_str());
        // Exclusions get the same two forms; an invalid host is logged and skipped.
        if (!IsIPPattern(host) && !address.HasWildcard()) state.excluded.insert(GetAlternativeName(host));
        state.excluded.insert(host);
    } catch (const KaPaxMsg::IllegalArgumentError_t& e) {
        LogInvalidHost(e);
    }
}

void SubnetCfgImpl::EndEntry(ParseState& state) {
    // An entry without +(...) stands for every host: proxyB alone maps * to proxyB.
    if (!state.includeSeen) hosts_["*"] = state.item;
    auto earlier = exclusions_.find(state.item);
    if (earlier != exclusions_.end()) {
        // A repeated item merges its earlier exclusions into the new set, which the assignment
        // below then stores in place of the old one.
        HostSet previous = earlier->second;
        for (const std::string& host : previous) Exclude(state, host);
    }
    exclusions_[state.item] = state.excluded;
}

void SubnetCfgImpl::ParseMapping(std::string_view raw) {
    // Both tables are rebuilt on every parse; a mapping of only spaces leaves them empty, and
    // GetMappedItem then answers with an empty item.
    hosts_.clear();
    exclusions_.clear();
    std::string value;
    value.reserve(raw.size());
    for (char c : raw) {
        // Only spaces are removed here; carriage returns and newlines are skipped in the loop
        // below.
        if (c != ' ') value += c;
    }
    if (value.empty()) return;

    enum class Mode { None, Include, Exclude } mode = Mode::None;
    bool inBrackets = false;
    ParseState state;
    std::string host;
    auto takeHost = [&]() {
        if (mode == Mode::Include)
            Include(state, host);
        else if (mode == Mode::Exclude)
            Exclude(state, host);
        host.clear();
    };
    for (size_t i = 0; i < value.size(); ++i) {
        char c = value[i];
        char next = i + 1 < value.size() ? value[i + 1] : '\0';
        if (c == '\r' || c == '\n') continue;
        // Trace of proxyA+(*.a.b,h1)-(h2),proxyB: proxyA gathers as item text, +( and -( switch
        // the mode, and the inner comma and each ) hand over a host. The outer comma then closes
        // the entry and starts proxyB with a fresh state.
        if (c == '(') {
            inBrackets = true;
        } else if (c == ')') {
            inBrackets = false;
            takeHost();
        } else if (c == '+' && next == '(') {
            mode = Mode::Include;
        } else if (c == '-' && next == '(') {
            mode = Mode::Exclude;
        } else if (c == ',' || c == ';') {
            if (inBrackets) {
                takeHost();
            } else {
                EndEntry(state);
                mode = Mode::None;
                state = ParseState();
            }
        } else if (mode != Mode::None) {
            host += c;
        } else {
            state.item += c;
        }
    }
    // The last entry has no separator after it, so it is closed here.
    EndEntry(state);
}

void SubnetCfgImpl::CompleteAddress(Query& query) const {
    // Fills in what the caller did not give: an unresolved name serves as its own address, and a
    // reverse-looked-up name gets the domain when it has no dot but is not used when it looks like
    // an address.
    if (query.address.empty()) {
        query.address = AddressLookup::IPOf(query.name);
        if (query.address.empty()) query.address = query.name;
    }
    if (query.name.empty()) {
        std::string node = AddressLookup::NameOf(query.address);
        if (!node.empty() && !IsIPPattern(node))
            query.name = node.find('.') != std::string::npos ? node : node + domain_;
        if (query.name.empty()) query.name = query.address;
    }
}

const IPAddress& SubnetCfgImpl::GetIP(Query& query) const {
    // The address is converted once per query; later calls return the stored IPAddress.
    if (!query.addressMade) {
        if (query.address.empty()) CompleteAddress(query);
        query.ip = AddressLookup::ToIP(query.address);
        query.addressMade = true;
    }
    return query.ip;
}

std::optional<std::string> SubnetCfgImpl::ExactPass(Query& query) const {
    // Returns the first pattern in table order that matches the query without wildcard matching.
    // Plain names are compared with the name, or through their resolved address for an address
    // query. Address patterns are compared as text with the address, which a name query resolves
    // only when needed. Address patterns with wildcards or ranges, and name wildcards in an
    // address query, are left to the later passes.
    for (const auto& [pattern, item] : hosts_) {
        if (pattern.empty()) continue;
        bool ipPattern = IsIPPattern(pattern);
        if (!query.addressInput) {
            if (!ipPattern) {
                if (AddressText::EqualsNoCase(pattern, query.name)) return item;
                continue;
            }
            IPAddress p = AddressLookup::ToIP(pattern);
            if (p.GetWildcardCount() != 0 || p.HasRange()) continue;
            CompleteAddress(query);
            if (AddressText::EqualsNoCase(pattern, query.address)) return item;
        } else if (ipPattern) {
            if (AddressText::EqualsNoCase(pattern, query.address)) return item;
        } else if (pattern[0] != '*') {
            CompleteAddress(query);
            if (AddressText::EqualsNoCase(AddressLookup::IPOf(pattern), query.address)) return item;
        }
    }
    return std::nullopt;
}

bool SubnetCfgImpl::IsExcludedByIP(Query& query, const std::string& item) const {
    auto record = exclusions_.find(item);
    if (record == exclusions_.end()) return false;
    const HostSet& set = record->second;
    // The exact name is checked first. Then each excluded entry is tried as an address pattern
    // against the address, as a name wildcard against the name, or as a plain name through its
    // resolved address.
    if (!query.name.empty() && set.count(query.name)) return true;
    std::optional<HostAddress> name;
    for (const std::string& x : set) {
        if (x.empty()) continue;
        if (IsIPPattern(x)) {
            if (GetIP(query).IsMatchedBy(AddressLookup::ToIP(x))) return true;
        } else if (x[0] == '*') {
            // The query name is parsed once and reused for every wildcard in the set.
            if (!name) name = HostAddress(query.name.c_str());
            if (name->IsMatchedBy(HostAddress(x.c_str()))) return true;
        } else {
            std::string ip = AddressLookup::IPOf(x);
            if (!ip.empty() && AddressText::EqualsNoCase(ip, query.address)) return true;
        }
    }
    return false;
}

std::string SubnetCfgImpl::MatchByIP(Query& query) const {
    // Address patterns, the catch-all * and plain names resolved to an address are tried in table
    // order. Name wildcards other than * are skipped, and a match still loses to an exclusion of
    // its item.
    for (const auto& [pattern, item] : hosts_) {
        if (pattern.empty()) continue;
        if (IsIPPattern(pattern)) {
            if (GetIP(query).IsMatchedBy(AddressLookup::ToIP(pattern)) && !IsExcludedByIP(query, item)) return item;
        } else if (pattern == "*") {
            // GetIP completes a missing address before the exclusion check uses it.
            GetIP(query);
            if (!IsExcludedByIP(query, item)) return item;
        } else if (pattern[0] != '*') {
            std::string ip = AddressLookup::IPOf(pattern);
            if (ip.empty()) continue;
            if (GetIP(query).IsMatchedBy(AddressLookup::ToIP(ip)) && !IsExcludedByIP(query, item)) return item;
        }
    }
    return std::string();
}

int SubnetCfgImpl::LevelOf(const Query& query, std::string_view pattern) const {
    // Level i is "*" followed by the name from its (i+1)-th '.', and the last level "*".
    const std::string& q = query.name;
    // For h.x.a.b: * gives 3, *.a.b gives 1 and *.x.a.b gives 0, while *.c.d or a plain name gives
    // -1, so a smaller level is a more specific match.
    if (pattern == "*") return static_cast<int>(std::count(q.begin(), q.end(), '.'));
    if (pattern.size() < 2 || pattern[0] != '*' || pattern[1] != '.') return -1;
    std::string_view suffix = pattern.substr(1);
    if (suffix.size() > q.size()) return -1;
    size_t at = q.size() - suffix.size();
    if (!AddressText::EqualsNoCase(std::string_view(q).substr(at), suffix)) return -1;
    return static_cast<int>(std::count(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(at), '.'));
}

bool SubnetCfgImpl::IsExcludedByName(Query& query, const std::string& item, int level) const {
    auto record = exclusions_.find(item);
    if (record == exclusions_.end()) return false;
    const HostSet& set = record->second;
    if (set.count(query.name)) return true;
    // With the item matched through *.a.b at level 1, an excluded *.x.a.b removes h.x.a.b, but an
    // excluded * at level 3 does not.
    for (const std::string& x : set) {
        int l = LevelOf(query, x);
        // Only the name itself and patterns more specific than the matching one exclude.
        if (l >= 0 && l < level) return true;
        // Address exclusions count only when the query already holds its IPAddress; this pass
        // converts none itself.
        if (query.addressMade && IsIPPattern(x) && query.ip.IsMatchedBy(AddressLookup::ToIP(x))) return true;
    }
    return false;
}

std::string SubnetCfgImpl::MatchByName(Query& query) const {
    if (query.name.empty()) {
        std::string node = AddressLookup::NameOf(query.address);
        // For an address query the name comes from the reverse lookup and is qualified through the
        // domain when it has no dot.
        query.name = node.find('.') != std::string::npos ? node : GetAlternativeName(node);
    }
    if (!query.addressMade && !query.address.empty()) {
        query.ip = AddressLookup::ToIP(query.address);
        query.addressMade = true;
    }
    if (query.name.empty()) return std::string();

    struct Candidate {
        int level;
        bool ipPattern;
        const std::string* pattern;
        const std::string* item;
    };
    std::vector<Candidate> candidates;
    for (const auto& [pattern, item] : hosts_) {
        if (pattern.empty()) continue;
        if (IsIPPattern(pattern)) {
            // Address patterns rank with the most specific name wildcards at level 0; plain names
            // never become candidates, because LevelOf rejects them.
            candidates.push_back({0, true, &pattern, &item});
        } else if (int level = LevelOf(query, pattern); level >= 0) {
            candidates.push_back({level, false, &pattern, &item});
        }
    }
    // stable_sort keeps table order among equal levels, so a tie goes to the pattern met first.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.level < b.level; });
    for (const Candidate& c : candidates) {
        if (c.ipPattern) {
            if (query.addressMade && query.ip.IsMatchedBy(AddressLookup::ToIP(*c.pattern)) &&
                !IsExcludedByName(query, *c.item, 0)) {
                return *c.item;
            }
        } else if (!IsExcludedByName(query, *c.item, c.level)) {
            return *c.item;
        }
    }
    return std::string();
}

KaPaxArray::CharArray_t SubnetCfgImpl::GetMappedItem(const KaPaxArray::CharArray_t& host) {
    KaPaxThread::MutexLock_t guard(lock_);
    std::string text = host.ToStdString();
    Query query;
    // Text that IPAddress recognises is an address; a bare name gets the domain, so h becomes
    // h.a.b with domain .a.b.
    if (IPAddress(text.c_str()).GetIPVersion() != 0) {
        query.addressInput = true;
        query.address = text;
    } else {
        query.name = text.find('.') != std::string::npos ? text : text + domain_;
    }
    // An empty table answers empty before anything is resolved.
    if (hosts_.empty()) return KaPaxArray::CharArray_t();
    if (std::optional<std::string> exact = ExactPass(query)) return KaPaxArray::CharArray_t(*exact);
    std::string item = query.addressInput ? MatchByIP(query) : MatchByName(query);
    // The matcher that suits the input runs first, and the other one only when it finds nothing;
    // an empty text means no item applies.
    if (item.empty()) item = query.addressInput ? MatchByName(query) : MatchByIP(query);
    return KaPaxArray::CharArray_t(item);
}

std::string SubnetCfgImpl::GetDomain() const {
    KaPaxThread::MutexLock_t guard(lock_);
    return domain_;
}

SubnetCfgImpl::HostTable SubnetCfgImpl::GetHostTable() const {
    KaPaxThread::MutexLock_t guard(lock_);
    // Copies are returned, so callers read the tables without holding the lock.
    return hosts_;
}

SubnetCfgImpl::ExclusionTable SubnetCfgImpl::GetExclusionTable() const {
    KaPaxThread::MutexLock_t guard(lock_);
    return exclusions_;
}

}  // namespace KaNuvHttp
