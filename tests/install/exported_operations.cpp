// The client engine, its connections and the request engine as an application reaches them through
// the installed headers: a request whose whole head the caller gives (HttpOutputRequestImpl::SetHeader
// with a field set), the connection it went out on (HttpClientConnection::GetSocket, SetConnKey,
// GetServerAppName, SetCurrentRequest), and the engine's pool (HttpClientImpl::DumpAllConnections,
// CloseConnections, CloseUnusedConnections), against a keep-alive server of its own on loopback.
// Exits 0 only when every step is right.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include "KaNuvHttp/ConnectionTypeStreams.h"
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvHttp/HttpClientConnection.h"
#include "KaNuvHttp/HttpClientImpl.h"
#include "KaNuvHttp/HttpHeader.h"
#include "KaNuvHttp/HttpInputResponse.h"
#include "KaNuvHttp/HttpOutputRequest.h"
#include "KaNuvHttp/HttpOutputRequestImpl.h"
#include "KaPaxMsg/Exception_t.h"

using namespace KaNuvHttp;
using KaPaxArray::CharArray_t;

namespace {

int failures = 0;

void Check(bool ok, const std::string& what) {
    if (ok) return;
    std::fprintf(stderr, "exported_operations: %s\n", what.c_str());
    ++failures;
}

// Connections the server takes at most, and how long any of its reads waits.
constexpr int MaxServedConnections = 8;
constexpr int ReadWaitS = 10;

// Answers every request on every connection with 200 and the body "ok", keeping the connection open
// until the client closes it; keeps each request head and counts the connections the client closed.
class KeepAliveServer {
public:
    KeepAliveServer() {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            listen(listener_, MaxServedConnections) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            return;
        port_ = ntohs(address.sin_port);
        timeval wait{ReadWaitS, 0};
        setsockopt(listener_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        acceptor_ = std::thread([this] { Accept(); });
    }
    ~KeepAliveServer() {
        if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);  // wakes the accept
        if (acceptor_.joinable()) acceptor_.join();
        for (std::thread& t : served_) t.join();
        if (listener_ >= 0) close(listener_);
    }
    int Port() const { return port_; }

    std::vector<std::string> Heads() {
        std::lock_guard<std::mutex> guard(mutex_);
        return heads_;
    }
    std::vector<std::string> Bodies() {
        std::lock_guard<std::mutex> guard(mutex_);
        return bodies_;
    }
    // Waits (bounded) until the client has closed `count` connections in all.
    bool WaitForClosed(int count) {
        std::unique_lock<std::mutex> guard(mutex_);
        return changed_.wait_for(guard, std::chrono::seconds(ReadWaitS), [&] { return closed_ >= count; });
    }

private:
    void Accept() {
        for (int n = 0; n < MaxServedConnections; ++n) {
            const int s = accept(listener_, nullptr, nullptr);
            if (s < 0) return;
            served_.emplace_back([this, s] { Serve(s); });
        }
    }

    void Serve(int s) {
        timeval wait{ReadWaitS, 0};
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        std::string in;
        char buffer[4096];
        bool peerClosed = false;
        for (;;) {
            const size_t end = in.find("\r\n\r\n");
            if (end == std::string::npos) {
                if (in.size() > 65536) break;
                const ssize_t n = recv(s, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    peerClosed = n == 0;
                    break;
                }
                in.append(buffer, static_cast<size_t>(n));
                continue;
            }
            const std::string head = in.substr(0, end + 4);
            size_t length = 0;
            const size_t field = head.find("\r\ncontent-length: ");
            if (field != std::string::npos) length = std::strtoul(head.c_str() + field + 18, nullptr, 10);
            while (in.size() < end + 4 + length && length <= 65536) {
                const ssize_t n = recv(s, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                in.append(buffer, static_cast<size_t>(n));
            }
            if (in.size() < end + 4 + length) break;
            {
                std::lock_guard<std::mutex> guard(mutex_);
                heads_.push_back(head);
                bodies_.push_back(in.substr(end + 4, length));
            }
            in.erase(0, end + 4 + length);
            const char answer[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
            if (send(s, answer, sizeof answer - 1, MSG_NOSIGNAL) < 0) break;
        }
        close(s);
        std::lock_guard<std::mutex> guard(mutex_);
        if (peerClosed) ++closed_;
        changed_.notify_all();
    }

    int listener_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    std::vector<std::thread> served_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> heads_;
    std::vector<std::string> bodies_;
    int closed_ = 0;
};

std::string Body(HttpInputResponse& response) {
    std::string body;
    char buffer[256];
    for (int n; (n = response.Read(buffer, sizeof buffer)) >= 0;) body.append(buffer, static_cast<size_t>(n));
    return body;
}

// A GET without body on a connection of its own (no pipelining); the response is left open, so the
// connection stays in use until the caller closes it.
HttpInputResponse Get(const HttpClient& client, const KaPaxNet::URI_t& uri) {
    HttpOutputRequest request = client.CreateRequest(HttpMethod(HttpMethod::GET), uri, false);
    HttpInputResponse response = request.ReceiveResponse();
    Check(std::strcmp(response.GetStatus().GetCode(), "200") == 0, "GET answered with 200");
    Check(Body(response) == "ok", "GET's body");
    return response;
}

}  // namespace

int main() {
    try {
        KeepAliveServer server;
        if (server.Port() <= 0) {
            std::fprintf(stderr, "exported_operations: no loopback listener\n");
            return 2;
        }
        const std::string authority = "127.0.0.1:" + std::to_string(server.Port());
        KaPaxConfig::Configuration_t configuration;
        configuration.SetAttrValue("NUV_SERVER", "false");
        HttpClient client(configuration);
        HttpClientImpl* engine = client.operator->();
        Check(engine != nullptr, "the client handle has an engine");
        if (!engine) return 2;

        // A request whose head the caller gives whole: the field set with the key set anew, the
        // request line, and the body as written; none of the fields the library writes itself.
        {
            HttpOutputRequest request = client.CreateRequest(
                HttpMethod(HttpMethod::POST), KaPaxNet::URI_t(("http://" + authority + "/raw?q=1").c_str()));
            HttpHeader fields;
            fields.SetHeader(HttpHeaderKey(HttpHeaderKey::Host), authority.c_str());
            fields.SetHeader(HttpHeaderKey(HttpHeaderKey::ContentLength), 5);
            fields.SetHeader(HttpHeaderKey("X-Raw"), "old");
            request->SetHeader(fields, HttpHeaderKey("X-Raw"), "given");
            request.Write("hello", 5);
            HttpInputResponse response = request.ReceiveResponse();
            Check(std::strcmp(response.GetStatus().GetCode(), "200") == 0, "the raw-head request answered with 200");
            Check(Body(response) == "ok", "the raw-head request's response body");

            // The connection it went out on, while the request holds it.
            HttpClientConnection* connection = request->GetClientConnection();
            Check(connection != nullptr, "the request has a client connection");
            if (connection) {
                const KaPaxNet::Socket_t socket = connection->GetSocket();
                Check(socket.GetPort() == server.Port(), "GetSocket is the socket to the server");
                Check(connection->GetConnKey() == CharArray_t("0"), "an ordinary connection's key is \"0\"");
                connection->SetConnKey(CharArray_t("K5"));
                Check(connection->GetConnKey() == CharArray_t("K5"), "SetConnKey");
                connection->SetConnKey(CharArray_t("0"));  // back to the ordinary pool with its response
                Check(connection->GetServerAppName().IsEmpty(), "a connection opened here has no server name");
                connection->SetCurrentRequest(request);
                connection->SetCurrentRequest(HttpOutputRequest());  // no cycle between the two
            }
            response.Close();
        }
        const std::vector<std::string> heads = server.Heads();
        const std::string rawHead =
            "POST /raw?q=1 HTTP/1.1\r\ncontent-length: 5\r\nhost: " + authority + "\r\nx-raw: given\r\n\r\n";
        Check(heads.size() == 1 && heads[0] == rawHead,
              "the raw head went out as given; the server read:\n" + (heads.empty() ? "nothing" : heads[0]));
        Check(server.Bodies().size() == 1 && server.Bodies()[0] == "hello", "the raw-head request's body as written");

        // The pooled connection shows in the dump, and CloseConnections closes it for its port only.
        Check(engine->GetPooledCount() == 1, "the raw-head request's connection is pooled");
        {
            ConnectionTypeStreams streams;
            engine->DumpAllConnections(streams, false);
            const std::string pooled = streams.SectionText(ConnectionTypeStreams::SectionOf(0));
            Check(pooled.find("127.0.0.1:" + std::to_string(server.Port())) != std::string::npos,
                  "DumpAllConnections lists the pooled connection; it wrote: " + pooled);
        }
        engine->CloseConnections(server.Port() == 1 ? 2 : 1);
        Check(engine->GetPooledCount() == 1, "CloseConnections to another port left the connection");
        engine->CloseConnections(server.Port());
        Check(engine->GetPooledCount() == 0, "CloseConnections emptied the pool");
        Check(server.WaitForClosed(1), "the server saw CloseConnections close the connection");

        // Two connections to the same server: CloseUnusedConnections(false) keeps one of them,
        // CloseUnusedConnections(true) none.
        {
            const KaPaxNet::URI_t uri(("http://" + authority + "/pool").c_str());
            HttpInputResponse first = Get(client, uri);
            HttpInputResponse second = Get(client, uri);
            first.Close();
            second.Close();
        }
        Check(engine->GetPooledCount() == 2, "two connections pooled");
        engine->CloseUnusedConnections(false);
        Check(engine->GetPooledCount() == 1, "CloseUnusedConnections(false) kept one connection");
        Check(server.WaitForClosed(2), "the server saw CloseUnusedConnections(false) close one");
        engine->CloseUnusedConnections(true);
        Check(engine->GetPooledCount() == 0, "CloseUnusedConnections(true) closed the last one");
        Check(server.WaitForClosed(3), "the server saw CloseUnusedConnections(true) close it");
    } catch (const KaPaxMsg::Exception_t& e) {
        std::fprintf(stderr, "exported_operations: %s\n", e.GetMessageList().Format().c_str());
        return 2;
    }
    if (failures == 0) std::printf("exported operations of the client engine: ok\n");
    return failures == 0 ? 0 : 1;
}
