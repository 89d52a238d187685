// The connections of one peer and connection key in the reverse-channel pool, linked
// through the connections' own `next` pointers, newest first. The list owns what is linked
// in it. An administration list (key "1") holds at most one connection.
#pragma once
#include <atomic>
#include "KaPaxNet/URI_t.h"
#include "KaPaxThread/Mutex_t.h"

namespace KaNuvHttp {

class HttpClientConnection;

class HttpClientConnectionList {
public:
    HttpClientConnectionList();
    // `uri`: the peer's base URI ("http://host:port/" or "https://host:port/").
    explicit HttpClientConnectionList(const KaPaxNet::URI_t& uri);
    // Deletes the connections still linked.
    ~HttpClientConnectionList();
    HttpClientConnectionList(const HttpClientConnectionList&) = delete;
    HttpClientConnectionList& operator=(const HttpClientConnectionList&) = delete;

    // The newest connection, unlinked; null when the list is empty.
    HttpClientConnection* GetClientConnectionObject();
    // Whether `connection` was linked here; it is unlinked wherever it stands.
    bool RemoveConnectionFromList(HttpClientConnection* connection);
    // Links `connection` in front. A new administration connection (key "1") takes the
    // place of every connection linked before: those are unlinked and handed back through
    // `replaced` (a chain through `next`) for the caller to dispose of.
    bool AddConnectionToList(HttpClientConnection* connection, HttpClientConnection*& replaced);

    HttpClientConnection* GetFirst() const;
    KaPaxNet::URI_t GetURI() const;
    int GetCount() const { return count_.load(); }

private:
    mutable KaPaxThread::Mutex_t mutex_;
    HttpClientConnection* first_ = nullptr;
    KaPaxNet::URI_t uri_;
    std::atomic<int> count_{0};
};

}  // namespace KaNuvHttp
