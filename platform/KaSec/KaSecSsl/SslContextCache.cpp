/*
 * Maps connection options to a shared OpenSSL context made by SslContextFactory. Get builds a key
 * from the role, encryption level, verification mode, trusted file and either the certificate
 * files with a password digest or the server's key store group. Under one process-wide mutex, an
 * entry checked less than FileCheckIntervalMs ago is returned as is. Otherwise Resolve finds the
 * actual files, and their stamps are compared with the entry's: unchanged, the entry is reused;
 * changed, it is replaced by a new context.
 */
#include "KaSecSsl/SslContextCache.h"

#include <cstdlib>
#include <openssl/evp.h>
#include "KaPaxMsg/CreateMessage_t.h"
#include "KaPaxRuntime/App_t.h"
#include "KaSecCore/KeyStore.h"
#include "KaSecSsl/SecSslException.h"

namespace KaSecSsl {

namespace {

// A password enters the cache key only as a digest.
std::string Digest(const KaPaxStr::String_t& text) {
    // The SHA-256 digest as raw bytes, not hex.
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.c_str(), text.Std().size(), md, &length, EVP_sha256(), nullptr) != 1) return text.Std();
    return std::string(reinterpret_cast<const char*>(md), length);
}

// A failure is rethrown as SecSslException, this layer's message first and the key store's
// messages after it.
KaSecCore::KeyStore ReadKeyStore(const KaPaxStr::String_t& group) {
    try {
        return KaSecCore::KeyStore::ForResourceGroup(group.c_str());
    } catch (const KaPaxMsg::Exception_t& e) {
        KaPaxMsg::MessageList_t list(KaPaxMsg::Error_t("Cannot read the key store of the resource group"));
        list.Add(e.GetMessageList());
        throw SecSslException(list);
    }
}

// Each field is length-prefixed, so different splits cannot collide: "ab","c" gives "2:ab1:c"
// while "a","bc" gives "1:a2:bc".
void AddField(std::string& key, const std::string& field) {
    key += std::to_string(field.size());
    key += ':';
    key += field;
}

}  // namespace

// Function-local statics are built on first use, so the cache works regardless of static
// initialization order.
std::mutex& SslContextCache::Mutex() {
    static std::mutex m;
    return m;
}

std::map<std::string, SslContextCache::Entry>& SslContextCache::Entries() {
    static std::map<std::string, Entry> entries;
    return entries;
}

// An empty name gives a default stamp, so two unset files compare equal.
SslContextCache::FileStamp SslContextCache::Stamp(const KaPaxStr::String_t& file) {
    return file.IsEmpty() ? FileStamp() : KaPaxConfig::ConfigFile_t::Stat(file.Std());
}

// An explicit certificate file takes precedence over the key store; a client without one gets no
// own certificate. `storeFiles` is filled only from a key store, so a change of the store's files
// shows up even though the key stays the same.
SslContextFactory::Settings SslContextCache::Resolve(bool server, const SslConnection::Options& options,
                                                     std::string& storeFiles) {
    SslContextFactory::Settings s;
    s.server = server;
    s.level = options.GetEncryptionLevel();
    s.mode = options.GetClientVerificationMode();
    s.trustedFile = options.GetTrustedCertificatesFilename();
    // The same fallback as in Get, so the key and the settings name the same trusted file.
    if (s.trustedFile.IsEmpty()) s.trustedFile = SslConnection::GetTrustedCertificatesFilename();
    storeFiles.clear();
    if (!options.GetCertificateFilename().IsEmpty()) {
        s.certificateFile = options.GetCertificateFilename();
        s.keyFile = options.GetKeyFilename();
        s.password = options.GetKeyPassword();
    } else if (server) {
        KaPaxStr::String_t group = options.GetKaResourceGroup();
        if (group.IsEmpty()) group = KaPaxRuntime::App_t::GetKAResourceGroup();
        KaSecCore::KeyStore store = ReadKeyStore(group);
        if (!store.IsConfigured()) throw SecSslException("No own certificate is configured for the SSL server");
        s.certificateFile = store.GetCertificateFilename();
        s.keyFile = store.GetPrivateKeyFilename();
        s.password = store.GetPrivateKeyPassword();
        AddField(storeFiles, s.certificateFile.Std());
        AddField(storeFiles, s.keyFile.Std());
        AddField(storeFiles, Digest(s.password));
    }
    return s;
}

std::shared_ptr<const SslContextCache::Context> SslContextCache::Get(bool server,
                                                                     const SslConnection::Options& options) {
    // The key names the settings as the caller gave them; where the certificate comes
    // from a key store, the store's current files are compared at each check.
    const bool fromStore = server && options.GetCertificateFilename().IsEmpty();
    KaPaxStr::String_t trusted = options.GetTrustedCertificatesFilename();
    if (trusted.IsEmpty()) trusted = SslConnection::GetTrustedCertificatesFilename();
    std::string key(server ? "S" : "C");
    AddField(key, std::to_string(static_cast<int>(options.GetEncryptionLevel())));
    AddField(key, std::to_string(static_cast<int>(options.GetClientVerificationMode())));
    AddField(key, trusted.Std());
    // Only a client with no trusted file uses OpenSSL's default store.
    if (trusted.IsEmpty() && !server) {
        // OpenSSL's default store follows these variables.
        for (const char* variable : {"SSL_CERT_FILE", "SSL_CERT_DIR"}) {
            const char* value = std::getenv(variable);
            AddField(key, value ? value : "");
        }
    }
    if (fromStore) {
        AddField(key, "store");
        AddField(key, options.GetKaResourceGroup().IsEmpty() ? KaPaxRuntime::App_t::GetKAResourceGroup().Std()
                                                             : options.GetKaResourceGroup().Std());
    } else {
        AddField(key, options.GetCertificateFilename().Std());
        AddField(key, options.GetKeyFilename().Std());
        AddField(key, Digest(options.GetKeyPassword()));
    }

    std::lock_guard<std::mutex> lock(Mutex());
    auto& entries = Entries();
    const auto now = std::chrono::steady_clock::now();
    auto found = entries.find(key);
    // Within the interval no file is stat'ed, so a changed file is noticed at most
    // FileCheckIntervalMs later.
    if (found != entries.end() && now - found->second.checked < std::chrono::milliseconds(FileCheckIntervalMs))
        return found->second.context;

    std::string storeFiles;
    SslContextFactory::Settings settings = Resolve(server, options, storeFiles);
    FileStamp certificate = Stamp(settings.certificateFile);
    FileStamp keyFile = Stamp(settings.keyFile);
    FileStamp trustedFile = Stamp(settings.trustedFile);
    if (found != entries.end()) {
        Entry& e = found->second;
        if (e.storeFiles == storeFiles && e.certificate == certificate && e.key == keyFile &&
            e.trusted == trustedFile) {
            e.checked = now;
            return e.context;
        }
        // Erased before the new context is made: if Create throws, nothing stale stays and the
        // next call tries again.
        entries.erase(found);
    }

    auto context = std::make_shared<Context>();
    context->ctx = SslContextFactory::Create(settings, context->ownId);
    context->systemStore = !server && settings.trustedFile.IsEmpty();
    // A full cache is emptied at once instead of dropping one entry; connections still holding a
    // context keep it through their shared_ptr.
    if (entries.size() >= MaxCachedContexts) entries.clear();
    entries[key] = Entry{context, certificate, keyFile, trustedFile, storeFiles, now};
    return context;
}

void SslContextCache::ForgetClientSessions() {
    std::lock_guard<std::mutex> lock(Mutex());
    // Only the client session caches are emptied; the contexts stay cached.
    for (auto& entry : Entries()) entry.second.context->sessions.Clear();
}

void SslContextCache::Clear() {
    std::lock_guard<std::mutex> lock(Mutex());
    Entries().clear();
}

}  // namespace KaSecSsl
