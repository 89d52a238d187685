// Turns a failed system call of the socket classes into the matching exception,
// with the system's text in the message.
#pragma once
#include <string>

namespace KaPaxNet {

class SocketError_t {
public:
    // Longest piece of a host name quoted in an exception text; the rest is left out.
    static constexpr size_t MaxExcerptBytes = 128;

    // The texts of the failures to reach a peer. Each keeps its parts as the message's parameters (%1 the
    // peer or local endpoint, %2 the system's reason or the time in ms), so that a layer above can give
    // the same text a number of its own catalog without taking words apart.
    static constexpr const char* ConnectFailedText = "Cannot connect to %1: %2";
    static constexpr const char* NoLocalAddressText = "Cannot connect to %1 from the local address: %2";
    static constexpr const char* ConnectTimedOutText = "Connect to %1 timed out after %2 ms";
    static constexpr const char* BindFailedText = "Cannot bind to local address %1: %2";
    static constexpr const char* UnknownHostText = "Unknown host '%1': %2";
    static constexpr const char* EmptyHostText = "Unknown host: empty host name";

    // errno of connect() to `target` ("host:port"), with the text `text` (one of the two connect texts
    // above): refused, timed out, unreachable, or a ConnectException_t.
    [[noreturn]] static void ThrowConnect(int err, const char* text, const std::string& target);
    // A connect that did not finish within `timeoutMs`: ConnectionTimeoutException_t.
    [[noreturn]] static void ThrowConnectTimedOut(const std::string& target, int timeoutMs);
    // errno of bind() to the local endpoint `local`: BindException_t.
    [[noreturn]] static void ThrowBindLocal(int err, const std::string& local);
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
