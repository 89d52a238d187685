#include "KaNuvHttp/client/LocateReply.h"
#include <strings.h>
#include <cstdlib>
#include <string>

namespace KaNuvHttp {

void LocateReply::ApplyLine(std::string_view line, bool bareKeys, KaPaxArray::CharArray_t& protocol,
                            KaPaxArray::CharArray_t& bindAddress, int& port) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos && !bareKeys) return;
    const std::string key(line.substr(0, equals));
    const std::string value = equals == std::string_view::npos ? std::string() : std::string(line.substr(equals + 1));
    if (strcasecmp(key.c_str(), "Protocol") == 0)
        protocol = KaPaxArray::CharArray_t(value);
    else if (strcasecmp(key.c_str(), "Port") == 0)
        port = std::atoi(value.c_str());
    else if (strcasecmp(key.c_str(), "BindAddress") == 0)
        bindAddress = KaPaxArray::CharArray_t(value);
}

void LocateReply::ApplyAll(std::string_view reply, bool bareKeys, KaPaxArray::CharArray_t& protocol,
                           KaPaxArray::CharArray_t& bindAddress, int& port) {
    for (size_t at = 0; at < reply.size();) {
        size_t end = reply.find('\n', at);
        if (end == std::string_view::npos) end = reply.size();
        ApplyLine(reply.substr(at, end - at), bareKeys, protocol, bindAddress, port);
        at = end + 1;
    }
}

}  // namespace KaNuvHttp
