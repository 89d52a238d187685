// Opens output streams for the URIs of one scheme. A provider registers itself
// for its scheme when it is constructed and unregisters when it is destroyed;
// Open finds the provider by the URI's scheme (ignoring case), the one
// registered last when several claim a scheme.
#pragma once
#include "KaPaxIo/OutputStream_t.h"
#include "KaPaxNet/UriOutputStreamImpl_t.h"
#include "KaPaxNet/URI_t.h"

namespace KaPaxNet {

class UriOutputProvider_t {
public:
    explicit UriOutputProvider_t(const KaPaxStr::String_t& scheme);
    // Unregisters; waits for Open calls running in this provider. A provider
    // with data of its own calls Unregister() first in its own destructor.
    virtual ~UriOutputProvider_t();
    UriOutputProvider_t(const UriOutputProvider_t&) = delete;
    UriOutputProvider_t& operator=(const UriOutputProvider_t&) = delete;

    // A new stream for the URI (the provider's scheme), or null when it cannot
    // be allocated. May throw the provider's own failures.
    virtual UriOutputStreamImpl_t* CreateOutputStream(const URI_t& uri) = 0;

    const KaPaxStr::String_t& GetScheme() const noexcept { return scheme_; }
    void Unregister();

    // A stream for the URI through the provider of its scheme. Throws
    // KaPaxIo::IOException_t when no provider serves the scheme or the provider
    // gives no stream, and whatever the provider throws.
    static KaPaxIo::OutputStream_t Open(const URI_t& uri);
    static bool IsRegistered(const KaPaxStr::String_t& scheme);

private:
    KaPaxStr::String_t scheme_;
    bool registered_ = false;
};

}  // namespace KaPaxNet
