// Pieces of the dispatcher tests: the dispatcher's threads counted by name, the bounded wait for
// them to end once a test's connections are closed, so that no pool outlives its test, and the
// process's CPU time (a set that serves idle sockets again and again shows there).
#pragma once
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>
#include <cerrno>
#include <time.h>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>
#include "KaNuvHttp/HttpInputRequest.h"
#include "KaNuvHttp/HttpOutputResponse.h"
#include "KaNuvHttp/HttpStatus.h"
#include "KaNuvHttp/URIHandler.h"
#include "KaPaxConfig/Configuration_t.h"
#include "KaSecSsl/SslClientConnection.h"
#include "platform/KaSec/FdConnection.h"
#include "support/ThreadCount.h"

namespace KaNuvDisTest {

// Answers every request under "/" with 200 and the body "ok".
class OkHandler : public KaNuvHttp::URIHandler {
public:
    void Process(KaNuvHttp::HttpInputRequest& request, const KaPaxNet::URI_t&) override {
        KaNuvHttp::HttpOutputResponse response =
            request.CreateResponse(KaNuvHttp::HttpStatus(KaNuvHttp::HttpStatusTable::OK));
        response.SetBodyLength(2);
        response.Write("ok", 2);
        response.Close();
    }
    const char* GetURI() override { return "/"; }
};

// Every listening and connection thread of a dispatcher carries this name.
constexpr const char* ThreadName = "DispatcherServerThread";

using KaNuvTest::CountThreadsNamed;

// A pool ends its sets (and their threads) when its last connection has gone; true once no more
// dispatcher threads run than `baseline`, false after `limit`.
inline bool DispatcherThreadsEnded(int baseline, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    return KaNuvTest::ThreadsNamedEnded(ThreadName, baseline, limit);
}

// A server configuration that enables (`enabled` "true") reverse administration channels or not.
inline KaPaxConfig::Configuration_t ReverseChannelConfig(const char* enabled, const char* bindAddress) {
    KaPaxConfig::Configuration_t config;
    config.SetAttrValue("ENABLE_REVERSE_ADMIN_CHANNELS", enabled);
    config.SetAttrValue("SERVER_BIND_ADDR", bindAddress);
    return config;
}

// Polls `done` until it holds (true) or `limit` has passed (false).
template <class F>
bool WaitFor(F done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Answers the request with 200 and `body`, its length given.
inline void AnswerOk(KaNuvHttp::HttpInputRequest& request, const std::string& body) {
    KaNuvHttp::HttpOutputResponse response =
        request.CreateResponse(KaNuvHttp::HttpStatus(KaNuvHttp::HttpStatusTable::OK));
    response.SetBodyLength(static_cast<int>(body.size()));
    response.Write(body.data(), static_cast<int>(body.size()));
    response.Close();
}

// Holds every free descriptor of the process (under a lowered soft limit) until released.
class DescriptorTableFiller {
public:
    DescriptorTableFiller() {
        ::getrlimit(RLIMIT_NOFILE, &old_);
        int open = 0;
        if (DIR* dir = ::opendir("/proc/self/fd")) {
            while (::readdir(dir)) ++open;
            ::closedir(dir);
        }
        rlimit low = old_;
        low.rlim_cur = static_cast<rlim_t>(open + 64);
        if (low.rlim_cur < old_.rlim_cur) ::setrlimit(RLIMIT_NOFILE, &low);
        for (int fd; fds_.size() < 100000 && (fd = ::dup(0)) >= 0;) fds_.push_back(fd);
        full_ = errno == EMFILE;
    }
    ~DescriptorTableFiller() { Release(); }
    bool Full() const { return full_; }
    void Release() {
        for (int fd : fds_) ::close(fd);
        fds_.clear();
        ::setrlimit(RLIMIT_NOFILE, &old_);
    }

private:
    rlimit old_{};
    std::vector<int> fds_;
    bool full_ = false;
};

// CPU time the whole test process used so far.
inline std::chrono::milliseconds ProcessCpuTime() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::chrono::milliseconds(static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000);
}

// Answers 200 with "served <path>" (the path below "/a/").
class ServedHandler : public KaNuvHttp::URIHandler {
public:
    void Process(KaNuvHttp::HttpInputRequest& request, const KaPaxNet::URI_t& uri) override {
        const std::string body = "served " + uri.GetPath().Std();
        KaNuvHttp::HttpOutputResponse response =
            request.CreateResponse(KaNuvHttp::HttpStatus(KaNuvHttp::HttpStatusTable::OK));
        response.SetBodyLength(static_cast<int>(body.size()));
        response.Write(body.data(), static_cast<int>(body.size()));
        response.Close();
    }
    const char* GetURI() override { return "/a/"; }
    bool GetThreadAwareFlag() const override { return true; }
};

// A TLS client past its handshake whose next record can be cut: the server then holds part of a
// record that it cannot decrypt until the rest is released.
class TlsRecordClient {
public:
    TlsRecordClient(int port, const std::string& caFile)
        : connection_(KaSecTest::TcpListener::Connect(port), 20000, false), ssl_(Handshake(port, caFile)) {}
    ~TlsRecordClient() { connection_.Close(); }
    TlsRecordClient(const TlsRecordClient&) = delete;
    TlsRecordClient& operator=(const TlsRecordClient&) = delete;

    // Writes `bytes` in one record, of which only the first `passBytes` go out (all when negative);
    // true once they have.
    bool Send(const std::string& bytes, int passBytes = -1) {
        if (passBytes >= 0) connection_.HoldNextWrite(passBytes);
        ssl_.GetOutputStream().Write(bytes.data(), static_cast<int>(bytes.size()));
        ssl_.GetOutputStream().Flush();
        return passBytes < 0 || connection_.WaitHeld(10000);
    }
    // The rest of a cut record goes out.
    void Release() { connection_.ReleaseHeld(); }
    // Ends the connection from the client's side.
    void Close() { connection_.Close(); }
    // Ends the way to the server without a TLS close alert, as a client that shuts its side does.
    void ShutdownOutput() { connection_.ShutdownOutput(); }
    // Reads until `needle` came, the end, or 64 KiB; a failure ends the text with what it was.
    std::string ReadUntil(const std::string& needle) {
        std::string answer;
        char buf[4096];
        try {
            for (int n = 0; answer.find(needle) == std::string::npos && answer.size() < 65536 &&
                            (n = ssl_.GetInputStream().Read(buf, sizeof buf)) > 0;)
                answer.append(buf, static_cast<size_t>(n));
        } catch (const std::exception& e) {
            answer += std::string("failed: ") + e.what();
        }
        return answer;
    }

private:
    KaSecSsl::SslClientConnection Handshake(int port, const std::string& caFile) {
        KaSecSsl::SslConnection::Options options;
        options.SetTrustedCertificatesFilename(caFile);
        return KaSecSsl::SslClientConnection(connection_, "127.0.0.1:" + std::to_string(port), options);
    }

    KaSecTest::FdConnection connection_;
    KaSecSsl::SslClientConnection ssl_;
};

}  // namespace KaNuvDisTest
