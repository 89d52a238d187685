// Relay pairs as a reverse-channel proxy makes them, for the relay tests: a client's CONNECT
// connection, read by the proxy's server connection and answered 200, and a data channel the
// proxy's client engine opens to a node, paired by DisSocketSetPool::AddPair. Plain, or TLS on
// both (certificates of the platform tests' PKI). The test keeps the client's end and the node's.
#pragma once
#include <dirent.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include "KaNuvHttp/DisSocketSetPool.h"
#include "KaNuvHttp/Dispatcher.h"
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvHttp/HttpInputRequest.h"
#include "KaNuvHttp/HttpOutputResponse.h"
#include "KaNuvHttp/HttpServer.h"
#include "KaNuvHttp/HttpServerConnection.h"
#include "KaNuvHttp/HttpServerConnectionImpl.h"
#include "KaNuvHttp/HttpStatus.h"
#include "KaNuvHttp/client/HttpClientConnection.h"
#include "KaNuvHttp/client/HttpClientImpl.h"
#include "KaPaxIo/IOException_t.h"
#include "KaPaxConfig/Configuration_t.h"
#include "KaPaxNet/ServerSocket_t.h"
#include "KaPaxNet/Socket_t.h"
#include "KaPaxThread/Thread_t.h"
#include "KaSecSsl/SslClientConnection.h"
#include "KaSecSsl/SslServerConnection.h"
#include "platform/KaSec/TestPki.h"
#include "support/ThreadCount.h"

namespace KaNuvRcTest {

// Open descriptors of this process.
inline int OpenDescriptors() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (::readdir(d)) ++n;
        ::closedir(d);
    }
    return n;
}

template <class F>
bool WaitFor(F condition, int ms = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Reads a response or request head up to its blank line, byte by byte (nothing after it).
inline std::string ReadHead(const KaPaxIo::Connection_t& c) {
    std::string head;
    KaPaxIo::InputStream_t in = c.GetInputStream();
    while (head.size() < 8192 && !head.ends_with("\r\n\r\n")) {
        const int ch = in.Read();
        if (ch < 0) break;
        head += static_cast<char>(ch);
    }
    return head;
}

inline void WriteText(const KaPaxIo::Connection_t& c, const std::string& text) {
    KaPaxIo::OutputStream_t out = c.GetOutputStream();
    out.Write(text.data(), static_cast<int>(text.size()));
    out.Flush();
}

// Joins a thread however the scope is left (a failing step must not leave it joinable).
class Joining {
public:
    explicit Joining(std::thread& t) : t_(t) {}
    ~Joining() {
        if (t_.joinable()) t_.join();
    }
    Joining(const Joining&) = delete;
    Joining& operator=(const Joining&) = delete;

private:
    std::thread& t_;
};

// The two ends of a relayed tunnel, as the test holds them.
struct Ends {
    KaPaxNet::Socket_t clientSocket;
    KaPaxIo::Connection_t client;  // the client's end (its TLS connection to the proxy, or the socket)
    KaPaxNet::Socket_t nodeSocket;
    KaPaxIo::Connection_t node;  // the node's end of its data channel
};

class RelayFixture {
public:
    explicit RelayFixture(bool tls) : tls_(tls) {
        KaPaxConfig::Configuration_t serverConfig;
        serverConfig.SetAttrValue("SERVER_BIND_ADDR", "127.0.0.1");
        KaPaxConfig::Configuration_t clientConfig;
        if (tls_) {
            KaSecTest::TestPki::NodeSpec proxySpec("proxy-node");
            proxySpec.ipAddresses = {"127.0.0.1"};
            proxyNode_ = pki_.Issue(proxySpec);
            KaSecTest::TestPki::NodeSpec nodeSpec("relay-node");
            nodeSpec.ipAddresses = {"127.0.0.1"};
            nodeNode_ = pki_.Issue(nodeSpec);
            serverConfig.SetAttrValue("SSL_OWN_CERTIFICATE_FILENAME", proxyNode_.certificateFile.c_str());
            serverConfig.SetAttrValue("SSL_PRIVATE_KEY_FILENAME", proxyNode_.keyFile.c_str());
            serverConfig.SetAttrValue("SSL_CA_CERTIFICATE_FILENAME", pki_.GetCaFile().c_str());
            clientConfig.SetAttrValue("SSL_CA_CERTIFICATE_FILENAME", pki_.GetCaFile().c_str());
        }
        server_ = KaNuvHttp::HttpServer(serverConfig, "relayproxy");
        client_ = KaNuvHttp::HttpClient(clientConfig);
        setThreadsBefore_ = KaNuvTest::CountThreadsNamed(SetThreadName);
        pool_ = new KaNuvHttp::DisSocketSetPool(server_, dispatcher_, false, KaPaxThread::Thread_t::Options_t());
    }
    ~RelayFixture() {
        // The pool goes once its last pair has left it.
        PairsGone();
        delete pool_;
        // The sets' threads are detached and end after the pool: the next test (or the leak check
        // at exit) starts once they have.
        KaNuvTest::ThreadsNamedEnded(SetThreadName, setThreadsBefore_, std::chrono::seconds(10));
    }

    KaNuvHttp::DisSocketSetPool* Pool() const { return pool_; }

    // True once every pair has left the pool and its sockets the relay sets: a handler leaves the
    // pool's count before the set lets go of its socket (when its last call has returned), and
    // only then are its descriptors surely closed.
    bool PairsGone() const {
        return WaitFor([this] { return pool_->GetCounter() == 0 && pool_->GetNumberOfRcConnections() == 0; });
    }

    // A CONNECT tunnel through the proxy to a node, relayed by a pair of the pool. `early` is sent by
    // the client right behind its CONNECT head, before the pair exists.
    // Threads may make pairs at once: the connections are accepted one pair at a time, so that each
    // accepted socket is the one its thread connected; AddPair runs outside that lock.
    // `beforeAdd` may spoil the data channel just before AddPair.
    Ends MakePair(const std::string& early = "") {
        Ends ends;
        MakePairInto(ends, early, {});
        return ends;
    }
    void MakePairInto(Ends& ends, const std::string& early,
                      const std::function<void(KaNuvHttp::HttpClientConnection*)>& beforeAdd) {
        std::unique_lock<std::mutex> accepting(acceptMutex_);
        // The client: CONNECT (over TLS to the proxy), then its first bytes at once.
        std::promise<KaPaxIo::Connection_t> clientReady;
        std::thread client([&] {
            try {
                ends.clientSocket = KaPaxNet::Socket_t("127.0.0.1", proxyListener_.GetLocalPort(), 10000);
                KaPaxIo::Connection_t c = ends.clientSocket;
                if (tls_) {
                    KaSecSsl::SslConnection::Options o;
                    o.SetTrustedCertificatesFilename(pki_.GetCaFile().c_str());
                    c = KaSecSsl::SslClientConnection(ends.clientSocket, "127.0.0.1", o);
                }
                WriteText(c, "CONNECT node.lab:1 HTTP/1.1\r\nHost: node.lab:1\r\n\r\n" + early);
                clientReady.set_value(c);
            } catch (...) {
                clientReady.set_exception(std::current_exception());
            }
        });
        Joining joinClient(client);
        KaPaxNet::Socket_t accepted = proxyListener_.Accept();
        auto* connect =
            new KaNuvHttp::HttpServerConnection(KaNuvHttp::HttpServerConnectionImpl::New(server_, accepted, nullptr));
        // Read as a dispatcher's socket set reads it, through the same layers (a TLS handshake
        // then goes on step by step, each step bounded by the read time-out).
        (*connect)->SetInSocketSet(true);
        {
            KaNuvHttp::HttpInputRequest request = ReceiveConnect(*connect);
            KaNuvHttp::HttpOutputResponse response =
                request.CreateResponse(KaNuvHttp::HttpStatus(KaNuvHttp::HttpStatusTable::OK));
            response.SetBodyLength(0);
            response.Close();
        }
        client.join();
        ends.client = clientReady.get_future().get();
        const std::string answer = ReadHead(ends.client);
        if (answer.rfind("HTTP/1.1 200", 0) != 0) throw std::runtime_error("CONNECT answered: " + answer);
        // The data channel: the node accepts (and shakes hands) while the proxy's engine connects.
        std::promise<void> nodeReady;
        std::thread node([&] {
            try {
                ends.nodeSocket = nodeListener_.Accept();
                ends.node = ends.nodeSocket;
                if (tls_) {
                    KaSecSsl::SslConnection::Options o;
                    o.SetOwnCertificate(nodeNode_.certificateFile.c_str(), nodeNode_.keyFile.c_str(), "");
                    ends.node = KaSecSsl::SslServerConnection(ends.nodeSocket, o);
                }
                nodeReady.set_value();
            } catch (...) {
                nodeReady.set_exception(std::current_exception());
            }
        });
        Joining joinNode(node);
        const std::string scheme = tls_ ? "https" : "http";
        const int nodePort = nodeListener_.GetLocalPort();
        const KaPaxNet::URI_t uri((scheme + "://127.0.0.1:" + std::to_string(nodePort) + "/").c_str());
        auto* dataChannel = new KaNuvHttp::HttpClientConnection(*client_.operator->(), uri, nodePort);
        try {
            dataChannel->CreateSocketConnection(nullptr, KaPaxArray::CharArray_t(scheme.c_str()));
        } catch (...) {
            node.join();
            delete dataChannel;
            delete connect;
            throw;
        }
        node.join();
        nodeReady.get_future().get();
        accepting.unlock();
        if (beforeAdd) beforeAdd(dataChannel);
        pool_->AddPair(connect, dataChannel, KaPaxArray::CharArray_t("node.lab:1"));
    }

private:
    // The CONNECT request; a read that timed out (a handshake step) is tried again, for at most
    // 10 seconds.
    static KaNuvHttp::HttpInputRequest ReceiveConnect(KaNuvHttp::HttpServerConnection& connect) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            try {
                return connect->ReceiveRequest(false, false);
            } catch (const KaPaxIo::InterruptedIOException_t&) {
                if (std::chrono::steady_clock::now() >= end) throw;
            }
        }
    }

    // The name every socket-set thread of a dispatcher pool carries.
    static constexpr const char* SetThreadName = "DispatcherServerThread";

    bool tls_;
    int setThreadsBefore_ = 0;
    KaSecTest::TestPki pki_;
    KaSecTest::TestPki::Node proxyNode_;
    KaSecTest::TestPki::Node nodeNode_;
    KaNuvHttp::HttpServer server_;
    KaNuvHttp::HttpClient client_;
    KaNuvHttp::Dispatcher dispatcher_{KaPaxConfig::Configuration_t(), true, false};
    KaNuvHttp::DisSocketSetPool* pool_ = nullptr;
    KaPaxNet::ServerSocket_t proxyListener_{0, 64, "127.0.0.1"};
    KaPaxNet::ServerSocket_t nodeListener_{0, 64, "127.0.0.1"};
    std::mutex acceptMutex_;
};

}  // namespace KaNuvRcTest
