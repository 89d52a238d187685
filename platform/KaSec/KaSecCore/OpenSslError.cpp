/*
 * Drains OpenSSL's per-thread error queue into one string and puts a caller's context in front of
 * it, for exception messages.
 */
#include "KaSecCore/OpenSslError.h"

#include <openssl/err.h>

namespace KaSecCore {

std::string OpenSslError::Take() {
    std::string text;
    // The queue is bounded by OpenSSL itself (ERR_NUM_ERRORS entries).
    for (unsigned long e = ERR_get_error(); e != 0; e = ERR_get_error()) {
        char buf[256];
        // A reason longer than 255 characters is cut off; the buffer always stays terminated.
        ERR_error_string_n(e, buf, sizeof buf);
        if (!text.empty()) text += "; ";
        text += buf;
    }
    return text;
}

std::string OpenSslError::Describe(const char* what) {
    std::string text(what ? what : "");
    std::string queue = Take();
    // With an empty queue, Describe("X") gives "X"; with two reasons it gives "X: r1; r2".
    if (!queue.empty()) text += ": " + queue;
    return text;
}

}  // namespace KaSecCore
