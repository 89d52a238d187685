#include "KaNuvHttp/client/HttpAuthCache.h"
#include <iterator>
#include "KaPaxThread/MutexLock_t.h"

namespace KaNuvHttp {

bool HttpAuthCache::Key::operator<(const Key& o) const {
    if (method < o.method) return true;
    if (o.method < method) return false;
    return text < o.text;
}

HttpAuthCache::HttpAuthCache() = default;

HttpAuthCache::~HttpAuthCache() {
    try {
        Clear();
    } catch (...) {
    }
}

void HttpAuthCache::SetTimeout(int seconds) {
    KaPaxThread::MutexLock_t guard(mutex_);
    timeoutS_ = seconds;
    purgedAt_ = -1;
}

std::string HttpAuthCache::PlaceOf(const KaPaxNet::URI_t& uri) {
    std::string place = uri.GetScheme().Std() + "://" + uri.GetHost().Std();
    if (!uri.GetPort().IsEmpty()) place += ":" + uri.GetPort().Std();
    const std::string& path = uri.GetPath().Std();
    place += path.empty() ? std::string("/") : path;
    if (uri.HasQuery()) place += "?" + uri.GetQuery().Std();
    return place;
}

std::string HttpAuthCache::DirectoryOf(const std::string& place) {
    size_t authority = place.find("://");
    size_t pathStart = place.find('/', authority == std::string::npos ? 0 : authority + 3);
    if (pathStart == std::string::npos) return place + "/";
    size_t query = place.find('?', pathStart);
    size_t slash = place.rfind('/', query == std::string::npos ? std::string::npos : query);
    return place.substr(0, slash + 1);
}

void HttpAuthCache::Store(const HttpMethod& method, const KaPaxNet::URI_t& uri, const KaPaxArray::CharArray_t& realm,
                          const KaPaxArray::CharArray_t& nonce, const KaPaxArray::CharArray_t& opaque,
                          const KaPaxArray::CharArray_t& qop) {
    const std::string place = PlaceOf(uri);
    const std::string directory = DirectoryOf(place);
    Entry entry{realm, nonce, opaque, qop, static_cast<long long>(std::time(nullptr))};
    KaPaxThread::MutexLock_t guard(mutex_);
    entries_[Key{method, place}] = entry;
    if (directory != place) entries_[Key{method, directory}] = entry;
    // With a negative time-out the new entry is already due.
    purgedAt_ = -1;
    // A nonce stored again (a new challenge) starts counting anew.
    if (!nonce.IsEmpty()) nonceCounts_[nonce.ToStdString()] = 0;
    DropUnusedCounts();
}

int HttpAuthCache::NextNonceCount(const KaPaxArray::CharArray_t& nonce) {
    KaPaxThread::MutexLock_t guard(mutex_);
    auto it = nonceCounts_.find(nonce.ToStdString());
    if (it == nonceCounts_.end()) return 1;
    // The count field has eight hexadecimal digits; past that a new challenge is due anyway.
    if (it->second < MaxNonceCount) ++it->second;
    return it->second;
}

void HttpAuthCache::DropUnusedCounts() {
    for (auto it = nonceCounts_.begin(); it != nonceCounts_.end();) {
        bool used = false;
        for (const auto& entry : entries_) {
            if (entry.second.nonce.ToStdString() == it->first) {
                used = true;
                break;
            }
        }
        it = used ? std::next(it) : nonceCounts_.erase(it);
    }
}

bool HttpAuthCache::Lookup(const HttpMethod& method, const KaPaxNet::URI_t& uri, KaPaxArray::CharArray_t& realm,
                           KaPaxArray::CharArray_t& nonce, KaPaxArray::CharArray_t& opaque,
                           KaPaxArray::CharArray_t& qop) {
    const std::string place = PlaceOf(uri);
    const std::string directory = DirectoryOf(place);
    KaPaxThread::MutexLock_t guard(mutex_);
    auto it = entries_.find(Key{method, place});
    if (it == entries_.end()) it = entries_.find(Key{method, directory});
    if (it == entries_.end()) return false;
    realm = it->second.realm;
    nonce = it->second.nonce;
    opaque = it->second.opaque;
    qop = it->second.qop;
    return true;
}

void HttpAuthCache::Purge() {
    const long long now = static_cast<long long>(std::time(nullptr));
    // Entries expire by whole seconds: a second purge within the second finds nothing more, and
    // the lock stays free for the requests that share the cache.
    if (purgedAt_.exchange(now, std::memory_order_relaxed) == now) return;
    KaPaxThread::MutexLock_t guard(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
        if (it->second.time != -1 && now - it->second.time > timeoutS_)
            it = entries_.erase(it);
        else
            ++it;
    }
    DropUnusedCounts();
}

void HttpAuthCache::Clear() {
    KaPaxThread::MutexLock_t guard(mutex_);
    entries_.clear();
    nonceCounts_.clear();
}

int HttpAuthCache::GetCount() const {
    KaPaxThread::MutexLock_t guard(mutex_);
    return static_cast<int>(entries_.size());
}

}  // namespace KaNuvHttp
