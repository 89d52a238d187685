/*
 * Gathers an HTTP server's settings from three configurations in order of precedence: the one it
 * was created with, the resource group's HTTP extension configuration, and the group's "nuv.http"
 * namespace. Load fills the members, and the constructor runs it before deriving the nonce secret
 * from the loaded name, version and port. Update runs Load again under the mutex and reports only
 * whether the listening port or bind address moved. Every getter, setter and check takes the same
 * mutex, and the setters for request and response time-outs take seconds and store milliseconds,
 * as Load does.
 */
#include "KaNuvHttp/ServerConfig.h"
#include <openssl/rand.h>
#include <sys/random.h>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <string>
#include "KaNuvCore/Messages.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/Encode.h"
#include "KaNuvHttp/common/HttpExtensionConfig.h"
#include "KaPaxConfig/ConfigNamespace_t.h"
#include "KaPaxRuntime/App_t.h"
#include "KaPaxThread/MutexLock_t.h"

namespace KaNuvHttp {

namespace {

using KaPaxArray::CharArray_t;
using KaPaxConfig::Configuration_t;
using KaPaxStr::String_t;
using Level = KaSecSsl::SslConnection::EncryptionLevel;
using Mode = KaSecSsl::SslConnection::ClientVerificationMode;

// Equal when KaPaxStr::Compare returns 0 with its third argument true; every keyword match below
// (level, mode, enforcement, SECURE_COMM, protocol) goes through it.
bool Same(const String_t& a, const char* b) { return KaPaxStr::Compare(a.c_str(), b, true) == 0; }

// The first non-empty value of `key` among the configurations, in order; null when none has one.
String_t FirstValue(const char* key, std::initializer_list<const Configuration_t*> configurations) {
    // List order is precedence. A value that is set but empty counts as absent, so a configuration
    // holding "" for a key gives way to the next one.
    for (const Configuration_t* c : configurations) {
        String_t v = c->GetValue(key);
        if (!v.IsNull() && !v.IsEmpty()) return v;
    }
    // Null rather than empty, so callers can test IsNull for "set nowhere".
    return String_t::MakeNull();
}

// Serves both the parsing of SSL_ENCRYPTION_LEVEL in Load and the trace; a level outside the four
// gives "", which the trace prints as it is.
const char* LevelWord(Level level) {
    switch (level) {
        case Level::None: return "None";
        case Level::Export: return "Export";
        case Level::Full: return "Full";
        case Level::Best: return "Best";
        default: return "";
    }
}

const char* ModeWord(Mode mode) {
    switch (mode) {
        case Mode::Anonymous: return "Anonymous";
        case Mode::RequireCertificate: return "RequireCertificate";
        default: return "";
    }
}

// Any value other than ALL or REMOTE reads as "NONE".
const char* EnforcementWord(ServerConfig::SslEnforcement e) {
    return e == ServerConfig::ALL ? "ALL" : e == ServerConfig::REMOTE ? "REMOTE" : "NONE";
}

}  // namespace

// Load writes port_ and bindAddress_ directly here. configuredPort_ keeps the configured value for
// Update to compare against.
ServerConfig::ServerConfig(const Configuration_t& configuration) : configuration_(configuration) {
    Load(configuration, port_, bindAddress_);
    configuredPort_ = port_;
    ComputeNoncePrivateValue();
}

ServerConfig::~ServerConfig() = default;

// First non-zero value over creating, extension and base, else 0. Since 0 is the same as absent, a
// higher level cannot set 0 to override a lower non-zero value: creating 0 with extension 8080
// gives 8080.
int ServerConfig::ReadInt(const char* key, const Configuration_t& creating, const Configuration_t& extension,
                          const Configuration_t& base) {
    for (const Configuration_t* c : {&creating, &extension, &base}) {
        const int v = c->GetInt(key);
        if (v != 0) return v;
    }
    return 0;
}

// Also run by Update while it holds the mutex. Port and bind address go to the out parameters so
// the caller can decide what changed; everything else is written to the members in place.
void ServerConfig::Load(const Configuration_t& configuration, int& port, CharArray_t& bindAddress) {
    // 1. Resource group and the three levels.
    String_t group = KaPaxRuntime::App_t::GetKAResourceGroup();
    const String_t harg = configuration.GetValue("HARG_ID");
    // A non-empty HARG_ID replaces the application's resource group, and that group then selects
    // the extension, base and sec.core namespaces below.
    if (!harg.IsNull() && !harg.IsEmpty()) group = harg;
    resourceGroup_ = group.ToCharArray();
    const Configuration_t extension = HttpExtensionConfig::Open(group);
    const Configuration_t base = KaPaxConfig::ConfigNamespace_t(String_t("nuv.http"), group).Open();
    namespace_ = static_cast<CharArray_t>(configuration.GetNamespace());

    // 2. Sender ID: the group's core ID, else the default group's.
    String_t coreId = KaPaxConfig::ConfigNamespace_t(String_t("sec.core"), group).Open().GetValue("CORE_ID");
    // Without a CORE_ID in the group's sec.core namespace, the one in the ungrouped sec.core
    // namespace is used.
    if (coreId.IsNull() || coreId.IsEmpty())
        coreId = KaPaxConfig::ConfigNamespace_t("sec.core").Open().GetValue("CORE_ID");
    senderId_ = coreId.ToCharArray();

    // 3. Port.
    port = ReadInt("SERVER_PORT", configuration, extension, base);

    // 4. Integers: 0 leaves the setting as it is.
    auto take = [&](const char* key, int& setting, int factor) {
        // A zero result leaves the member at its earlier value. The factor turns seconds into
        // milliseconds for the request and response time-outs: REQUEST_TIMEOUT 30 stores 30000.
        const int v = ReadInt(key, configuration, extension, base);
        if (v != 0) setting = v * factor;
    };
    take("BUFFERSIZE_OUTPUT_STREAM", outputBufferSize_, 1);
    take("BUFFERSIZE_INPUT_STREAM", inputBufferSize_, 1);
    take("MAX_FIRSTLINE_LENGTH", maxFirstLineLength_, 1);
    take("MAX_HEADER_SIZE", maxHeaderSize_, 1);
    take("NONCE_TIMEOUT", nonceTimeout_, 1);
    take("REQUEST_TIMEOUT", requestTimeout_, 1000);
    take("RESPONSE_TIMEOUT", responseTimeout_, 1000);
    take("DISP_READ_TIMEOUT", dispReadTimeout_, 1);
    take("SSL_HANDSHAKE_TIMEOUT", sslHandshakeTimeout_, 1);
    take("MAX_CONNECTIONS", maxConnections_, 1);
    take("MAX_SOCKETSET_THREADS", maxSocketSetThreads_, 1);
    take("MAX_HELD_CALL_THREADS", maxHeldCallThreads_, 1);
    take("MAX_CONNECTION_THREADS", maxConnectionThreads_, 1);
    take("MAX_CONNECTIONS_PER_MINUTE", maxConnectionsPerMinute_, 1);
    take("MAX_MEMORY_BODY_SIZE", maxMemoryBodyBytes_, 1);
    take("MEMORY_BODY_BUDGET_MB", memoryBodyBudgetMiB_, 1);
    take("HEAD_TIMEOUT", headTimeout_, 1);
    // A head is never given unbounded time.
    if (headTimeout_ < 0) headTimeout_ = DefaultHeadTimeoutMs;
    take("WRITE_TIMEOUT", writeTimeout_, 1);
    // Nor is a write.
    if (writeTimeout_ < 0) writeTimeout_ = DefaultWriteTimeoutMs;

    // 5. Flags.
    if (!FirstValue("LOG_SERVER_ACCESS", {&configuration}).IsNull()) {
        // The first level with a non-empty value decides. When none has one, base's GetBool is
        // still read, so this flag is rewritten on every load, unlike LOG_SSL_WARNING.
        logServerAccess_ = configuration.GetBool("LOG_SERVER_ACCESS");
    } else if (!FirstValue("LOG_SERVER_ACCESS", {&extension}).IsNull()) {
        logServerAccess_ = extension.GetBool("LOG_SERVER_ACCESS");
    } else {
        logServerAccess_ = base.GetBool("LOG_SERVER_ACCESS");
    }
    // Same precedence as above, but set nowhere leaves logSslWarning_ as it was.
    for (const Configuration_t* c : {&configuration, &extension, &base}) {
        if (!FirstValue("LOG_SSL_WARNING", {c}).IsNull()) {
            logSslWarning_ = c->GetBool("LOG_SSL_WARNING");
            break;
        }
    }

    // 6. Texts.
    const String_t bind = FirstValue("SERVER_BIND_ADDR", {&configuration, &extension, &base});
    // Absent everywhere gives an empty bind address.
    bindAddress = bind.IsNull() ? CharArray_t() : bind.ToCharArray();
    // APP_NAME and APP_VERSION are not read from base. The fallbacks are the application's own
    // name and "unknown version".
    const String_t name = FirstValue("APP_NAME", {&configuration, &extension});
    appName_ = name.IsNull() ? KaPaxRuntime::App_t::GetName().ToCharArray() : name.ToCharArray();
    const String_t version = FirstValue("APP_VERSION", {&configuration, &extension});
    appVersion_ = version.IsNull() ? CharArray_t("unknown version") : version.ToCharArray();
    // Names may have changed, so the cached response identity is dropped and GetResponseIdentity
    // builds it again.
    identity_.reset();

    // 7. Lists: absent everywhere leaves the list as it was.
    const String_t hosts = FirstValue("ACCEPT_HOSTS", {&configuration, &extension, &base});
    // A value that is present but blank still reaches SetList, which clears the list and makes it
    // inactive. Only a key absent at every level keeps the old list.
    if (!hosts.IsNull()) SetAcceptHosts(hosts);
    const String_t ids = FirstValue("ACCEPT_KACOREIDS", {&configuration, &extension, &base});
    if (!ids.IsNull()) SetAcceptCoreIds(ids);
    const String_t fronts = FirstValue("DISP_TRUSTED_FRONT_ENDS", {&configuration, &extension, &base});
    if (!fronts.IsNull()) SetList(trustedFrontEnds_, trustedFrontEndsActive_, fronts);

    // 8. SSL files and modes, from the creating configuration only.
    caFile_ = configuration.GetValue("SSL_CA_CERTIFICATE_FILENAME").ToCharArray();
    certificateFile_ = configuration.GetValue("SSL_OWN_CERTIFICATE_FILENAME").ToCharArray();
    keyFile_ = configuration.GetValue("SSL_PRIVATE_KEY_FILENAME").ToCharArray();
    keyPassword_ = configuration.GetValue("SSL_PRIVATE_KEY_PASSWORD").ToCharArray();
    const String_t level = configuration.GetValue("SSL_ENCRYPTION_LEVEL");
    for (Level l : {Level::None, Level::Export, Level::Full, Level::Best}) {
        // The member changes only when the value matches one of the four words; an unknown or
        // absent word keeps the earlier level. The mode loop below works the same way.
        if (Same(level, LevelWord(l))) encryptionLevel_ = l;
    }
    const String_t mode = configuration.GetValue("SSL_CLIENT_VERIFICATION_MODE");
    for (Mode m : {Mode::Anonymous, Mode::RequireCertificate}) {
        if (Same(mode, ModeWord(m))) verificationMode_ = m;
    }

    // 9. SSL enforcement: ENFORCE_SERVER_SSL never comes from the creating configuration.
    if (Same(configuration.GetValue("SECURE_COMM"), "SSL")) sslEnforcement_ = ALL;
    const String_t enforce = FirstValue("ENFORCE_SERVER_SSL", {&extension, &base});
    for (SslEnforcement e : {ALL, REMOTE, NONE}) {
        if (!enforce.IsNull() && Same(enforce, EnforcementWord(e))) sslEnforcement_ = e;
    }

    // 10. Reverse administration channels.
    const String_t outbound = configuration.GetValue("ENABLE_REVERSE_ADMIN_CHANNELS");
    // Absent or empty leaves outboundEnabled_ and outboundProtocol_ unchanged. Any non-empty value
    // other than TRUE (compared upper-cased) disables outbound.
    if (!outbound.IsNull() && !outbound.IsEmpty()) {
        if (outbound.ToUpper() == String_t("TRUE")) {
            outboundEnabled_ = true;
            const String_t protocol =
                KaPaxConfig::ConfigNamespace_t("nuv.outbound.protocol").Open().GetValue("PROTOCOL");
            // A protocol other than http or https, including an absent one, becomes "https".
            outboundProtocol_ = Same(protocol, "http") || Same(protocol, "https") ? protocol : String_t("https");
        } else {
            outboundEnabled_ = false;
        }
    }

    TraceSettings(port, bindAddress);
}

// Traces at level 17; the key password is not among the traced values.
void ServerConfig::TraceSettings(int port, const CharArray_t& bindAddress) const {
    NUV_TRACE(GetHttpServerTracer, 17,
              "ServerConfig: namespace '" << namespace_ << "', resource group '" << resourceGroup_ << "'");
    NUV_TRACE(GetHttpServerTracer, 17,
              "ServerConfig: sender ID '" << senderId_ << "', application '" << appName_ << "' version '" << appVersion_
                                          << "'");
    NUV_TRACE(GetHttpServerTracer, 17, "ServerConfig: port " << port << ", bind address '" << bindAddress << "'");
    NUV_TRACE(GetHttpServerTracer, 17,
              "ServerConfig: buffers in " << inputBufferSize_ << ", out " << outputBufferSize_);
    NUV_TRACE(GetHttpServerTracer, 17,
              "ServerConfig: LOG_SERVER_ACCESS " << logServerAccess_ << ", LOG_SSL_WARNING " << logSslWarning_
                                                 << ", MAX_CONNECTIONS " << maxConnections_ << ", per minute "
                                                 << maxConnectionsPerMinute_);
    NUV_TRACE(GetHttpServerTracer, 17,
              "ServerConfig: time-outs request " << requestTimeout_ << " ms, response " << responseTimeout_
                                                 << " ms, nonce " << nonceTimeout_ << " s");
    NUV_TRACE(GetHttpServerTracer, 17,
              "ServerConfig: ACCEPT_HOSTS active " << acceptHostsActive_ << ", ACCEPT_KACOREIDS active "
                                                   << acceptCoreIdsActive_);
    NUV_TRACE(GetHttpServerTracer, 17,
              "ServerConfig: MAX_FIRSTLINE_LENGTH " << maxFirstLineLength_ << ", MAX_HEADER_SIZE " << maxHeaderSize_);
    NUV_TRACE(GetHttpServerTracer, 17,
              "ServerConfig: SSL certificate '" << certificateFile_ << "', key '" << keyFile_ << "', CA '" << caFile_
                                                << "', level '" << LevelWord(encryptionLevel_) << "', verification '"
                                                << ModeWord(verificationMode_) << "'");
    NUV_TRACE(GetHttpServerTracer, 17,
              "ServerConfig: outbound " << outboundEnabled_ << " '" << outboundProtocol_ << "', SSL enforcement "
                                        << EnforcementWord(sslEnforcement_));
}

// The hashed text is the current time in seconds as a 32-bit number, the application version, the
// application name, the port, and then NonceSecretBytes random bytes as lowercase hex. The result
// is the MD5 of that text, so appName_, appVersion_ and port_ must already be loaded.
void ServerConfig::ComputeNoncePrivateValue() {
    std::string text = std::to_string(static_cast<std::int32_t>(std::time(nullptr)));
    text += appVersion_.View();
    text += appName_.View();
    text += std::to_string(port_);
    // Time, names and port are guessable: the secret of the nonces is the system's randomness.
    unsigned char secret[NonceSecretBytes];
    size_t got = 0;
    // Reads until the buffer is full. EINTR retries; any other error, or a return of 0, stops the
    // loop early.
    while (got < sizeof secret) {
        const ssize_t n = ::getrandom(secret + got, sizeof secret - got, 0);
        if (n > 0) {
            got += static_cast<size_t>(n);
        } else if (errno != EINTR) {
            break;
        }
    }
    // A short read from getrandom falls back to RAND_bytes for the whole buffer. If that fails
    // too, construction throws rather than use a weaker secret.
    if (got < sizeof secret && RAND_bytes(secret, static_cast<int>(sizeof secret)) != 1) {
        NUV_THROW(KaPaxMsg::RuntimeException_t, HttpServer, KaPaxMsg::CreateError_t("ServerConfig: no random bytes"));
    }
    static constexpr char Hex[] = "0123456789abcdef";
    for (unsigned char b : secret) {
        text += Hex[b >> 4];
        text += Hex[b & 15];
    }
    noncePrivateValue_ = Encode::MD5Encode(text.c_str());
}

// Returns ListenerChanged when the port or bind address moved, else 0. Other settings take effect
// through the members without being reported.
int ServerConfig::Update(const Configuration_t& configuration) {
    KaPaxThread::MutexLock_t lock(mutex_);
    int port = configuredPort_;
    CharArray_t bind;
    Load(configuration, port, bind);
    bool changed = false;
    // Configured against configured: a server given port 0 listens on a port the system
    // chose, which an unchanged configuration must not move. A new port that is the one
    // listened on already moves nothing either.
    if (port != configuredPort_) {
        configuredPort_ = port;
        if (port != port_) {
            port_ = port;
            changed = true;
        }
    }
    // The bind address is compared as configured; an absent one is empty.
    if (bind != bindAddress_) {
        bindAddress_ = bind;
        changed = true;
    }
    return changed ? ListenerChanged : 0;
}

// Clears the set, then splits at ';' without trimming entries. "a;b;" gives {a, b}, and "a;;b"
// also gives an empty entry. A blank list leaves the set empty and inactive.
void ServerConfig::SetList(std::set<String_t>& set, bool& active, const String_t& list) {
    set.clear();
    if (list.Trim().IsEmpty()) {
        active = false;
        return;
    }
    const std::string& text = list.Std();
    size_t from = 0;
    for (size_t semi = text.find(';'); semi != std::string::npos; semi = text.find(';', from)) {
        set.insert(String_t(text.substr(from, semi - from)));
        from = semi + 1;
    }
    if (from < text.size()) set.insert(String_t(text.substr(from)));
    active = true;
}

void ServerConfig::SetAcceptHosts(const String_t& list) { SetList(acceptHosts_, acceptHostsActive_, list); }
void ServerConfig::SetAcceptCoreIds(const String_t& list) { SetList(acceptCoreIds_, acceptCoreIdsActive_, list); }

// Each generated getter returns a copy of its member taken under the mutex.
#define NUV_SERVERCONFIG_GET(Type, Name, member) \
    Type ServerConfig::Name() const {            \
        KaPaxThread::MutexLock_t lock(mutex_);   \
        return member;                           \
    }
NUV_SERVERCONFIG_GET(int, GetServerPort, port_)
NUV_SERVERCONFIG_GET(int, GetOutputBufferSize, outputBufferSize_)
NUV_SERVERCONFIG_GET(int, GetInputBufferSize, inputBufferSize_)
NUV_SERVERCONFIG_GET(int, GetNonceTimeout, nonceTimeout_)
NUV_SERVERCONFIG_GET(int, GetRequestTimeout, requestTimeout_)
NUV_SERVERCONFIG_GET(int, GetResponseTimeout, responseTimeout_)
NUV_SERVERCONFIG_GET(int, GetDispReadTimeout, dispReadTimeout_)
NUV_SERVERCONFIG_GET(int, GetSslHandshakeTimeout, sslHandshakeTimeout_)
NUV_SERVERCONFIG_GET(int, GetMaxConnections, maxConnections_)
NUV_SERVERCONFIG_GET(int, GetMaxConnectionsPerMinute, maxConnectionsPerMinute_)
NUV_SERVERCONFIG_GET(int, GetMaxFirstLineLength, maxFirstLineLength_)
NUV_SERVERCONFIG_GET(int, GetMaxHeaderSize, maxHeaderSize_)
NUV_SERVERCONFIG_GET(int, GetMaxMemoryBodySize, maxMemoryBodyBytes_)

long long ServerConfig::GetMemoryBodyBudget() const {
    KaPaxThread::MutexLock_t lock(mutex_);
    // A negative budget means none and gives -1; otherwise MiB are turned into bytes in long long,
    // so 64 gives 67108864.
    return memoryBodyBudgetMiB_ < 0 ? -1 : memoryBodyBudgetMiB_ * 1024LL * 1024;
}

NUV_SERVERCONFIG_GET(int, GetHeadTimeout, headTimeout_)
NUV_SERVERCONFIG_GET(int, GetWriteTimeout, writeTimeout_)

int ServerConfig::GetReadWaitBound() const {
    // A request time-out of 0 or less is replaced by DefaultRequestTimeoutMs, so the wait is never
    // unbounded.
    const int timeout = GetRequestTimeout();
    return timeout > 0 ? timeout : DefaultRequestTimeoutMs;
}
NUV_SERVERCONFIG_GET(int, GetMaxSocketSetThreads, maxSocketSetThreads_)
NUV_SERVERCONFIG_GET(int, GetMaxHeldCallThreads, maxHeldCallThreads_)
NUV_SERVERCONFIG_GET(int, GetMaxConnectionThreads, maxConnectionThreads_)
NUV_SERVERCONFIG_GET(bool, GetLogServerAccess, logServerAccess_)
NUV_SERVERCONFIG_GET(bool, GetLogSslWarning, logSslWarning_)
NUV_SERVERCONFIG_GET(ServerConfig::SslEnforcement, GetSslEnforcement, sslEnforcement_)
NUV_SERVERCONFIG_GET(Level, GetSslEncryptionLevel, encryptionLevel_)
NUV_SERVERCONFIG_GET(Mode, GetSslClientVerficationMode, verificationMode_)
NUV_SERVERCONFIG_GET(CharArray_t, GetBindAddress, bindAddress_)
NUV_SERVERCONFIG_GET(CharArray_t, GetSenderID, senderId_)
NUV_SERVERCONFIG_GET(CharArray_t, GetAppName, appName_)
NUV_SERVERCONFIG_GET(CharArray_t, GetAppVersion, appVersion_)
NUV_SERVERCONFIG_GET(CharArray_t, GetNamespace, namespace_)
NUV_SERVERCONFIG_GET(CharArray_t, GetResourceGroup, resourceGroup_)
NUV_SERVERCONFIG_GET(bool, IsAcceptHostsActive, acceptHostsActive_)
NUV_SERVERCONFIG_GET(bool, IsAcceptCoreIdsActive, acceptCoreIdsActive_)
NUV_SERVERCONFIG_GET(String_t, GetOutboundProtocol, outboundProtocol_)
#undef NUV_SERVERCONFIG_GET

#define NUV_SERVERCONFIG_SET(Name, Type, statement) \
    void ServerConfig::Name(Type value) {           \
        KaPaxThread::MutexLock_t lock(mutex_);      \
        statement;                                  \
    }
NUV_SERVERCONFIG_SET(SetServerPort, int, port_ = value)
NUV_SERVERCONFIG_SET(SetAppName, const char*, appName_ = CharArray_t(value); identity_.reset())
NUV_SERVERCONFIG_SET(SetAppVersion, const char*, appVersion_ = CharArray_t(value); identity_.reset())
NUV_SERVERCONFIG_SET(SetSenderID, const CharArray_t&, senderId_ = value; identity_.reset())
NUV_SERVERCONFIG_SET(SetOutputBufferSize, int, outputBufferSize_ = value)
NUV_SERVERCONFIG_SET(SetInputBufferSize, int, inputBufferSize_ = value)
NUV_SERVERCONFIG_SET(SetNonceTimeout, int, nonceTimeout_ = value)
NUV_SERVERCONFIG_SET(SetRequestTimeout, int, requestTimeout_ = value * 1000)
NUV_SERVERCONFIG_SET(SetResponseTimeout, int, responseTimeout_ = value * 1000)
NUV_SERVERCONFIG_SET(SetDispReadTimeout, int, dispReadTimeout_ = value)
NUV_SERVERCONFIG_SET(SetMaxConnections, int, maxConnections_ = value)
NUV_SERVERCONFIG_SET(SetMaxConnectionsPerMinute, int, maxConnectionsPerMinute_ = value)
NUV_SERVERCONFIG_SET(SetLogServerAccess, bool, logServerAccess_ = value)
NUV_SERVERCONFIG_SET(SetLogSslWarning, bool, logSslWarning_ = value)
NUV_SERVERCONFIG_SET(SetBindAddress, const char*, bindAddress_ = CharArray_t(value))
NUV_SERVERCONFIG_SET(SetNamespace, const CharArray_t&, namespace_ = value)
#undef NUV_SERVERCONFIG_SET

void ServerConfig::GetApplicationInfo(CharArray_t& senderId, CharArray_t& appName, CharArray_t& appVersion) const {
    // One lock for all three, so they come from the same load or setter state.
    KaPaxThread::MutexLock_t lock(mutex_);
    senderId = senderId_;
    appName = appName_;
    appVersion = appVersion_;
}

// Built on first use after each reset and then shared. A holder of an earlier pointer keeps the
// old names, because Load and the name setters only replace identity_.
std::shared_ptr<const ServerConfig::ResponseIdentity> ServerConfig::GetResponseIdentity() const {
    KaPaxThread::MutexLock_t lock(mutex_);
    if (!identity_) {
        auto made = std::make_shared<ResponseIdentity>();
        made->senderId = senderId_.View();
        made->appName = appName_.View();
        made->appVersion = appVersion_.View();
        identity_ = std::move(made);
    }
    return identity_;
}

// All six values are read under one lock.
void ServerConfig::GetConnectionSettings(int& nonceTimeout, int& inputBufferSize, int& outputBufferSize,
                                         int& requestTimeout, int& sslHandshakeTimeout,
                                         SslEnforcement& enforcement) const {
    KaPaxThread::MutexLock_t lock(mutex_);
    nonceTimeout = nonceTimeout_;
    inputBufferSize = inputBufferSize_;
    outputBufferSize = outputBufferSize_;
    requestTimeout = requestTimeout_;
    sslHandshakeTimeout = sslHandshakeTimeout_;
    enforcement = sslEnforcement_;
}

bool ServerConfig::OffersTls() const {
    KaPaxThread::MutexLock_t lock(mutex_);
    // TLS is offered only when certificate, key and CA file names are all non-empty; password,
    // level and mode play no part.
    return !certificateFile_.IsEmpty() && !keyFile_.IsEmpty() && !caFile_.IsEmpty();
}

void ServerConfig::GetSslSettings(CharArray_t& certificateFile, CharArray_t& keyFile, CharArray_t& keyPassword,
                                  CharArray_t& caFile, Level& level, Mode& mode, CharArray_t& resourceGroup,
                                  CharArray_t& senderId, bool& acceptCoreIdsActive) const {
    KaPaxThread::MutexLock_t lock(mutex_);
    certificateFile = certificateFile_;
    keyFile = keyFile_;
    keyPassword = keyPassword_;
    caFile = caFile_;
    level = encryptionLevel_;
    mode = verificationMode_;
    resourceGroup = resourceGroup_;
    senderId = senderId_;
    acceptCoreIdsActive = acceptCoreIdsActive_;
}

bool ServerConfig::IsHostAccepted(const String_t& address) const {
    KaPaxThread::MutexLock_t lock(mutex_);
    // An inactive list accepts every address. An active one needs an exact, whole-string entry.
    return !acceptHostsActive_ || acceptHosts_.count(address) != 0;
}

bool ServerConfig::IsTrustedFrontEnd(const String_t& address) const {
    KaPaxThread::MutexLock_t lock(mutex_);
    // The reverse of the accept lists: an inactive list trusts no front end.
    return trustedFrontEndsActive_ && trustedFrontEnds_.count(address) != 0;
}

bool ServerConfig::IsCoreIdAccepted(const String_t& coreId) const {
    KaPaxThread::MutexLock_t lock(mutex_);
    return !acceptCoreIdsActive_ || acceptCoreIds_.count(coreId) != 0;
}

bool ServerConfig::IsOutboundRequested() const {
    KaPaxThread::MutexLock_t lock(mutex_);
    return outboundEnabled_;
}

bool ServerConfig::IsOutboundEnabled() const {
    KaPaxThread::MutexLock_t lock(mutex_);
    return outboundEnabled_ && bindAddress_ != "localhost" && bindAddress_ != "127.0.0.1";
}

}  // namespace KaNuvHttp
