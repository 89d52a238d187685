// The OpenSSL contexts shared by the connections of one process: a context is built
// once per distinct setting (role, own certificate and key with its password, trust,
// level, verification mode, key-store resource group) and rebuilt when a setting or
// one of its files changes (a renewed certificate), so that a new connection costs a
// session, not a re-read of every file.
#pragma once
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include "KaPaxConfig/ConfigFile_t.h"
#include "KaSecSsl/SslConnection.h"
#include "KaSecSsl/SslContextFactory.h"
#include "KaSecSsl/SslSessionCache.h"

namespace KaSecSsl {

class SslContextCache {
public:
    // Files (and a key store) behind a context are looked at again at most this often.
    static constexpr int FileCheckIntervalMs = 1000;
    // Distinct settings kept at most; past it the cache starts afresh (connections
    // keep their contexts).
    static constexpr size_t MaxCachedContexts = 64;

    // One built context. Connections hold it for their lifetime.
    struct Context {
        SslContextFactory::CtxPtr ctx;
        KaPaxStr::String_t ownId;
        // Client that trusts the system's store: each session must set its host.
        bool systemStore = false;
        // A client's sessions for resuming, per peer; they go with the context, so
        // other settings, or these after a file changed, never resume them.
        mutable SslSessionCache sessions;
    };

    // The context for these options, built or rebuilt as needed. Throws SecSslException.
    static std::shared_ptr<const Context> Get(bool server, const SslConnection::Options& options);
    // Drops every cached context (tests, or after a change the file check cannot see).
    static void Clear();
    // Forgets every client session kept for resuming: the next connection to each peer
    // makes a full handshake (benchmarks of full handshakes, or after a peer's key was
    // replaced in a way no file here shows).
    static void ForgetClientSessions();

private:
    // What identifies a file's content without reading it (device, inode, size, modification time).
    using FileStamp = KaPaxConfig::ConfigFile_t::Stamp_t;
    struct Entry {
        std::shared_ptr<const Context> context;
        FileStamp certificate;
        FileStamp key;
        FileStamp trusted;
        std::string storeFiles;  // certificate, key and password digest taken from a key store
        std::chrono::steady_clock::time_point checked;
    };

    static FileStamp Stamp(const KaPaxStr::String_t& file);
    static SslContextFactory::Settings Resolve(bool server, const SslConnection::Options& options,
                                               std::string& storeFiles);
    static std::mutex& Mutex();
    static std::map<std::string, Entry>& Entries();
};

}  // namespace KaSecSsl
