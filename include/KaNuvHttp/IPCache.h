// The process-wide cache of host-name resolution: host names to address texts
// and back, each answer kept for HOSTNAME_CACHE_TIMEOUT seconds, short names
// qualified with the DNS domain. A name or address that cannot be resolved is
// answered with the input itself, never with an exception.
#pragma once
#include "KaPaxArray/CharArray_t.h"

namespace KaNuvHttp {

class IPCache {
public:
    // `ip` receives the address text of `name`, or `name` itself when it cannot be resolved.
    static void GetIPAddress(const KaPaxArray::CharArray_t& name, KaPaxArray::CharArray_t& ip);
    // `name` receives the host name of `ip`, or `ip` itself when it cannot be resolved.
    static void GetNodeName(const KaPaxArray::CharArray_t& ip, KaPaxArray::CharArray_t& name);
    // Enters the pair in both directions, replacing what the cache held for the name.
    static void AddToIPCache(const KaPaxArray::CharArray_t& ip, const KaPaxArray::CharArray_t& name);
    // Removes the name's entry and the entries linked to it.
    static void DeleteFromIPCache(const KaPaxArray::CharArray_t& name);
    // Empties the cache and reads the configuration again.
    static void ClearIPCache();
    // The local host's name as the resolver reports it; not cached.
    static KaPaxArray::CharArray_t GetHostName();
    // The address of the local host's name, through the cache.
    static KaPaxArray::CharArray_t GetHostAddress();
    static KaPaxArray::CharArray_t GetAlternativeHostName();
    // Stores an alternative own name; the cache then holds the own name and address in both directions.
    static void SetAlternativeHostName(const KaPaxArray::CharArray_t& name);

private:
    IPCache() = default;
};

}  // namespace KaNuvHttp
