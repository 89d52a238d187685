// Address look-ups through the process's IP cache, shared by the settings that match
// hosts against address patterns (the client configuration and the subnet mapping).
#pragma once
#include <string>
#include "KaNuvHttp/IPAddress.h"

namespace KaNuvHttp {

class AddressLookup {
public:
    // The IP address the cache gives for a node name.
    static std::string IPOf(const std::string& name);
    // The node name the cache gives for an IP address.
    static std::string NameOf(const std::string& ip);
    // `text` as an address. Texts from the name service or the configuration may be
    // anything; one that is no address gives an empty address, which matches nothing.
    static IPAddress ToIP(const std::string& text);
};

}  // namespace KaNuvHttp
