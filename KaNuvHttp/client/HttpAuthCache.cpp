/*
 * Keeps the challenges a client answered, keyed by method and place, each stored under the
 * request's place and, when different, under its directory, so that sibling paths find it too.
 * Store builds the entry outside the lock. Put then files it in entries_, appends its key to ages_
 * for oldest-first eviction, and counts the entry as a holder of its nonce in nonces_; Remove
 * undoes all three. Lookup tries the exact place before the directory, NextNonceCount advances a
 * held nonce's count, and Purge drops entries older than the time-out at most once per second.
 */
#include "KaNuvHttp/client/HttpAuthCache.h"
#include <iterator>
#include <memory>
#include "KaPaxThread/MutexLock_t.h"

namespace KaNuvHttp {

// Orders by method first and text second, the strict weak order std::map needs; two keys are equal
// only when both parts are.
bool HttpAuthCache::Key::operator<(const Key& o) const {
    if (method < o.method) return true;
    if (o.method < method) return false;
    return text < o.text;
}

HttpAuthCache::HttpAuthCache() = default;

// Any exception from Clear is swallowed, since a destructor must not let one escape.
HttpAuthCache::~HttpAuthCache() {
    try {
        Clear();
    } catch (...) {
    }
}

void HttpAuthCache::SetTimeout(int seconds) {
    KaPaxThread::MutexLock_t guard(mutex_);
    timeoutS_ = seconds;
    // Resetting purgedAt_ makes the next Purge run under the new time-out even within the same
    // second.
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
    // The search for the path's first '/' starts after "://", so the scheme's slashes are skipped;
    // a place with no path gets a '/' appended.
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
    // The size counted is the place's text plus all four challenge parts; the directory's text is
    // not counted.
    const size_t bytes = place.size() + static_cast<size_t>(realm.GetLength()) +
                         static_cast<size_t>(nonce.GetLength()) + static_cast<size_t>(opaque.GetLength()) +
                         static_cast<size_t>(qop.GetLength());
    std::shared_ptr<const Entry> entry;
    // Over MaxChallengeBytes the entry stays null, and the branch below only removes what the
    // place and its directory held.
    if (bytes <= static_cast<size_t>(MaxChallengeBytes))
        entry =
            std::make_shared<const Entry>(Entry{realm, nonce, opaque, qop, static_cast<long long>(std::time(nullptr))});
    // The entry is built before the lock is taken, so the allocation does not hold the mutex.
    KaPaxThread::MutexLock_t guard(mutex_);
    if (!entry) {
        // What the place held was answered by an older challenge, which the server has replaced.
        RemoveKey(Key{method, place});
        if (directory != place) RemoveKey(Key{method, directory});
        return;
    }
    // Both keys share one Entry object; after both Puts, eviction removes keys from the front of
    // ages_, the oldest stores first, until at most MaxEntries remain.
    Put(Key{method, place}, entry);
    if (directory != place) Put(Key{method, directory}, entry);
    // A nonce stored again (a new challenge) starts counting anew.
    if (!nonce.IsEmpty()) nonces_[nonce.ToStdString()].count = 0;
    while (entries_.size() > static_cast<size_t>(MaxEntries)) RemoveKey(ages_.front());
    // With a negative time-out the new entry is already due.
    purgedAt_ = -1;
}

void HttpAuthCache::Put(const Key& key, const std::shared_ptr<const Entry>& entry) {
    // Removing first keeps the nonce's holder count right when a key is stored again, and moves
    // the key to the back of ages_ as the youngest.
    RemoveKey(key);
    ages_.push_back(key);
    // The slot keeps the list iterator so Remove erases from ages_ in constant time; std::list
    // iterators stay valid while other elements come and go.
    entries_.emplace(key, Slot{entry, std::prev(ages_.end())});
    if (!entry->nonce.IsEmpty()) ++nonces_[entry->nonce.ToStdString()].holders;
}

void HttpAuthCache::RemoveKey(const Key& key) {
    auto it = entries_.find(key);
    if (it != entries_.end()) Remove(it);
}

void HttpAuthCache::Remove(Entries::iterator it) {
    // The nonce is read while the slot still lives; erasing the map element may release the last
    // reference to the entry.
    const KaPaxArray::CharArray_t& nonce = it->second.entry->nonce;
    if (!nonce.IsEmpty()) {
        auto use = nonces_.find(nonce.ToStdString());
        // A nonce leaves nonces_ with its last holder, taking its count with it.
        if (use != nonces_.end() && --use->second.holders <= 0) nonces_.erase(use);
    }
    ages_.erase(it->second.age);
    entries_.erase(it);
}

int HttpAuthCache::NextNonceCount(const KaPaxArray::CharArray_t& nonce) {
    KaPaxThread::MutexLock_t guard(mutex_);
    auto it = nonces_.find(nonce.ToStdString());
    // A nonce not held is not recorded, so every call with it gives 1 again.
    if (it == nonces_.end()) return 1;
    // The count field has eight hexadecimal digits; past that a new challenge is due anyway.
    if (it->second.count < MaxNonceCount) ++it->second.count;
    return it->second.count;
}

bool HttpAuthCache::Lookup(const HttpMethod& method, const KaPaxNet::URI_t& uri, KaPaxArray::CharArray_t& realm,
                           KaPaxArray::CharArray_t& nonce, KaPaxArray::CharArray_t& opaque,
                           KaPaxArray::CharArray_t& qop) {
    const std::string place = PlaceOf(uri);
    const std::string directory = DirectoryOf(place);
    KaPaxThread::MutexLock_t guard(mutex_);
    // The exact place wins over its directory, so a challenge stored for the page itself comes
    // before one stored for a sibling.
    auto it = entries_.find(Key{method, place});
    if (it == entries_.end()) it = entries_.find(Key{method, directory});
    if (it == entries_.end()) return false;
    const Entry& entry = *it->second.entry;
    realm = entry.realm;
    nonce = entry.nonce;
    opaque = entry.opaque;
    qop = entry.qop;
    return true;
}

void HttpAuthCache::Purge() {
    const long long now = static_cast<long long>(std::time(nullptr));
    // Entries expire by whole seconds: a second purge within the second finds nothing more, and
    // the lock stays free for the requests that share the cache.
    if (purgedAt_.exchange(now, std::memory_order_relaxed) == now) return;
    KaPaxThread::MutexLock_t guard(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
        const long long time = it->second.entry->time;
        // An entry with time -1 never expires; with timeoutS_ 1200, one stored at second 1000 goes
        // at the first purge from second 2201 on, and Remove(it++) moves the iterator on before
        // its element is erased.
        if (time != -1 && now - time > timeoutS_)
            Remove(it++);
        else
            ++it;
    }
}

void HttpAuthCache::Clear() {
    KaPaxThread::MutexLock_t guard(mutex_);
    entries_.clear();
    ages_.clear();
    nonces_.clear();
}

// Counts keys, so one challenge stored under a place and its directory counts twice.
int HttpAuthCache::GetCount() const {
    KaPaxThread::MutexLock_t guard(mutex_);
    return static_cast<int>(entries_.size());
}

}  // namespace KaNuvHttp
