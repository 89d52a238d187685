/*
 * Keeps a process-wide list of input stream providers and opens a URI through the one registered
 * for its scheme. A provider's constructor appends it under the exclusive lock, and Unregister,
 * which the destructor runs, removes it the same way. Open and IsRegistered take the lock shared.
 * Open keeps the lock through CreateInputStream, so a provider cannot be removed while it is
 * creating a stream.
 */
#include "KaPaxNet/UriInputProvider_t.h"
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
    // Held in registration order, oldest first; Find scans from the back, so the latest provider
    // for a scheme wins.
    std::vector<UriInputProvider_t*> providers;
};

// Built by the first provider, so it outlives every provider with static storage.
Registry_t& GetRegistry() {
    static Registry_t registry;
    return registry;
}

// The caller must hold the mutex. Returns the newest provider whose scheme Compare matches, or
// null. Example: with A and then B registered for one scheme, it returns B, and it returns A again
// once B unregisters.
UriInputProvider_t* Find(Registry_t& r, const KaPaxStr::String_t& scheme) {
    for (auto it = r.providers.rbegin(); it != r.providers.rend(); ++it)
        if (KaPaxStr::Compare((*it)->GetScheme().c_str(), scheme.c_str(), true) == 0) return *it;
    return nullptr;
}

}  // namespace

UriInputProvider_t::UriInputProvider_t(const KaPaxStr::String_t& scheme) : scheme_(scheme) {
    Registry_t& r = GetRegistry();
    std::unique_lock<std::shared_mutex> lock(r.mutex);
    r.providers.push_back(this);
    registered_ = true;
}

UriInputProvider_t::~UriInputProvider_t() { Unregister(); }

void UriInputProvider_t::Unregister() {
    Registry_t& r = GetRegistry();
    std::unique_lock<std::shared_mutex> lock(r.mutex);
    // The flag is read and written under the exclusive lock, so a second call (an explicit one,
    // then the destructor's) does nothing.
    if (!registered_) return;
    registered_ = false;
    std::erase(r.providers, this);
}

bool UriInputProvider_t::IsRegistered(const KaPaxStr::String_t& scheme) {
    Registry_t& r = GetRegistry();
    std::shared_lock<std::shared_mutex> lock(r.mutex);
    return Find(r, scheme) != nullptr;
}

KaPaxIo::InputStream_t UriInputProvider_t::Open(const URI_t& uri) {
    Registry_t& r = GetRegistry();
    std::shared_lock<std::shared_mutex> lock(r.mutex);
    UriInputProvider_t* p = Find(r, uri.GetScheme());
    if (!p) {
        const std::string text = "No input stream provider for the scheme '" + std::string(uri.GetScheme().c_str()) +
                                 "' of the URI " + uri.ToString().c_str();
        throw KaPaxIo::IOException_t(KaPaxMsg::Error_t(text.c_str()));
    }
    UriInputStreamImpl_t* s = p->CreateInputStream(uri);
    // A null stream becomes an IOException_t rather than being wrapped in the InputStream_t.
    if (!s) {
        const std::string text = std::string("The provider gave no input stream for the URI ") + uri.ToString().c_str();
        throw KaPaxIo::IOException_t(KaPaxMsg::Error_t(text.c_str()));
    }
    return KaPaxIo::InputStream_t(s);
}

}  // namespace KaPaxNet
