// The implementation behind a SubnetCfg handle: the table from host pattern to
// item and the exclusions of each item, parsed from the mapping value, and the
// lookup of a host's item over them.
#pragma once
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include "KaNuvHttp/AddressText.h"
#include "KaNuvHttp/IPAddress.h"
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxConfig/ChangedConfiguration_t.h"
#include "KaPaxConfig/Configuration_t.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxRef/RefCounted_t.h"
#include "KaPaxThread/Mutex_t.h"

namespace KaNuvHttp {

class SubnetCfgImpl : public KaPaxRef::RefCounted_t {
public:
    using HostTable = std::map<std::string, std::string, AddressText::LessNoCase>;
    using HostSet = std::set<std::string, AddressText::LessNoCase>;
    using ExclusionTable = std::map<std::string, HostSet, AddressText::LessNoCase>;

    // What the value configures, which decides the warning that a host the address classes reject
    // is logged with: a mapping of its own (naming its key) or the HTTP client's PROXY list.
    enum class Purpose { Mapping, ProxyList };

    SubnetCfgImpl(const char* key, const KaPaxConfig::Configuration_t& configuration,
                  Purpose purpose = Purpose::Mapping);
    ~SubnetCfgImpl() override;
    void DestroyThis() override;

    void Update(const KaPaxConfig::ChangedConfiguration_t& changed);
    KaPaxArray::CharArray_t GetMappedItem(const KaPaxArray::CharArray_t& host);

    // Copies of the current state, for inspection.
    std::string GetDomain() const;
    HostTable GetHostTable() const;
    ExclusionTable GetExclusionTable() const;

private:
    // The texts one lookup works on; empty means not yet known.
    struct Query {
        bool addressInput = false;
        std::string address;  // a
        std::string name;     // q, qualified
        bool addressMade = false;
        IPAddress ip;  // A
    };
    struct ParseState {
        std::string item;
        bool includeSeen = false;
        HostSet excluded;
    };

    void ReadDomain(const KaPaxConfig::Configuration_t& first);
    void InitDomain();
    void ParseMapping(std::string_view value);
    void Include(ParseState& state, const std::string& host);
    void Exclude(ParseState& state, const std::string& host);
    void EndEntry(ParseState& state);
    void LogInvalidHost(const KaPaxMsg::Exception_t& e) const;
    std::string GetAlternativeName(const std::string& name) const;

    void CompleteAddress(Query& query) const;
    const IPAddress& GetIP(Query& query) const;
    std::optional<std::string> ExactPass(Query& query) const;
    std::string MatchByIP(Query& query) const;
    std::string MatchByName(Query& query) const;
    bool IsExcludedByIP(Query& query, const std::string& item) const;
    bool IsExcludedByName(Query& query, const std::string& item, int level) const;
    int LevelOf(const Query& query, std::string_view pattern) const;

    const std::string key_;
    const Purpose purpose_;
    std::string domain_;
    KaPaxThread::Mutex_t lock_;
    HostTable hosts_;
    ExclusionTable exclusions_;
    // Kept so that a change of DOMAIN alone re-reads the same mapping with the new domain.
    std::string mapping_;
};

}  // namespace KaNuvHttp
