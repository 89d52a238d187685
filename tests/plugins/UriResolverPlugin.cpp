// A URI resolver plug-in for the client tests, loaded from its own shared library: it maps
// the logical host names "logical.test" and "other.test" to 127.0.0.1 (port, path and query
// kept), and offers a resolver that declines and one that throws.
#include <atomic>
#include <stdexcept>
#include <string>
#include "KaNuvHttp/UriResolver.h"

namespace {

std::atomic<int> calls{0};

KaNuvHttp::ResolverRetValue MapHost(KaPaxNet::URI_t& uri, const char* logical) {
    ++calls;
    if (uri.GetHost().Std() != logical) return KaNuvHttp::NotResolved;
    std::string text = uri.GetScheme().Std() + "://127.0.0.1";
    if (!uri.GetPort().IsEmpty()) text += ":" + uri.GetPort().Std();
    text += uri.GetPath().Std();
    if (uri.HasQuery()) text += "?" + uri.GetQuery().Std();
    uri = KaPaxNet::URI_t(text.c_str());
    return KaNuvHttp::Resolved;
}

}  // namespace

extern "C" {

KaNuvHttp::ResolverRetValue MapLogicalHost(KaPaxNet::URI_t& uri) { return MapHost(uri, "logical.test"); }

KaNuvHttp::ResolverRetValue MapOtherHost(KaPaxNet::URI_t& uri) { return MapHost(uri, "other.test"); }

KaNuvHttp::ResolverRetValue DeclineEverything(KaPaxNet::URI_t&) {
    ++calls;
    return KaNuvHttp::NotResolved;
}

KaNuvHttp::ResolverRetValue ThrowAlways(KaPaxNet::URI_t&) {
    ++calls;
    throw std::runtime_error("resolver failure");
}

// How often any resolver of this library ran.
int ResolverPluginCalls() { return calls.load(); }

}  // extern "C"
