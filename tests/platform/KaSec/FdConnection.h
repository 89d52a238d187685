// Test transport: a Connection_t over a connected TCP socket descriptor, with a
// read time-out (InterruptedIOException_t), optional input buffering (so IsSsl can
// peek) and a way to hold back part of a write to split a TLS record.
#pragma once
#include <string>
#include "KaPaxIo/Connection_t.h"

namespace KaSecTest {

class FdConnectionImpl;

class FdConnection : public KaPaxIo::Connection_t {
public:
    // Takes ownership of `fd`.
    FdConnection(int fd, int timeoutMs, bool bufferedInput);
    ~FdConnection() override;

    void SetTimeout(int ms) const;
    // The next write passes only `passBytes` bytes and keeps the rest until ReleaseHeld(); later
    // writes queue behind the kept bytes.
    void HoldNextWrite(int passBytes) const;
    void ReleaseHeld() const;
    // True once a write has been cut and its rest waits for ReleaseHeld (false after `timeoutMs`).
    bool WaitHeld(int timeoutMs) const;
    // Writes raw bytes straight to the socket.
    void WriteRaw(const std::string& bytes) const;
    // Ends the way to the peer (its reads see the end); the way back stays open.
    void ShutdownOutput() const;

private:
    FdConnectionImpl* Fd() const;
};

// A listening socket on 127.0.0.1 with an ephemeral port.
class TcpListener {
public:
    TcpListener();
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;
    int GetPort() const { return port_; }
    // The accepted descriptor; throws std::runtime_error after `timeoutMs`.
    int Accept(int timeoutMs) const;
    static int Connect(int port);

private:
    int fd_;
    int port_;
};

}  // namespace KaSecTest
