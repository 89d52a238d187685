// Recipe: a client through a proxy that asks for a login (407), answered in Basic or Digest. Every
// request through a proxy goes in a CONNECT tunnel. Prints the status and the body; exit 0 for a
// 2xx, 1 for another status, 2 for a failure.
// Usage: proxy_client HOST:PORT USER PASSWORD basic|digest URL
#include <cstdio>
#include <cstring>
#include <string>
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvHttp/HttpClientCredentials.h"
#include "KaNuvHttp/HttpInputResponse.h"
#include "KaNuvHttp/HttpOutputRequest.h"
#include "KaPaxMsg/Exception_t.h"

using namespace KaNuvHttp;

// One user for every realm the proxy names. The credentials text is made when a challenge asks for
// it (a Digest answer depends on the realm), so the password stays in this process.
class ProxyLogin : public HttpClientCredentials {
public:
    ProxyLogin(std::string user, std::string password, E scheme)
        : user_(std::move(user)), password_(std::move(password)), scheme_(scheme) {}
    bool GetCredentials(const char* realm, KaPaxArray::CharArray_t& user, E& schemes,
                        KaPaxArray::CharArray_t& credentials) const override {
        user = KaPaxArray::CharArray_t(user_);
        schemes = scheme_;
        credentials = CreateCredentials(scheme_, user_.c_str(), password_.c_str(), realm);
        return true;
    }

private:
    std::string user_, password_;
    E scheme_;
};

int main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: proxy_client HOST:PORT USER PASSWORD basic|digest URL\n");
        return 2;
    }
    try {
        KaPaxConfig::Configuration_t config;
        config.SetAttrValue("NUV_SERVER", "false");
        config.SetAttrValue("PROXY", argv[1]);  // for every host but localhost and 127.0.0.1
        config.SetAttrValue("MAX_PROXY_AUTH_TRIALS", "2");
        const HttpCredentials::E scheme =
            std::strcmp(argv[4], "digest") == 0 ? HttpCredentials::Digest : HttpCredentials::Basic;
        ProxyLogin login(argv[2], argv[3], scheme);  // must outlive the client's requests
        HttpClient client(config);
        client.SetProxyCredentialsProvider(&login, 0);
        HttpOutputRequest request = client.CreateRequest(HttpMethod("GET"), KaPaxNet::URI_t(argv[5]));
        HttpInputResponse response = request.ReceiveResponse();
        std::printf("%s %s\n", response.GetStatus().GetCode(), response.GetStatusMessage());
        char buffer[4096];
        for (int n; (n = response.Read(buffer, sizeof buffer)) >= 0;) std::fwrite(buffer, 1, n, stdout);
        std::printf("\n");
        response.Close();
        return response.GetStatus().GetCode()[0] == '2' ? 0 : 1;
    } catch (const KaPaxMsg::Exception_t& e) {
        std::fprintf(stderr, "proxy_client: %s\n",
                     e.GetMessageList().Format(KaPaxMsg::FormatId | KaPaxMsg::FormatText).c_str());
        return 2;
    }
}
