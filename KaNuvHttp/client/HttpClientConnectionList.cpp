/*
 * Keeps one peer's idle client connections as an intrusive last-in, first-out chain whose head is
 * first_, with count_ tracking the number of linked nodes. Each method that changes the chain
 * holds mutex_ for the whole change. Callers take a connection with GetClientConnectionObject,
 * hand it back with AddConnectionToList, or drop it with RemoveConnectionFromList. Whatever is
 * still linked at destruction is passed to HttpClientImpl::Destroy.
 */
#include "KaNuvHttp/client/HttpClientConnectionList.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/client/HttpClientConnection.h"
#include "KaNuvHttp/client/HttpClientImpl.h"
#include "KaPaxThread/MutexLock_t.h"

namespace KaNuvHttp {

HttpClientConnectionList::HttpClientConnectionList() : mutex_(true) {}

HttpClientConnectionList::HttpClientConnectionList(const KaPaxNet::URI_t& uri) : mutex_(true), uri_(uri) {}

HttpClientConnectionList::~HttpClientConnectionList() {
    NUV_METHOD_TRACE(GetRcProcTracer, "HttpClientConnectionList destructor");
    // The chain is detached from first_ before any node is destroyed.
    HttpClientConnection* c = first_;
    first_ = nullptr;
    while (c) {
        // next is saved before Destroy because c cannot be used after it.
        HttpClientConnection* next = c->next;
        c->next = nullptr;
        try {
            HttpClientImpl::Destroy(c);
        } catch (...) {
            // The others are deleted all the same.
        }
        c = next;
    }
}

HttpClientConnection* HttpClientConnectionList::GetClientConnectionObject() {
    NUV_METHOD_TRACE(GetRcProcTracer, "HttpClientConnectionList::GetClientConnectionObject()");
    KaPaxThread::MutexLock_t guard(mutex_);
    if (!first_) {
        NUV_TRACE(GetRcTracer, 17, "ClientConnection List is empty");
        return nullptr;
    }
    // Popping the head reuses the connection that was returned most recently.
    HttpClientConnection* taken = first_;
    first_ = taken->next;
    taken->next = nullptr;
    --count_;
    return taken;
}

bool HttpClientConnectionList::RemoveConnectionFromList(HttpClientConnection* connection) {
    NUV_METHOD_TRACE(GetRcProcTracer, "HttpClientConnectionList::RemoveConnectionFromList()");
    if (!connection) return false;
    KaPaxThread::MutexLock_t guard(mutex_);
    // Walking the address of each link lets the head and inner nodes be unlinked by one
    // assignment, with no special case for first_.
    for (HttpClientConnection** link = &first_; *link; link = &(*link)->next) {
        if (*link == connection) {
            *link = connection->next;
            connection->next = nullptr;
            --count_;
            return true;
        }
    }
    return false;
}

bool HttpClientConnectionList::AddConnectionToList(HttpClientConnection* connection, HttpClientConnection*& replaced) {
    NUV_METHOD_TRACE(GetRcProcTracer, "HttpClientConnectionList::AddConnectionToList()");
    replaced = nullptr;
    if (!connection) return false;
    KaPaxThread::MutexLock_t guard(mutex_);
    // Added again while linked: moved to the front, never linked twice.
    for (HttpClientConnection** link = &first_; *link; link = &(*link)->next) {
        if (*link == connection) {
            *link = connection->next;
            --count_;
            break;
        }
    }
    // With two connections linked, replaced receives that two-node chain, and count_ goes from 0
    // back to 1 once connection is linked.
    if (connection->GetConnKey() == "1") {
        // One administration channel per peer: the newest one serves.
        replaced = first_;
        first_ = nullptr;
        count_ = 0;
    }
    connection->next = first_;
    first_ = connection;
    ++count_;
    return true;
}

// The returned node stays linked and owned by the list.
HttpClientConnection* HttpClientConnectionList::GetFirst() const {
    KaPaxThread::MutexLock_t guard(mutex_);
    return first_;
}

KaPaxNet::URI_t HttpClientConnectionList::GetURI() const {
    KaPaxThread::MutexLock_t guard(mutex_);
    return uri_;
}

}  // namespace KaNuvHttp
