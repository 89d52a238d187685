// Turns a failed system call of the socket classes into the matching exception,
// with the system's text in the message.
#pragma once
#include <string>

namespace KaPaxNet {

class SocketError_t {
public:
    // Longest piece of a host name quoted in an exception text; the rest is left out.
    static constexpr size_t MaxExcerptBytes = 128;

    // errno of connect(): refused, timed out, unreachable, or a ConnectException_t.
    [[noreturn]] static void ThrowConnect(int err, const std::string& what);
    // errno of bind(): BindException_t.
    [[noreturn]] static void ThrowBind(int err, const std::string& what);
    // Any other errno: KaPaxIo::IOException_t.
    [[noreturn]] static void ThrowIO(int err, const std::string& what);
    // A failure without errno, of the given exception class.
    template <class E>
    [[noreturn]] static void Throw(const std::string& text);

    // "host:port", with brackets around an IPv6 literal; the host cut to a printable excerpt.
    static std::string Endpoint(const std::string& host, int port);
};

}  // namespace KaPaxNet

#include "KaPaxMsg/CreateMessage_t.h"

template <class E>
void KaPaxNet::SocketError_t::Throw(const std::string& text) {
    throw E(KaPaxMsg::Error_t(text.c_str()));
}
