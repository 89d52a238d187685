/*
 * Builds one client engine's settings by reading each key from three configuration levels in turn:
 * the creator's configuration first, then the extension namespace, then "nuv.http", so the first
 * level that sets a key wins. The constructor reads everything once, in an order where later steps
 * depend on earlier ones. Update later re-reads only the group, port range, domain, proxy, bind
 * address, enforced protocol and core ID, under the exclusive lock. Getters take the shared lock
 * and return copies. GetProxyAndPort resolves the target's names and walks the proxy table parsed
 * by SubnetCfgImpl to choose a proxy.
 */
#include "KaNuvHttp/client/ClientConfig.h"
#include <algorithm>
#include <mutex>
#include <cstdlib>
#include <ctime>
#include <strings.h>
#include <vector>
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/address/AddressLookup.h"
#include "KaNuvHttp/AddressText.h"
#include "KaNuvHttp/Encode.h"
#include "KaNuvHttp/HostAddress.h"
#include "KaNuvHttp/common/HttpExtensionConfig.h"
#include "KaNuvHttp/IPAddress.h"
#include "KaNuvHttp/IPCache.h"
#include "KaNuvHttp/SubnetCfgImpl.h"
#include "KaPaxCmd/Command_t.h"
#include "KaPaxConfig/ConfigNamespace_t.h"
#include "KaPaxRuntime/App_t.h"

namespace KaNuvHttp {

namespace {

using Configuration = KaPaxConfig::Configuration_t;

// The comparison ignores case, so "gzip", "GZIP" and "Gzip" all select the same setting; the whole
// word must match.
bool Is(const std::string& value, const char* keyword) { return strcasecmp(value.c_str(), keyword) == 0; }

// "*" followed by `name` from its first '.', or "*" alone.
std::string LevelPattern(const std::string& name) {
    // Built by appending: g++ 12 warns falsely (-Wrestrict) about "*" + string here.
    std::string pattern(1, '*');
    // Example: "host.dev.lab" gives "*.dev.lab", "dev.lab" gives "*.lab", and "lab" gives "*"; an
    // empty name also gives "*".
    const size_t dot = name.find('.');
    if (dot != std::string::npos) pattern.append(name, dot, std::string::npos);
    return pattern;
}

}  // namespace

ClientConfig::ClientConfig(const KaPaxConfig::Configuration_t& configuration) {
    // The creator's configuration is stored as the first lookup level before any Lookup call runs.
    levels_.explicitLevel = configuration;
    KaPaxStr::String_t group = configuration.GetAttrValue("HARG_ID");
    // Without HARG_ID, the application's resource group decides which extension and "nuv.http"
    // namespaces are opened.
    if (group.IsEmpty()) group = KaPaxRuntime::App_t::GetKAResourceGroup();
    resourceGroup_ = group.Std();
    OpenLevels(group);
    namespace_ = configuration.GetNamespace().Std();
    // ReadCoreId reads resourceGroup_, so it must run after the group is set just above.
    ReadCoreId();
    ParseClientPort(LookupValue("CLIENT_PORT"));
    std::string encoding = LookupValue("CONTENT_ENCODING");
    // An unknown or missing CONTENT_ENCODING keeps the default gzip.
    if (Is(encoding, "GZIP")) contentEncoding = EncodingGzip;
    if (Is(encoding, "XOR")) contentEncoding = EncodingXor;
    if (Is(encoding, "NONE")) contentEncoding = EncodingNone;
    // LookupInt returns 0 for an unset key, so a zero or missing value keeps each field's default.
    if (int v = LookupInt("AUTHENTICATION_TIMEOUT")) authenticationTimeoutS = v;
    if (int v = LookupInt("BUFFERSIZE_OUTPUT_STREAM")) outputBufferBytes = v;
    if (int v = LookupInt("BUFFERSIZE_INPUT_STREAM")) inputBufferBytes = v;
    if (int v = LookupInt("AUTO_CONNECTION_CLOSE_INTERVAL")) idleCloseIntervalS = v;
    // Only positive values count, and they are capped at MaxRcChannelsPerPeer: 100000 becomes
    // 65536.
    if (int v = LookupInt("RC_MAX_CHANNELS_PER_PEER"); v > 0) rcChannelsPerPeer = std::min(v, MaxRcChannelsPerPeer);
    // SECURE_COMM=SSL asks for HTTPS; otherwise the protocol stays empty unless
    // ENFORCE_CLIENT_PROTOCOL below sets it, and that setting wins because it is read later.
    protocol_ = Is(LookupValue("SECURE_COMM"), "SSL") ? "HTTPS" : "";
    std::string target = LookupValue("TARGET_FOR_RC");
    // A literal TARGET_FOR_RC is preferred; the command runs only when none is configured, and a
    // failing command leaves the target empty.
    if (target.empty()) {
        std::string command = LookupValue("TARGET_FOR_RC_CMD");
        if (!command.empty()) target = RunTargetCommand(KaPaxStr::String_t(command));
    }
    targetForRc_ = KaPaxStr::String_t(target);
    std::string enforce = LookupValue("ENFORCE_CLIENT_PROTOCOL");
    if (Is(enforce, "HTTPS")) protocol_ = "HTTPS";
    if (Is(enforce, "HTTP")) protocol_ = "HTTP";
    secureProxy = Is(LookupValue("SECURE_PROXY_COMM"), "SSL");
    LookupBool("DISABLE_EXPECT_100", noExpect);
    LookupBool("HTTP_PIPELINE", pipelining);
    LookupBool("NUV_SERVER", nuvServer_);
    if (int v = LookupInt("CONNECTION_TIMEOUT")) connectionTimeoutS = v;
    if (int v = LookupInt("MAX_WWW_AUTH_TRIALS")) maxWwwAuthTrials = v;
    if (int v = LookupInt("MAX_PROXY_AUTH_TRIALS")) maxProxyAuthTrials = v;
    if (int v = LookupInt("MAX_REDIRECTS")) maxRedirects = v;
    // Seconds become milliseconds, clamped so the product fits in an int: 30 gives 30000, and
    // anything above 2147483 gives 2147483000.
    if (int v = LookupInt("RESPONSE_TIMEOUT")) responseTimeoutMs = v > 2147483 ? 2147483000 : v * 1000;
    bindAddress_ = LookupValue("CLIENT_BIND_ADDR");
    domain_ = LookupValue("DOMAIN");
    // InitDomain may replace the configured DOMAIN with the local host's own suffix, and it adds a
    // leading dot to a nonempty result.
    InitDomain();
    appName_ = configuration.GetAttrValue("APP_NAME").Std();
    // APP_NAME and APP_VERSION are taken from the creator's configuration, then the extension
    // level, then the application itself or a fixed text; "nuv.http" is not consulted for them.
    if (appName_.empty()) appName_ = levels_.extension.GetAttrValue("APP_NAME").Std();
    if (appName_.empty()) appName_ = KaPaxRuntime::App_t::GetName().Std();
    appVersion_ = configuration.GetAttrValue("APP_VERSION").Std();
    if (appVersion_.empty()) appVersion_ = levels_.extension.GetAttrValue("APP_VERSION").Std();
    if (appVersion_.empty()) appVersion_ = "unknown version";
    // ParseProxy must come after InitDomain because it passes domain_ to the proxy table, and
    // before MakeClientNonce, which hashes proxyText_.
    ParseProxy(LookupValue("PROXY"));
    caFile = configuration.GetAttrValue("SSL_CA_CERTIFICATE_FILENAME");
    ownCertificateFile = configuration.GetAttrValue("SSL_OWN_CERTIFICATE_FILENAME");
    privateKeyFile = configuration.GetAttrValue("SSL_PRIVATE_KEY_FILENAME");
    privateKeyPassword = configuration.GetAttrValue("SSL_PRIVATE_KEY_PASSWORD");
    std::string level = configuration.GetAttrValue("SSL_ENCRYPTION_LEVEL").Std();
    // Unrecognised SSL_ENCRYPTION_LEVEL text leaves the level at 0.
    if (Is(level, "None")) sslEncryptionLevel = 1;
    if (Is(level, "Export")) sslEncryptionLevel = 2;
    if (Is(level, "Full")) sslEncryptionLevel = 3;
    if (Is(level, "Best")) sslEncryptionLevel = 4;
    // The nonce needs appName_, appVersion_ and proxyText_ to be final, so it is made near the
    // end.
    MakeClientNonce();
    TraceSettings(configuration);
}

ClientConfig::~ClientConfig() = default;

// Update calls this again when the group may have changed; the explicit level keeps the
// constructor's configuration.
void ClientConfig::OpenLevels(const KaPaxStr::String_t& group) {
    levels_.http = KaPaxConfig::ConfigNamespace_t(KaPaxStr::String_t("nuv.http"), group).Open();
    levels_.extension = HttpExtensionConfig::Open(group);
}

// The first nonzero integer wins, in the order explicit, extension, "nuv.http", so an explicit 0
// cannot override a lower level.
int ClientConfig::LookupInt(const char* key) const {
    for (const Configuration* level : {&levels_.explicitLevel, &levels_.extension, &levels_.http}) {
        if (int v = level->GetInt(key)) return v;
    }
    return 0;
}

// A key present as text in a level decides the value even when it parses as false. When no level
// sets the key, the field keeps its value.
void ClientConfig::LookupBool(const char* key, bool& field) const {
    for (const Configuration* level : {&levels_.explicitLevel, &levels_.extension, &levels_.http}) {
        if (!level->GetAttrValue(key).IsEmpty()) {
            field = level->GetBool(key);
            return;
        }
    }
}

// Returns the first nonempty text, or an empty string when no level sets the key.
std::string ClientConfig::LookupValue(const char* key) const {
    for (const Configuration* level : {&levels_.explicitLevel, &levels_.extension, &levels_.http}) {
        std::string v = level->GetAttrValue(key).Std();
        if (!v.empty()) return v;
    }
    return std::string();
}

// Accepts "first-last" or a single port. Example: "5000-5009" gives firstPort_ 5000 and portCount_
// 10. A range whose end is below its start keeps one port. Empty text leaves both fields
// unchanged.
void ClientConfig::ParseClientPort(const std::string& text) {
    if (text.empty()) return;
    size_t dash = text.rfind('-');
    // A dash at position 0 is read as a minus sign, so "-5" falls through to the single-port form.
    if (dash != std::string::npos && dash > 0) {
        firstPort_ = std::atoi(text.substr(0, dash).c_str());
        portCount_ = std::atoi(text.substr(dash + 1).c_str()) - firstPort_ + 1;
        if (portCount_ <= 0) portCount_ = 1;
        return;
    }
    firstPort_ = std::atoi(text.c_str());
    // A zero, negative or non-numeric single port is stored as -1.
    if (firstPort_ <= 0) firstPort_ = -1;
    portCount_ = 1;
}

// Example: the local name "host.dev.lab" makes domain_ ".dev.lab" whatever DOMAIN said, and
// registers "host" as the alternative name. The local name "host" with DOMAIN "dev.lab" gives
// ".dev.lab" and the alternative "host.dev.lab".
void ClientConfig::InitDomain() {
    std::string local = IPCache::GetHostName().ToStdString();
    size_t dot = local.find('.');
    if (dot != std::string::npos && dot > 0) domain_ = local.substr(dot + 1);
    if (!domain_.empty() && domain_[0] != '.') domain_.insert(domain_.begin(), '.');
    // Without a domain there is no alternative name to register.
    if (domain_.empty()) return;
    std::string alternative = GetAlternativeName(local);
    if (!alternative.empty()) IPCache::SetAlternativeHostName(KaPaxArray::CharArray_t(alternative));
}

// Adds domain_ to a one-label name, and strips it from a name whose suffix from its first dot is
// exactly domain_. Any other name, and every name when domain_ is empty, is returned unchanged.
std::string ClientConfig::GetAlternativeName(const std::string& name) const {
    if (domain_.empty()) return name;
    size_t dot = name.find('.');
    if (dot == std::string::npos) return name + domain_;
    if (name.compare(dot, std::string::npos, domain_) == 0) return name.substr(0, dot);
    return name;
}

// Reads CORE_ID from "sec.core" in this resource group, and falls back to the namespace without a
// group when that gives nothing.
void ClientConfig::ReadCoreId() {
    coreId_ = KaPaxConfig::ConfigNamespace_t(KaPaxStr::String_t("sec.core"), KaPaxStr::String_t(resourceGroup_))
                  .Open()
                  .GetAttrValue("CORE_ID")
                  .Std();
    if (coreId_.empty())
        coreId_ = KaPaxConfig::ConfigNamespace_t(KaPaxStr::String_t("sec.core")).Open().GetAttrValue("CORE_ID").Std();
}

// Rebuilds the proxy table from a private configuration holding PROXY, DOMAIN without its leading
// dot, and HARG_ID, replacing the previous table.
void ClientConfig::ParseProxy(const std::string& value) {
    proxyText_ = value;
    KaPaxConfig::Configuration_t table;
    table.SetAttrValue("PROXY", value.c_str());
    // The table's own domain rules read DOMAIN; give it the one in force here.
    if (!domain_.empty()) table.SetAttrValue("DOMAIN", domain_.c_str() + 1);
    table.SetAttrValue("HARG_ID", resourceGroup_.c_str());
    // A host the list cannot use is reported as a PROXY entry, not as an entry of a mapping.
    proxyTable_ = SubnetCfg(new SubnetCfgImpl("PROXY", table, SubnetCfgImpl::Purpose::ProxyList));
}

// Returns the first line the command prints, or empty text on a timeout, a nonzero exit or any
// exception.
std::string ClientConfig::RunTargetCommand(const KaPaxStr::String_t& command) {
    std::string result;
    try {
        KaPaxCmd::Command_t cmd(command, true);
        cmd.RedirectOutput(KaPaxCmd::Command_t::OutputAndError);
        KaPaxCmd::Process_t process = cmd.Execute();
        int exitCode = 0;
        // A command still running after TargetCommandTimeoutMs is killed with signal 9 and names
        // no target.
        if (!process.WaitFor(TargetCommandTimeoutMs, exitCode)) {
            process.Kill(9);
            return result;
        }
        if (exitCode != 0) return result;
        KaPaxArray::CharArray_t text = process.GetOutputText();
        // Only the first MaxTargetCommandOutputBytes are read. The text up to the first newline is
        // kept, or all of it when there is none, and a trailing carriage return is dropped:
        // "gw:8443\r\nmore" gives "gw:8443".
        std::string_view out = text.View().substr(0, MaxTargetCommandOutputBytes);
        size_t end = out.find('\n');
        result = std::string(out.substr(0, end));
        if (!result.empty() && result.back() == '\r') result.pop_back();
    } catch (...) {
        // A command that cannot run names no target.
    }
    return result;
}

// Feeds the current time in seconds, the application version, the name and the proxy text through
// MD5 into clientNonce, so the nonce changes with the time and with these settings.
void ClientConfig::MakeClientNonce() {
    std::string t = std::to_string(static_cast<int>(std::time(nullptr)));
    std::string text = t + appVersion_ + appName_ + proxyText_;
    clientNonce = Encode::MD5Encode(text.c_str());
}

// Logs at trace level 17. The CLIENT_PORT, CONTENT_ENCODING and SSL_ENCRYPTION_LEVEL shown are the
// creator's raw texts, not the values looked up across levels.
void ClientConfig::TraceSettings(const KaPaxConfig::Configuration_t& configuration) const {
    NUV_TRACE(GetHttpClientTracer, 17,
              "HttpClient::HttpClient(): Namespace: '" << namespace_.c_str() << "', HARG_ID: '"
                                                       << resourceGroup_.c_str() << "', DOMAIN: '" << domain_.c_str()
                                                       << "'");
    NUV_TRACE(GetHttpClientTracer, 17,
              "HttpClient::HttpClient(): sender ID = '" << coreId_.c_str() << "', APP_NAME: '" << appName_.c_str()
                                                        << "', APP_VERSION: '" << appVersion_.c_str() << "'");
    NUV_TRACE(GetHttpClientTracer, 17,
              "HttpClient::HttpClient(): CLIENT_PORT: '"
                  << configuration.GetAttrValue("CLIENT_PORT").c_str() << "', CONTENT_ENCODING: '"
                  << configuration.GetAttrValue("CONTENT_ENCODING").c_str() << "', DISABLE_EXPECT_100: '"
                  << (noExpect ? "true" : "false") << "', HTTP_PIPELINE: '" << (pipelining ? "true" : "false")
                  << "', NUV_SERVER: '" << (nuvServer_ ? "true" : "false") << "', SECURE_PROXY_COMM: '"
                  << (secureProxy ? "SSL" : "none") << "', SSL_CA_CERTIFICATE_FILENAME: '" << caFile.c_str()
                  << "', SSL_OWN_CERTIFICATE_FILENAME: '" << ownCertificateFile.c_str()
                  << "', SSL_PRIVATE_KEY_FILENAME: '" << privateKeyFile.c_str() << "', SSL_ENCRYPTION_LEVEL: '"
                  << configuration.GetAttrValue("SSL_ENCRYPTION_LEVEL").c_str() << "'");
    NUV_TRACE(GetHttpClientTracer, 17, "HttpClient::HttpClient(): TargetForRc:" << targetForRc_);
}

// Holds the exclusive lock throughout, so no getter sees a half-applied change. Only the keys
// tested below are re-read; every other field keeps its constructor value.
void ClientConfig::Update(const KaPaxConfig::ChangedConfiguration_t& changed) {
    NUV_METHOD_TRACE(GetHttpProcTracer, "ClientConfig::Update(ChangedConfiguration_t const &)");
    std::unique_lock<std::shared_mutex> guard(lock_);
    // The group is re-read and the levels reopened first, so the lookups below read the new
    // group's namespaces.
    KaPaxStr::String_t group = changed.GetAttrValue("HARG_ID");
    if (group.IsEmpty()) group = KaPaxRuntime::App_t::GetKAResourceGroup();
    resourceGroup_ = group.Std();
    OpenLevels(group);
    if (changed.HasChanged("CLIENT_PORT")) {
        std::string v = LookupValue("CLIENT_PORT");
        NUV_TRACE(GetHttpClientTracer, 17, "ClientConfig: CLIENT_PORT has changed to " << v.c_str());
        ParseClientPort(v);
    }
    if (changed.HasChanged("DOMAIN")) {
        domain_ = LookupValue("DOMAIN");
        NUV_TRACE(GetHttpClientTracer, 17, "ClientConfig: DOMAIN has changed to " << domain_.c_str());
        InitDomain();
    }
    // A DOMAIN change also rebuilds the proxy table, because ParseProxy hands the table the new
    // domain_.
    if (changed.HasChanged("PROXY") || changed.HasChanged("DOMAIN")) {
        std::string v = LookupValue("PROXY");
        NUV_TRACE(GetHttpClientTracer, 17, "ClientConfig: PROXY might have changed to " << v.c_str());
        ParseProxy(v);
    }
    if (changed.HasChanged("CLIENT_BIND_ADDR")) {
        bindAddress_ = LookupValue("CLIENT_BIND_ADDR");
        NUV_TRACE(GetHttpClientTracer, 17, "ClientConfig: CLIENT_BIND_ADDR has changed to " << bindAddress_.c_str());
    }
    if (changed.HasChanged("ENFORCE_CLIENT_PROTOCOL")) {
        std::string v = LookupValue("ENFORCE_CLIENT_PROTOCOL");
        // A value other than HTTPS or HTTP leaves the protocol as it was.
        if (Is(v, "HTTPS") || Is(v, "HTTP")) {
            protocol_ = Is(v, "HTTPS") ? "HTTPS" : "HTTP";
            NUV_TRACE(GetHttpClientTracer, 17,
                      "ClientConfig: ENFORCE_CLIENT_PROTOCOL has changed to '" << protocol_.c_str() << "'");
        }
    }
    if (changed.HasChanged("CORE_ID")) {
        ReadCoreId();
        NUV_TRACE(GetHttpClientTracer, 17, "ClientConfig: CORE_ID has changed to " << coreId_.c_str());
    }
}

// Each getter builds its result while holding the shared lock, so it never reads a string that
// Update or a setter is writing.
#define NUV_LOCKED_COPY(field)                        \
    std::shared_lock<std::shared_mutex> guard(lock_); \
    return KaPaxArray::CharArray_t(field)

KaPaxArray::CharArray_t ClientConfig::GetResourceGroup() const { NUV_LOCKED_COPY(resourceGroup_); }
KaPaxArray::CharArray_t ClientConfig::GetAppName() const { NUV_LOCKED_COPY(appName_); }
KaPaxArray::CharArray_t ClientConfig::GetAppVersion() const { NUV_LOCKED_COPY(appVersion_); }
KaPaxArray::CharArray_t ClientConfig::GetNamespace() const { NUV_LOCKED_COPY(namespace_); }
KaPaxArray::CharArray_t ClientConfig::GetProtocol() const { NUV_LOCKED_COPY(protocol_); }
KaPaxArray::CharArray_t ClientConfig::GetCoreId() const { NUV_LOCKED_COPY(coreId_); }
KaPaxArray::CharArray_t ClientConfig::GetDomain() const { NUV_LOCKED_COPY(domain_); }

#undef NUV_LOCKED_COPY

// The bind address and port range come from one locked read, so the three values always belong to
// the same configuration.
KaPaxArray::CharArray_t ClientConfig::GetClientBinding(int& firstPort, int& portCount) const {
    std::shared_lock<std::shared_mutex> guard(lock_);
    firstPort = firstPort_;
    portCount = portCount_;
    return KaPaxArray::CharArray_t(bindAddress_);
}

bool ClientConfig::GetNuvServer() const {
    std::shared_lock<std::shared_mutex> guard(lock_);
    return nuvServer_;
}

void ClientConfig::SetAppName(const char* name) {
    std::unique_lock<std::shared_mutex> guard(lock_);
    // A null pointer stores an empty name.
    appName_ = name ? name : "";
}

void ClientConfig::SetAppVersion(const char* version) {
    std::unique_lock<std::shared_mutex> guard(lock_);
    // A null pointer stores an empty version.
    appVersion_ = version ? version : "";
}

void ClientConfig::SetNuvServer(bool on) {
    std::unique_lock<std::shared_mutex> guard(lock_);
    nuvServer_ = on;
}

void ClientConfig::SetCoreId(const KaPaxArray::CharArray_t& coreId) {
    std::unique_lock<std::shared_mutex> guard(lock_);
    coreId_ = coreId.ToStdString();
}

// Takes the exclusive lock, so lookups run one at a time and never overlap Update. With an empty
// proxy table, every host is reached directly.
KaPaxArray::CharArray_t ClientConfig::GetProxyAndPort(const KaPaxArray::CharArray_t& host) {
    std::unique_lock<std::shared_mutex> guard(lock_);
    SubnetCfgImpl::HostTable table = proxyTable_->GetHostTable();
    if (table.empty()) return KaPaxArray::CharArray_t();
    const std::string t = host.ToStdString();
    // The names of the target: qualified S, short V, address R; A as the caller gave it.
    IPAddress a(t.c_str());
    std::string s, v, r;
    // A numeric host is reverse-resolved. A one-label name gets its qualified form from
    // GetAlternativeName, so "host" becomes "host.dev.lab" when domain_ is ".dev.lab".
    if (a.GetIPVersion() > 0) {
        r = t;
        std::string n = AddressLookup::NameOf(t);
        if (n.find('.') == std::string::npos) {
            v = n;
            s = GetAlternativeName(n);
        } else {
            s = n;
            v = n.substr(0, n.find('.'));
        }
    } else if (t.find('.') == std::string::npos) {
        v = t;
        r = AddressLookup::IPOf(t);
        s = GetAlternativeName(t);
    } else {
        s = t;
        v = t.substr(0, t.find('.'));
        r = AddressLookup::IPOf(s);
        // When a qualified name has no address, r holds the name itself, which the address-pattern
        // branch below detects.
        if (r.empty()) r = s;
    }
    SubnetCfgImpl::ExclusionTable exclusions = proxyTable_->GetExclusionTable();
    // The level patterns of S: "*.dev.lab", "*.lab", "*".
    std::vector<std::string> levels;
    // Each round drops the first label of the last pattern and stops at "*", so a name with n dots
    // yields n+1 patterns.
    for (std::string rest = s;;) {
        levels.push_back(LevelPattern(rest));
        if (levels.back() == "*") break;
        rest = levels.back().substr(2);
    }
    const IPAddress rIP = AddressLookup::ToIP(r);
    // Checks the exclusions of a proxy matched by address or by "*". A target is excluded by its
    // exact qualified name, by an address pattern matching `address`, by a wildcard name pattern
    // matching s, or by a plain name whose resolved address equals r.
    auto excludedByIP = [&](const std::string& proxy, const IPAddress& address) {
        auto it = exclusions.find(proxy);
        if (it == exclusions.end()) return false;
        if (it->second.count(s)) return true;
        HostAddress name(s.c_str());
        for (const std::string& e : it->second) {
            if (IPAddress::GetIPVersion(e.c_str()) != 0) {
                if (address.IsMatchedBy(AddressLookup::ToIP(e))) return true;
            } else if (e.find('*') != std::string::npos) {
                if (name.IsMatchedBy(HostAddress(e.c_str()))) return true;
            } else {
                std::string ip = AddressLookup::IPOf(e);
                if (!ip.empty() && AddressText::EqualsNoCase(ip, r)) return true;
            }
        }
        return false;
    };
    // Checks the exclusions of a proxy matched by the name pattern at levels[level]: the exact
    // name, an address pattern matching rIP, or a level pattern more specific than the matched
    // one. Example: with "*.lab" matched at level 1, the exclusion "*.dev.lab" at level 0 keeps
    // host.dev.lab off that proxy.
    auto excludedByName = [&](const std::string& proxy, size_t level) {
        auto it = exclusions.find(proxy);
        if (it == exclusions.end()) return false;
        if (it->second.count(s)) return true;
        for (const std::string& e : it->second) {
            if (IPAddress::GetIPVersion(e.c_str()) != 0 && rIP.IsMatchedBy(AddressLookup::ToIP(e))) return true;
            for (size_t i = 0; i < level; ++i) {
                if (AddressText::EqualsNoCase(e, levels[i])) return true;
            }
        }
        return false;
    };
    // Entries are tried in the table's order, and the first one that matches and is not excluded
    // decides. Empty patterns are skipped.
    for (const auto& [p, x] : table) {
        if (p.empty()) continue;
        if (IPAddress::GetIPVersion(p.c_str()) != 0) {
            IPAddress pattern = AddressLookup::ToIP(p);
            // A wildcard address pattern is matched against the target's address and honours
            // exclusions; an exact address pattern does not check them.
            if (pattern.HasWildcard()) {
                if (rIP.IsMatchedBy(pattern) && !excludedByIP(x, rIP)) return KaPaxArray::CharArray_t(x);
            } else if (AddressText::EqualsNoCase(r, p)) {
                return KaPaxArray::CharArray_t(x);
            } else if (AddressText::EqualsNoCase(r, s) || r == "0.0.0.0") {
                // No address for the target: the pattern serves it when its address is
                // registered under the target's qualified name.
                std::string b = AddressLookup::NameOf(p);
                if (AddressText::EqualsNoCase(b, s)) return KaPaxArray::CharArray_t(x);
            }
        } else if (p.find('*') == std::string::npos) {
            // A plain pattern without a dot is compared with the short name, and one with a dot
            // with the qualified name; exclusions are not checked here.
            if (AddressText::EqualsNoCase(p, p.find('.') == std::string::npos ? v : s))
                return KaPaxArray::CharArray_t(x);
        } else if (p == "*") {
            // The catch-all "*" checks exclusions against the address as the caller gave it.
            if (!excludedByIP(x, a)) return KaPaxArray::CharArray_t(x);
        } else {
            // A wildcard name pattern is compared with every level of s, so "*.lab" serves
            // host.dev.lab through its second level.
            for (size_t i = 0; i < levels.size(); ++i) {
                if (AddressText::EqualsNoCase(p, levels[i]) && !excludedByName(x, i)) return KaPaxArray::CharArray_t(x);
            }
        }
    }
    // No entry matched, so the host is reached without a proxy.
    return KaPaxArray::CharArray_t();
}

}  // namespace KaNuvHttp
