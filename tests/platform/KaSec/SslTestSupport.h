// Shared pieces of the SSL tests: a loopback TCP pair and a handshake run with
// the server side on its own thread, every wait bounded.
#pragma once
#include <chrono>
#include <exception>
#include <future>
#include <optional>
#include <string>
#include "KaSecSsl/SslClientConnection.h"
#include "KaSecSsl/SslServerConnection.h"
#include "platform/KaSec/FdConnection.h"
#include "support/StreamFakes.h"

namespace KaSecTest {

struct TcpPair {
    FdConnection client;
    FdConnection server;
};

inline TcpPair MakeTcpPair(int timeoutMs = 5000) {
    TcpListener listener;
    int c = TcpListener::Connect(listener.GetPort());
    int s = listener.Accept(5000);
    return TcpPair{FdConnection(c, timeoutMs, false), FdConnection(s, timeoutMs, true)};
}

struct HandshakeResult {
    std::optional<KaSecSsl::SslClientConnection> client;
    std::optional<KaSecSsl::SslServerConnection> server;
    std::exception_ptr clientError;
    std::exception_ptr serverError;
};

// Runs both sides; a side that fails closes its transport so the other ends at once.
// `peerName` is the name the client connects to (its sessions are kept under it).
inline HandshakeResult RunHandshake(const TcpPair& pair, const KaSecSsl::SslConnection::Options& clientOptions,
                                    const KaSecSsl::SslConnection::Options& serverOptions,
                                    const std::string& peerName = "localhost:4433") {
    HandshakeResult r;
    auto server = std::async(std::launch::async, [&pair, serverOptions]() {
        try {
            return KaSecSsl::SslServerConnection(pair.server, serverOptions);
        } catch (...) {
            pair.server.Close();
            throw;
        }
    });
    try {
        r.client.emplace(pair.client, KaPaxStr::String_t(peerName.c_str()), clientOptions);
    } catch (...) {
        r.clientError = std::current_exception();
        pair.client.Close();
    }
    if (server.wait_for(std::chrono::seconds(20)) != std::future_status::ready) std::terminate();
    try {
        r.server.emplace(server.get());
    } catch (...) {
        r.serverError = std::current_exception();
    }
    return r;
}

using KaNuvTest::ReadExactly;

inline std::string ErrorText(const std::exception_ptr& e) {
    if (!e) return "";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    }
}

}  // namespace KaSecTest
