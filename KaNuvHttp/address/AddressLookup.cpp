/*
 * Thin wrappers over IPCache that convert between std::string and CharArray_t, plus ToIP, which
 * turns an IllegalArgumentError_t from IPAddress into an empty address.
 */
#include "KaNuvHttp/address/AddressLookup.h"
#include "KaNuvHttp/IPCache.h"
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxMsg/Exception_t.h"

namespace KaNuvHttp {

std::string AddressLookup::IPOf(const std::string& name) {
    KaPaxArray::CharArray_t ip;
    IPCache::GetIPAddress(KaPaxArray::CharArray_t(name), ip);
    // Returns whatever the cache leaves in ip, which may be empty when the lookup gives nothing.
    return ip.ToStdString();
}

std::string AddressLookup::NameOf(const std::string& ip) {
    KaPaxArray::CharArray_t name;
    IPCache::GetNodeName(KaPaxArray::CharArray_t(ip), name);
    return name.ToStdString();
}

IPAddress AddressLookup::ToIP(const std::string& text) {
    try {
        return IPAddress(text.c_str());
    } catch (const KaPaxMsg::IllegalArgumentError_t&) {
        return IPAddress();
    }
}

}  // namespace KaNuvHttp
