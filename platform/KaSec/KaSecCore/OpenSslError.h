// Turns OpenSSL's thread-local error queue into text for exception messages.
#pragma once
#include <string>

namespace KaSecCore {

class OpenSslError {
public:
    // Drains the calling thread's OpenSSL error queue: the reasons joined by "; ",
    // or "" when the queue was empty.
    static std::string Take();
    // `what` followed by ": " and the drained queue when it holds anything.
    static std::string Describe(const char* what);
};

}  // namespace KaSecCore
