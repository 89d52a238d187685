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

std::string Text(int err, const std::string& what) {
    char buf[256] = {};
    // The GNU strerror_r returns the text, which may not be in buf.
    const char* s = strerror_r(err, buf, sizeof buf);
    return what + ": " + (s ? s : "unknown error");
}

}  // namespace

void SocketError_t::ThrowConnect(int err, const std::string& what) {
    const std::string text = Text(err, what);
    switch (err) {
        case ECONNREFUSED: Throw<ConnectionRefusedException_t>(text);
        case ETIMEDOUT: Throw<ConnectionTimeoutException_t>(text);
        case EHOSTUNREACH:
        case ENETUNREACH:
        case EHOSTDOWN:
        case ENETDOWN: Throw<NoRouteToHostException_t>(text);
        default: Throw<ConnectException_t>(text);
    }
}

void SocketError_t::ThrowBind(int err, const std::string& what) { Throw<BindException_t>(Text(err, what)); }

void SocketError_t::ThrowIO(int err, const std::string& what) { Throw<KaPaxIo::IOException_t>(Text(err, what)); }

std::string SocketError_t::Endpoint(const std::string& host, int port) {
    std::string h;
    for (size_t i = 0; i < host.size() && i < MaxExcerptBytes; ++i) {
        const unsigned char c = static_cast<unsigned char>(host[i]);
        h += (c < 0x20 || c >= 0x7F) ? '?' : static_cast<char>(c);
    }
    if (h.find(':') != std::string::npos) h = "[" + h + "]";
    return h + ":" + std::to_string(port);
}

}  // namespace KaPaxNet
