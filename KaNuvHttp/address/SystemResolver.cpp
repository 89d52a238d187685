#include "KaNuvHttp/address/SystemResolver.h"
#include <string>
#include "KaNuvCore/Messages.h"
#include "KaPaxMsg/CreateMessage_t.h"
#include "KaPaxNet/InetAddress_t.h"

namespace KaNuvHttp {

KaPaxStr::String_t SystemResolver::GetHostAddress(const KaPaxStr::String_t& name) {
    KaPaxNet::InetAddress_t address(name);
    // The empty text is the platform's "any address", which no host name has.
    if (address.IsEmpty()) NUV_THROW(KaPaxNet::UnknownHostException_t, HttpClient, KaPaxMsg::Error_t("no host name"));
    return address.GetHostAddress();
}

KaPaxStr::String_t SystemResolver::GetHostName(const KaPaxStr::String_t& address) {
    KaPaxNet::InetAddress_t resolved(address);
    if (resolved.IsEmpty()) NUV_THROW(KaPaxNet::UnknownHostException_t, HttpClient, KaPaxMsg::Error_t("no address"));
    // The platform answers with the numeric text when the address has no name, and
    // with the text itself when that was a name: neither is a reverse lookup.
    std::string name = resolved.GetHostName().Std();
    if (name.empty() || name == resolved.GetHostAddress().Std() || name == address.Std()) {
        NUV_THROW(KaPaxNet::UnknownHostException_t, HttpClient, KaPaxMsg::Error_t("address has no host name"));
    }
    return KaPaxStr::String_t(name);
}

KaPaxStr::String_t SystemResolver::GetLocalHostName() { return KaPaxNet::InetAddress_t::GetLocalHost().GetHostName(); }

}  // namespace KaNuvHttp
