// The challenges a client answered, by method and place, so that later requests
// to the same place carry their authorization at once. Holds no credentials.
#pragma once
#include <atomic>
#include <ctime>
#include <list>
#include <map>
#include <memory>
#include <string>
#include "KaNuvHttp/HttpMethod.h"
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxNet/URI_t.h"
#include "KaPaxThread/Mutex_t.h"

namespace KaNuvHttp {

class HttpAuthCache {
public:
    static constexpr int DefaultTimeoutS = 1200;
    // The largest nonce count sent: "nc" is eight hexadecimal digits.
    static constexpr int MaxNonceCount = 0x7fffffff;
    // Most entries kept (a challenge takes one under its place and one under the place's
    // directory); a store past it drops the oldest entries first.
    static constexpr int MaxEntries = 1024;
    // Largest challenge kept: its realm, nonce, opaque and qop with the place's text. A larger one is
    // still answered, but not kept: the entries it would have replaced go, and the next request
    // to the place is challenged again.
    static constexpr int MaxChallengeBytes = 8192;

    struct Key {
        HttpMethod method;
        // Scheme, host and port, then the path or its directory: a challenge of one
        // server is never answered toward another.
        std::string text;
        bool operator<(const Key& o) const;
    };
    struct Entry {
        KaPaxArray::CharArray_t realm, nonce, opaque, qop;
        long long time = -1;
    };

    HttpAuthCache();
    ~HttpAuthCache();
    HttpAuthCache(const HttpAuthCache&) = delete;
    HttpAuthCache& operator=(const HttpAuthCache&) = delete;

    void SetTimeout(int seconds);
    void Purge();
    bool Lookup(const HttpMethod& method, const KaPaxNet::URI_t& uri, KaPaxArray::CharArray_t& realm,
                KaPaxArray::CharArray_t& nonce, KaPaxArray::CharArray_t& opaque, KaPaxArray::CharArray_t& qop);
    void Store(const HttpMethod& method, const KaPaxNet::URI_t& uri, const KaPaxArray::CharArray_t& realm,
               const KaPaxArray::CharArray_t& nonce, const KaPaxArray::CharArray_t& opaque,
               const KaPaxArray::CharArray_t& qop);
    void Clear();
    int GetCount() const;
    // The next nonce count ("nc") to send with `nonce`: 1 after the nonce was stored,
    // then 2, 3 and so on, so that a server that remembers counts never sees one
    // twice. A nonce the cache does not hold (a proxy's) is always answered with 1.
    int NextNonceCount(const KaPaxArray::CharArray_t& nonce);

    // The place of a URI ("scheme://host:port/path") and its directory (up to the last '/').
    static std::string PlaceOf(const KaPaxNet::URI_t& uri);
    static std::string DirectoryOf(const std::string& place);

private:
    // One entry: the challenge (shared by the place and its directory) and its place in the age order.
    struct Slot {
        std::shared_ptr<const Entry> entry;
        std::list<Key>::iterator age;
    };
    // A nonce that entries hold: the count last sent with it, and how many entries hold it.
    struct NonceUse {
        int count = 0;
        int holders = 0;
    };
    using Entries = std::map<Key, Slot>;

    // The mutex is held by each of these.
    void Put(const Key& key, const std::shared_ptr<const Entry>& entry);
    void Remove(Entries::iterator it);
    void RemoveKey(const Key& key);

    mutable KaPaxThread::Mutex_t mutex_;
    // The second of the last purge; -1 after a change that a purge must look at.
    std::atomic<long long> purgedAt_{-1};
    int timeoutS_ = DefaultTimeoutS;
    Entries entries_;
    // The keys of the entries, oldest store first.
    std::list<Key> ages_;
    // The nonces that entries hold; one leaves with the last entry holding it.
    std::map<std::string, NonceUse> nonces_;
};

}  // namespace KaNuvHttp
