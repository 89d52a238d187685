/*
 * Forwards name and address lookups to the single IPCacheImpl instance, converting CharArray_t
 * arguments to views and the std::string results back into CharArray_t. The instance is created
 * while the library loads, through a namespace-scope initialiser. The local host name comes from
 * the Resolver instead of the cache.
 */
#include "KaNuvHttp/IPCache.h"
#include <string>
#include "KaNuvHttp/IPCacheImpl.h"
#include "KaNuvHttp/Resolver.h"

namespace KaNuvHttp {

namespace {
// The cache exists from the moment the library is loaded.
[[maybe_unused]] const bool createdAtLoad = (IPCacheImpl::Instance(), true);
}  // namespace

// The result replaces whatever ip held before the call.
void IPCache::GetIPAddress(const KaPaxArray::CharArray_t& name, KaPaxArray::CharArray_t& ip) {
    std::string out;
    IPCacheImpl::Instance().GetIPAddress(name.View(), out);
    ip = KaPaxArray::CharArray_t(out);
}

// The result replaces whatever name held before the call.
void IPCache::GetNodeName(const KaPaxArray::CharArray_t& ip, KaPaxArray::CharArray_t& name) {
    std::string out;
    IPCacheImpl::Instance().GetNodeName(ip.View(), out);
    name = KaPaxArray::CharArray_t(out);
}

void IPCache::AddToIPCache(const KaPaxArray::CharArray_t& ip, const KaPaxArray::CharArray_t& name) {
    IPCacheImpl::Instance().AddToIPCache(ip.View(), name.View());
}

void IPCache::DeleteFromIPCache(const KaPaxArray::CharArray_t& name) {
    IPCacheImpl::Instance().DeleteFromIPCache(name.View());
}

// Empties the shared cache for every caller in the process.
void IPCache::ClearIPCache() { IPCacheImpl::Instance().Clear(); }

KaPaxArray::CharArray_t IPCache::GetHostName() {
    // Asks the Resolver on each call; nothing is stored in the cache.
    return KaPaxArray::CharArray_t(Resolver::Get()->GetLocalHostName().Std());
}

KaPaxArray::CharArray_t IPCache::GetHostAddress() {
    return KaPaxArray::CharArray_t(IPCacheImpl::Instance().GetHostAddress());
}

KaPaxArray::CharArray_t IPCache::GetAlternativeHostName() {
    return KaPaxArray::CharArray_t(IPCacheImpl::Instance().GetAlternativeHostName());
}

void IPCache::SetAlternativeHostName(const KaPaxArray::CharArray_t& name) {
    IPCacheImpl::Instance().SetAlternativeHostName(name.View());
}

}  // namespace KaNuvHttp
