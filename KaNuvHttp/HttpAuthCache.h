// The challenges a client answered, by method and place, so that later requests
// to the same place carry their authorization at once. Holds no credentials.
#pragma once
#include <ctime>
#include <map>
#include <string>
#include "KaNuvHttp/HttpMethod.h"
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxNet/URI_t.h"
#include "KaPaxThread/Mutex_t.h"

namespace KaNuvHttp {

class HttpAuthCache {
public:
    static constexpr int DefaultTimeoutS = 1200;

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

    // The place of a URI ("scheme://host:port/path") and its directory (up to the last '/').
    static std::string PlaceOf(const KaPaxNet::URI_t& uri);
    static std::string DirectoryOf(const std::string& place);

private:
    mutable KaPaxThread::Mutex_t mutex_;
    int timeoutS_ = DefaultTimeoutS;
    std::map<Key, Entry> entries_;
};

}  // namespace KaNuvHttp
