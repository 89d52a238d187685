/*
 * Builds the exception for a failed socket call from an errno and a text. Connect failures are
 * sorted into refused, timed out, unreachable and general connect failures; each keeps the
 * endpoint and the system's reason as separate message parameters. Bind failures and all others
 * get one joined text that ends in the reason. Endpoint makes a host name fit to quote by cutting
 * it short and masking bytes that are not printable.
 */
#include "KaPaxNet/SocketError_t.h"
#include <cerrno>
#include <cstring>
#include "KaPaxIo/IOException_t.h"
#include "KaPaxNet/BindException_t.h"
#include "KaPaxNet/ConnectionRefusedException_t.h"
#include "KaPaxNet/ConnectionTimeoutException_t.h"
#include "KaPaxNet/NoRouteToHostException_t.h"

namespace KaPaxNet {

namespace {

std::string Reason(int err) {
    char buf[256] = {};
    // The GNU strerror_r returns the text, which may not be in buf.
    const char* s = strerror_r(err, buf, sizeof buf);
    // A null result falls back to a fixed text.
    return s ? s : "unknown error";
}

std::string Text(int err, const std::string& what) { return what + ": " + Reason(err); }

template <class E>
[[noreturn]] void ThrowWith(const char* text, const std::string& first, const std::string& second) {
    // `text` holds %1 and %2, and `first` and `second` are streamed in as those parameters.
    throw E(KaPaxMsg::CreateError_t(text) << first << second);
}

}  // namespace

void SocketError_t::ThrowConnect(int err, const char* text, const std::string& target) {
    const std::string reason = Reason(err);
    // Every case throws, so no break is needed. For example, ECONNREFUSED gives
    // ConnectionRefusedException_t with the target as %1 and the reason as %2.
    switch (err) {
        case ECONNREFUSED: ThrowWith<ConnectionRefusedException_t>(text, target, reason);
        case ETIMEDOUT: ThrowWith<ConnectionTimeoutException_t>(text, target, reason);
        case EHOSTUNREACH:
        case ENETUNREACH:
        case EHOSTDOWN:
        case ENETDOWN: ThrowWith<NoRouteToHostException_t>(text, target, reason);
        default: ThrowWith<ConnectException_t>(text, target, reason);
    }
}

void SocketError_t::ThrowConnectTimedOut(const std::string& target, int timeoutMs) {
    // Here %2 is the time in ms, not a system reason.
    ThrowWith<ConnectionTimeoutException_t>(ConnectTimedOutText, target, std::to_string(timeoutMs));
}

void SocketError_t::ThrowBindLocal(int err, const std::string& local) {
    ThrowWith<BindException_t>(BindFailedText, local, Reason(err));
}

// Unlike ThrowBindLocal, the reason is joined into one text, such as "Cannot listen on port 80: "
// followed by the system's text.
void SocketError_t::ThrowBind(int err, const std::string& what) { Throw<BindException_t>(Text(err, what)); }

void SocketError_t::ThrowIO(int err, const std::string& what) { Throw<KaPaxIo::IOException_t>(Text(err, what)); }

std::string SocketError_t::Endpoint(const std::string& host, int port) {
    std::string h;
    // At most MaxExcerptBytes bytes are kept. Control bytes, and bytes from 0x7F up, become '?',
    // so each byte of a name that is not ASCII turns into one '?'.
    for (size_t i = 0; i < host.size() && i < MaxExcerptBytes; ++i) {
        const unsigned char c = static_cast<unsigned char>(host[i]);
        h += (c < 0x20 || c >= 0x7F) ? '?' : static_cast<char>(c);
    }
    // Any colon is taken as an IPv6 literal: "::1" with port 80 gives "[::1]:80", while
    // "example.org" with port 443 gives "example.org:443".
    if (h.find(':') != std::string::npos) h = "[" + h + "]";
    return h + ":" + std::to_string(port);
}

}  // namespace KaPaxNet
