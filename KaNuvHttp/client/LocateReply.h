// The lines of a broker's "Locate" reply: "key=value", keys compared without regard
// to case, values taken as they stand. The engine, the broker client and the older
// broker client read them by one rule.
#pragma once
#include <string_view>
#include "KaPaxArray/CharArray_t.h"

namespace KaNuvHttp {

class LocateReply {
public:
    // Applies one line (a final CR dropped) to the outputs: "Protocol", "Port" (atoi) and
    // "BindAddress" set theirs, other keys nothing. A line without '=' is ignored, or, with
    // `bareKeys`, read as a key with an empty value (a bare "Port" gives port 0).
    static void ApplyLine(std::string_view line, bool bareKeys, KaPaxArray::CharArray_t& protocol,
                          KaPaxArray::CharArray_t& bindAddress, int& port);
    // Applies every line of `reply`.
    static void ApplyAll(std::string_view reply, bool bareKeys, KaPaxArray::CharArray_t& protocol,
                         KaPaxArray::CharArray_t& bindAddress, int& port);
};

}  // namespace KaNuvHttp
