// Fuzz target for the server's check of Basic and Digest credentials once a request head is
// read. The first input byte picks the schemes the realm allows (Basic, Digest or both), the
// rest is what a client sends on one connection; "{nonce}" and "{opaque}" in it are replaced
// by a fresh nonce and the realm's opaque value, and "{response}" by the right answer of the
// user for a GET of "/a" with nc=00000001, cnonce="c" and qop=auth, so that the fuzzer starts
// from Digest answers that pass. The connection reads requests until the input ends: a request let through must carry
// the stored Basic token or a Digest answer of the one known user.
#include <sys/socket.h>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unistd.h>

#include "KaNuvHttp/HttpHeaderKey.h"
#include "KaNuvHttp/HttpInputRequest.h"
#include "KaNuvHttp/HttpServer.h"
#include "KaNuvHttp/HttpServerConnection.h"
#include "KaNuvHttp/HttpServerConnectionImpl.h"
#include "KaNuvHttp/HttpServerCredentials.h"
#include "KaNuvHttp/HttpServerImpl.h"
#include "KaNuvHttp/Encode.h"
#include "KaNuvHttp/HeaderParser.h"
#include "KaPaxConfig/Configuration_t.h"
#include "KaPaxIo/FileDescriptor_t.h"
#include "KaPaxLog/Log_t.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxNet/SocketImpl_t.h"
#include "KaPaxNet/Socket_t.h"
#include "fuzz/FuzzCheck.h"

namespace FuzzServerAuth_ns {

// Every reply (a 401 per refused request) must fit into the socket buffer: nobody reads them.
constexpr size_t MaxInput = 4 * 1024;
constexpr const char* Realm = "fuzz";
constexpr const char* User = "alice";
constexpr const char* Password = "secret";

class Credentials : public KaNuvHttp::HttpServerCredentials {
public:
    int schemes = 3;
    bool GetTargetRealm(const KaNuvHttp::HttpMethod&, const KaPaxNet::URI_t&, KaPaxArray::CharArray_t& realm,
                        int& allowed) const override {
        realm = KaPaxArray::CharArray_t(Realm);
        allowed = schemes;
        return true;
    }
    Status GetCredentials(const KaNuvHttp::HttpMethod&, const KaPaxNet::URI_t&, const char* user, E scheme,
                          KaPaxArray::CharArray_t& credentials) const override {
        if (!user || std::string(user) != User) return UnknownUser;
        credentials = scheme == Basic
                          ? BasicToken()
                          : KaNuvHttp::Encode::MD5Encode((std::string(User) + ":" + Realm + ":" + Password).c_str());
        return CredentialsFound;
    }
    static KaPaxArray::CharArray_t BasicToken() {
        return KaNuvHttp::Encode::Base64Encode((std::string(User) + ":" + Password).c_str());
    }
};

// No log output (each refusal is logged) while one input runs.
class Quiet {
public:
    Quiet() {
        KaPaxLog::GetApplicationLog().SetSink([](const KaPaxStr::String_t&) {});
    }
    ~Quiet() { KaPaxLog::GetApplicationLog().SetSink({}); }
    Quiet(const Quiet&) = delete;
    Quiet& operator=(const Quiet&) = delete;
};

KaNuvHttp::HttpServer& Server() {
    static KaNuvHttp::HttpServer* server = [] {
        KaPaxConfig::Configuration_t configuration;
        configuration.SetAttrValue("SERVER_BIND_ADDR", "127.0.0.1");
        configuration.SetAttrValue("REQUEST_TIMEOUT", "1");
        return new KaNuvHttp::HttpServer(configuration, "fuzz");
    }();
    return *server;
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

std::string Md5(const std::string& text) { return KaNuvHttp::Encode::MD5Encode(text.c_str()).ToStdString(); }

std::string DigestAnswer(const std::string& nonce) {
    const std::string ha1 = Md5(std::string(User) + ":" + Realm + ":" + Password);
    return Md5(ha1 + ":" + nonce + ":00000001:c:auth:" + Md5("GET:/a"));
}

// A request let through carries credentials that the check had to accept.
void CheckLetThrough(KaNuvHttp::HttpInputRequest& request, int schemes) {
    const char* value = request.GetHeader(KaNuvHttp::HttpHeaderKey("Authorization"));
    KANUV_FUZZ_CHECK(value && *value);
    KaNuvHttp::HeaderParser parser;
    parser.Parse(KaPaxArray::CharArray_t(value));
    if (parser.IsBasic()) {
        KANUV_FUZZ_CHECK(schemes & 1);
        KANUV_FUZZ_CHECK(parser.GetHeaderPart(KaPaxArray::CharArray_t("Basic")) == Credentials::BasicToken());
    } else {
        KANUV_FUZZ_CHECK(parser.IsDigest() && (schemes & 2));
        KANUV_FUZZ_CHECK(parser.GetHeaderPart(KaPaxArray::CharArray_t("username")) == KaPaxArray::CharArray_t(User));
        KANUV_FUZZ_CHECK(parser.GetHeaderPart(KaPaxArray::CharArray_t("realm")) == KaPaxArray::CharArray_t(Realm));
    }
}

}  // namespace FuzzServerAuth_ns

int FuzzServerAuth(const uint8_t* data, size_t size) {
    using namespace FuzzServerAuth_ns;
    if (size < 1 || size > MaxInput) return 0;
    Quiet quiet;
    Credentials credentials;
    credentials.schemes = 1 + data[0] % 3;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
    KaPaxIo::FileDescriptor_t client(pair[1]);
    KaPaxNet::Socket_t socket(new KaPaxNet::SocketImpl_t(KaPaxIo::FileDescriptor_t(pair[0])));
    KaNuvHttp::HttpServerConnection connection =
        KaNuvHttp::HttpServerConnectionImpl::New(Server(), socket, &credentials);
    std::string wire(reinterpret_cast<const char*>(data) + 1, size - 1);
    const KaPaxArray::CharArray_t realm(Realm);
    const std::string nonce = connection->CreateNonce(realm, -1).ToStdString();
    ReplaceAll(wire, "{nonce}", nonce);
    ReplaceAll(wire, "{opaque}", connection->CreateOpaque(realm).ToStdString());
    ReplaceAll(wire, "{response}", DigestAnswer(nonce));
    for (size_t at = 0; at < wire.size();) {
        const ssize_t n = ::write(client.Get(), wire.data() + at, wire.size() - at);
        if (n <= 0) return 0;
        at += static_cast<size_t>(n);
    }
    ::shutdown(client.Get(), SHUT_WR);
    // Refused requests are answered and skipped inside; the first one let through, or the end
    // of the input, ends the call.
    try {
        KaNuvHttp::HttpInputRequest request = connection->ReceiveRequest(false, false);
        CheckLetThrough(request, credentials.schemes);
    } catch (const KaPaxMsg::Exception_t&) {
    }
    // Lets go of the request it holds (which holds the connection), as its owner does.
    connection->Cleanup();
    return 0;
}
