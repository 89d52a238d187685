#include "KaNuvHttp/SystemResolver.h"
#include <string>
#include "KaPaxMsg/CreateMessage_t.h"
#include "KaPaxNet/InetAddress_t.h"

namespace KaNuvHttp {

namespace {
[[noreturn]] void ThrowUnknown(const char* reason) {
    throw KaPaxNet::UnknownHostException_t(KaPaxMsg::Error_t(reason));
}
}  // namespace

KaPaxStr::String_t SystemResolver::GetHostAddress(const KaPaxStr::String_t& name) {
    KaPaxNet::InetAddress_t address(name);
    // The empty text is the platform's "any address", which no host name has.
    if (address.IsEmpty()) ThrowUnknown("no host name");
    return address.GetHostAddress();
}

KaPaxStr::String_t SystemResolver::GetHostName(const KaPaxStr::String_t& address) {
    KaPaxNet::InetAddress_t resolved(address);
    if (resolved.IsEmpty()) ThrowUnknown("no address");
    // The platform answers with the numeric text when the address has no name, and
    // with the text itself when that was a name: neither is a reverse lookup.
    std::string name = resolved.GetHostName().Std();
    if (name.empty() || name == resolved.GetHostAddress().Std() || name == address.Std()) {
        ThrowUnknown("address has no host name");
    }
    return KaPaxStr::String_t(name);
}

KaPaxStr::String_t SystemResolver::GetLocalHostName() { return KaPaxNet::InetAddress_t::GetLocalHost().GetHostName(); }

}  // namespace KaNuvHttp
