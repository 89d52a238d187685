// A program built only against the installed library, the way an application uses it: a header set,
// Base64, the version text, and an "http:" URI read as a stream from a one-shot server of its own on
// loopback. Exits 0 only when every result is right.
//
// Usage: kanuv_consumer [package-version]
// The library's version text must match the package version: the argument (e.g. 1.0.0), else the one
// the build defined as KANUV_PACKAGE_VERSION, if any.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include "KaNuvCore/NuvVersion.h"
#include "KaNuvHttp/Encode.h"
#include "KaNuvHttp/HttpHeader.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxNet/UriInputProvider_t.h"

namespace {

int failures = 0;

void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
}

// The library's version text ("01.00.000") from a package version ("1.0.0").
std::string VersionText(const char* packageVersion) {
    int major = -1, minor = -1, patch = -1;
    if (std::sscanf(packageVersion, "%d.%d.%d", &major, &minor, &patch) != 3) return {};
    char text[32];
    std::snprintf(text, sizeof text, "%02d.%02d.%03d", major, minor, patch);
    return text;
}

const char* const ServedBody = "served through the http: stream provider";

// Answers one request on a loopback listener with ServedBody and closes; each wait is bounded.
class OneShotServer {
public:
    OneShotServer() {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            listen(listener_, 1) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            return;
        port_ = ntohs(address.sin_port);
        timeval wait{10, 0};
        setsockopt(listener_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        thread_ = std::thread([this] { Serve(); });
    }
    ~OneShotServer() {
        if (thread_.joinable()) thread_.join();
        if (listener_ >= 0) close(listener_);
    }
    int Port() const { return port_; }

private:
    void Serve() {
        const int s = accept(listener_, nullptr, nullptr);
        if (s < 0) return;
        timeval wait{10, 0};
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        std::string head;
        char c;
        while (head.size() < 65536 && head.find("\r\n\r\n") == std::string::npos && recv(s, &c, 1, 0) == 1) head += c;
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(std::strlen(ServedBody)) +
                                   "\r\nConnection: close\r\n\r\n" + ServedBody;
        if (send(s, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) std::perror("send");
        close(s);
    }

    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// The body of an "http:" URI read through the stream provider the library registers.
std::string ReadUri(const std::string& uri) {
    KaPaxIo::InputStream_t in = KaPaxNet::UriInputProvider_t::Open(KaPaxNet::URI_t(uri.c_str()));
    std::string body;
    char buffer[1024];
    for (int n; (n = in.Read(buffer, sizeof buffer)) >= 0;) body.append(buffer, static_cast<size_t>(n));
    in.Close();
    return body;
}

}  // namespace

int main(int argc, char** argv) {
    using KaNuvHttp::HttpHeader;
    using KaNuvHttp::HttpHeaderKey;

    const char* version = KaNuvCore::NuvVersion::Version();
    std::printf("KaNuv %s\n", version);
    Check(version != nullptr && std::strlen(version) == 9, "version text has the form NN.NN.NNN");
    const char* packageVersion = argc > 1 ? argv[1] : nullptr;
#ifdef KANUV_PACKAGE_VERSION
    if (!packageVersion) packageVersion = KANUV_PACKAGE_VERSION;
#endif
    if (packageVersion) {
        std::printf("package version %s\n", packageVersion);
        Check(VersionText(packageVersion) == version, "version text matches the package version");
    }

    HttpHeader header;
    header.SetHeader(HttpHeaderKey(HttpHeaderKey::Host), "example.test:8080");
    header.SetHeader(HttpHeaderKey("content-length"), 42);
    header.SetHeader(HttpHeaderKey("X-Trace"), "a");
    header.SetHeader(HttpHeaderKey("X-Trace"), "b");
    Check(header.GetHeaderCount() == 3, "three header fields");
    const char* host = header.GetHeader(HttpHeaderKey("HOST"));
    Check(host && std::strcmp(host, "example.test:8080") == 0, "Host found whatever the case");
    const char* length = header.GetHeader(HttpHeaderKey(HttpHeaderKey::ContentLength));
    Check(length && std::strcmp(length, "42") == 0, "Content-Length as text");
    const char* trace = header.GetHeader(HttpHeaderKey("x-trace"));
    Check(trace && std::strcmp(trace, "a,b") == 0, "repeated unknown field joined");
    // An exception thrown inside the library must be catchable by its type here.
    bool refused = false;
    try {
        header.SetHeader(HttpHeaderKey("X-Bad"), "one\r\ntwo");
    } catch (const KaPaxMsg::IllegalArgumentError_t&) {
        refused = true;
    }
    Check(refused, "value with CR LF refused with IllegalArgumentError_t");

    const KaPaxArray::CharArray_t encoded = KaNuvHttp::Encode::Base64Encode("Aladdin:open sesame");
    std::printf("Base64: %s\n", encoded.c_str());
    Check(encoded == "QWxhZGRpbjpvcGVuIHNlc2FtZQ==", "Base64 of a known text");
    Check(KaNuvHttp::Encode::Base64Decode(encoded.c_str()) == "Aladdin:open sesame", "Base64 round trip");

    Check(KaPaxNet::UriInputProvider_t::IsRegistered("http"), "a provider serves http: URIs");
    {
        OneShotServer server;
        Check(server.Port() > 0, "loopback listener");
        if (server.Port() > 0) {
            std::string body;
            try {
                body = ReadUri("http://127.0.0.1:" + std::to_string(server.Port()) + "/installed");
            } catch (const KaPaxMsg::Exception_t& e) {
                std::fprintf(stderr, "%s\n", e.what());
            }
            std::printf("http: stream: %s\n", body.c_str());
            Check(body == ServedBody, "body of an http: URI read as a stream");
        }
    }

    if (failures) {
        std::fprintf(stderr, "%d check(s) failed\n", failures);
        return 1;
    }
    std::printf("all checks passed\n");
    return 0;
}
