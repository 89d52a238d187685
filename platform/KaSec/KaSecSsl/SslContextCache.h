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
    };

    // The context for these options, built or rebuilt as needed. Throws SecSslException.
    static std::shared_ptr<const Context> Get(bool server, const SslConnection::Options& options);
    // Drops every cached context (tests, or after a change the file check cannot see).
    static void Clear();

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
