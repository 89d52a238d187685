// A real TLS peer for tests: `openssl s_server` as a child process on a free
// loopback port, stopped (and reaped) with the object.
#pragma once
#include <sys/types.h>
#include <string>
#include <vector>

namespace KaSecTest {

class OpensslServer {
public:
    // Starts `openssl s_server` with the certificate and key and the extra arguments,
    // and waits (at most 10 s) until it accepts connections; IsRunning() tells whether it does.
    OpensslServer(const std::string& certificateFile, const std::string& keyFile,
                  const std::vector<std::string>& extra = {});
    ~OpensslServer();
    OpensslServer(const OpensslServer&) = delete;
    OpensslServer& operator=(const OpensslServer&) = delete;

    bool IsRunning() const { return pid_ > 0 && ready_; }
    int GetPort() const { return port_; }
    // Ends the process at once (SIGKILL): its connections close without a closing alert.
    void Kill();

    static bool Available();

private:
    pid_t pid_ = -1;
    int port_ = 0;
    bool ready_ = false;
};

}  // namespace KaSecTest
