/*
 * Keeps a process-wide list of output stream providers and opens a URI through the provider of its
 * scheme. Constructors append under the exclusive lock, Unregister erases under it, and lookups
 * take it shared. Because Open holds the shared lock across CreateOutputStream, an Unregister or a
 * destructor blocks until the running Open calls return.
 */
#include "KaPaxNet/UriOutputProvider_t.h"
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>
#include "KaPaxMsg/CreateMessage_t.h"

namespace KaPaxNet {

namespace {

struct Registry_t {
    // Opens hold it shared while the provider works, so that unregistering
    // waits for them.
    std::shared_mutex mutex;
    // Kept in registration order; Find walks it backwards, so the newest provider for a scheme is
    // found first.
    std::vector<UriOutputProvider_t*> providers;
};

// Built by the first provider, so it outlives every provider with static storage.
Registry_t& GetRegistry() {
    static Registry_t registry;
    return registry;
}

// The caller must hold the mutex. Schemes match ignoring case. With providers A and then B both
// for "http", an http URI goes to B.
UriOutputProvider_t* Find(Registry_t& r, const KaPaxStr::String_t& scheme) {
    for (auto it = r.providers.rbegin(); it != r.providers.rend(); ++it)
        if (KaPaxStr::Compare((*it)->GetScheme().c_str(), scheme.c_str(), true) == 0) return *it;
    return nullptr;
}

}  // namespace

UriOutputProvider_t::UriOutputProvider_t(const KaPaxStr::String_t& scheme) : scheme_(scheme) {
    Registry_t& r = GetRegistry();
    std::unique_lock<std::shared_mutex> lock(r.mutex);
    r.providers.push_back(this);
    registered_ = true;
}

UriOutputProvider_t::~UriOutputProvider_t() { Unregister(); }

void UriOutputProvider_t::Unregister() {
    Registry_t& r = GetRegistry();
    std::unique_lock<std::shared_mutex> lock(r.mutex);
    // Unregister may run twice, once explicitly and then from the destructor; the second call
    // finds the flag cleared and leaves the list alone.
    if (!registered_) return;
    registered_ = false;
    std::erase(r.providers, this);
}

bool UriOutputProvider_t::IsRegistered(const KaPaxStr::String_t& scheme) {
    Registry_t& r = GetRegistry();
    std::shared_lock<std::shared_mutex> lock(r.mutex);
    return Find(r, scheme) != nullptr;
}

KaPaxIo::OutputStream_t UriOutputProvider_t::Open(const URI_t& uri) {
    Registry_t& r = GetRegistry();
    std::shared_lock<std::shared_mutex> lock(r.mutex);
    UriOutputProvider_t* p = Find(r, uri.GetScheme());
    if (!p) {
        const std::string text = "No output stream provider for the scheme '" + std::string(uri.GetScheme().c_str()) +
                                 "' of the URI " + uri.ToString().c_str();
        throw KaPaxIo::IOException_t(KaPaxMsg::Error_t(text.c_str()));
    }
    UriOutputStreamImpl_t* s = p->CreateOutputStream(uri);
    // A null stream is turned into an IOException_t instead of being wrapped in the
    // OutputStream_t.
    if (!s) {
        const std::string text =
            std::string("The provider gave no output stream for the URI ") + uri.ToString().c_str();
        throw KaPaxIo::IOException_t(KaPaxMsg::Error_t(text.c_str()));
    }
    return KaPaxIo::OutputStream_t(s);
}

}  // namespace KaPaxNet
