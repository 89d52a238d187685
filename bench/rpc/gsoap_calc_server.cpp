// The gSOAP peer of the RPC benchmark: serves "Add" (calc.h) on 127.0.0.1 with kept-alive
// connections, one thread per connection as gSOAP's own multi-threaded servers do. Prints
// "gsoap serving PORT" once it listens (port 0 takes a free one).
//   gsoap_calc_server [PORT]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "soap.nsmap"
#include "soapH.h"

namespace {

// Requests one connection may carry before the server closes it: far more than a benchmark sends.
constexpr int MaxKeepAlive = 100000000;
// Seconds a connection may idle before its thread gives it up.
constexpr int IdleSeconds = 60;

void ServeConnection(struct soap* soap) {
    soap_serve(soap);
    soap_destroy(soap);
    soap_end(soap);
    soap_free(soap);
}

}  // namespace

int Add(struct soap*, std::string p0, std::string p1, int& result) {
    result = static_cast<int>(std::atoll(p0.c_str()) + std::atoll(p1.c_str()));
    return SOAP_OK;
}

int main(int argc, char** argv) {
    struct soap* listener = soap_new1(SOAP_IO_KEEPALIVE | SOAP_C_UTFSTRING);
    listener->max_keep_alive = MaxKeepAlive;
    listener->recv_timeout = IdleSeconds;
    listener->send_timeout = IdleSeconds;
    listener->bind_flags = SO_REUSEADDR;
    const int port = argc > 1 ? std::atoi(argv[1]) : 0;
    if (!soap_valid_socket(soap_bind(listener, "127.0.0.1", port, 128))) {
        soap_print_fault(listener, stderr);
        return 2;
    }
    struct sockaddr_storage address;
    socklen_t length = sizeof address;
    getsockname(listener->master, reinterpret_cast<struct sockaddr*>(&address), &length);
    const int bound = ntohs(reinterpret_cast<struct sockaddr_in*>(&address)->sin_port);
    std::printf("gsoap serving %d\n", bound);
    std::fflush(stdout);
    for (;;) {
        if (!soap_valid_socket(soap_accept(listener))) {
            soap_print_fault(listener, stderr);
            continue;
        }
        struct soap* connection = soap_copy(listener);
        if (!connection) {
            soap_force_closesock(listener);
            continue;
        }
        std::thread(ServeConnection, connection).detach();
    }
}
