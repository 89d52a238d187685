// A TLS client of a reverse-channel proxy for tests: it presents its own certificate, sends raw
// bytes (a CONNECT for a node, an "RCCOMM" that a node would send) and reads heads and bodies
// byte-exact, so that nothing after a head is taken from what follows it.
#pragma once
#include <algorithm>
#include <stdexcept>
#include <string>
#include "KaSecSsl/SslClientConnection.h"
#include "platform/KaSec/FdConnection.h"
#include "platform/KaSec/TestPki.h"

namespace KaNuvRcTest {

class TunnelClient {
public:
    TunnelClient(int proxyPort, const KaSecTest::TestPki& pki, const KaSecTest::TestPki::Node& own)
        : connection_(KaSecTest::TcpListener::Connect(proxyPort), 20000, false),
          ssl_(connection_, "127.0.0.1:" + std::to_string(proxyPort),
               KaSecSsl::SslConnection::Options()
                   .SetTrustedCertificatesFilename(pki.GetCaFile())
                   .SetOwnCertificate(own.certificateFile, own.keyFile, "")) {}
    ~TunnelClient() { connection_.Close(); }
    TunnelClient(const TunnelClient&) = delete;
    TunnelClient& operator=(const TunnelClient&) = delete;

    // The proxy's answer to a CONNECT for `node` ("host:port"): its status line.
    std::string Connect(const std::string& node) {
        Send("CONNECT " + node + " HTTP/1.1\r\nHost: " + node + "\r\n\r\n");
        const std::string head = ReadHead();
        return head.substr(0, head.find("\r\n"));
    }
    // A ping of the node through the tunnel: the status line of its answer, or "" when the tunnel
    // failed.
    std::string Ping() {
        try {
            Send("GET /Brantholm/Kavelin/NUV/ping HTTP/1.1\r\nHost: node\r\n\r\n");
            const std::string head = ReadHead();
            const size_t length = head.find("\r\ncontent-length: ") != std::string::npos
                                      ? head.find("\r\ncontent-length: ")
                                      : head.find("\r\nContent-Length: ");
            if (length == std::string::npos) return "";
            ReadBody(std::stoul(head.substr(length + 18)));
            return head.substr(0, head.find("\r\n"));
        } catch (const std::exception&) {
            return "";
        }
    }
    void Send(const std::string& bytes) {
        ssl_.GetOutputStream().Write(bytes.data(), static_cast<int>(bytes.size()));
        ssl_.GetOutputStream().Flush();
    }
    // Up to the blank line, byte by byte so that nothing after it is taken; "" at the end.
    std::string ReadHead() {
        std::string head;
        char c;
        while (head.size() < 16384 && head.find("\r\n\r\n") == std::string::npos) {
            if (ssl_.GetInputStream().Read(&c, 1) != 1) return "";
            head.push_back(c);
        }
        return head;
    }
    void ReadBody(size_t length) {
        char buffer[1024];
        for (size_t got = 0; got < length;) {
            const int n = ssl_.GetInputStream().Read(buffer, static_cast<int>(std::min(sizeof buffer, length - got)));
            if (n <= 0) throw std::runtime_error("body cut short");
            got += static_cast<size_t>(n);
        }
    }
    // Whether the proxy ended the connection (a read finds the end, or fails) within the read
    // time-out given at the start.
    bool Ended() {
        try {
            char c;
            return ssl_.GetInputStream().Read(&c, 1) <= 0;
        } catch (const std::exception&) {
            return true;
        }
    }
    void Close() { connection_.Close(); }

private:
    KaSecTest::FdConnection connection_;
    KaSecSsl::SslClientConnection ssl_;
};

}  // namespace KaNuvRcTest
