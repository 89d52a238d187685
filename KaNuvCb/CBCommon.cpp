/*
 * Helpers that broker requests share: choosing the scheme, making a base path absolute, a
 * case-blind prefix test, one request and response exchange over the process-wide client, and a
 * close that swallows errors. None of them keeps state between calls.
 */
#include "KaNuvCb/CBCommon.h"
#include <strings.h>
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvHttp/HttpMethod.h"
#include "KaPaxConfig/ConfigNamespace_t.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaSecCore/Crypt.h"

namespace KaNuvCb {
namespace cbcommon_LNS {

std::string BrokerScheme() {
    // With no certificates installed, no encryption is tried. With certificates, an encryption
    // that throws Exception_t falls back to plain http.
    if (!KaPaxConfig::ConfigNamespace_t("sec.cm.certificates").Open().GetBool("CERT_INSTALLED")) return "http";
    try {
        KaPaxArray::CharArray_t cipher;
        KaSecCore::Crypt::Encrypt(TrialEncryptionText, cipher);
        return "https";
    } catch (const KaPaxMsg::Exception_t&) {
        return "http";
    }
}

std::string NormalisePath(std::string_view path) {
    // Example: "a/b" becomes "/a/b", "/a" is returned unchanged, and "" becomes "/".
    if (!path.empty() && path[0] == '/') return std::string(path);
    std::string slashed;
    slashed.reserve(path.size() + 1);
    slashed += '/';
    slashed += path;
    return slashed;
}

bool StartsNoCase(std::string_view text, std::string_view prefix) {
    // The size test comes first, so strncasecmp never reads past the end of `text`.
    return text.size() >= prefix.size() && strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

KaNuvHttp::HttpInputResponse SendToBroker(const char* method, const std::string& url, const std::string& body) {
    KaNuvHttp::HttpOutputRequest request = KaNuvHttp::HttpClient::GetGlobalClient().CreateRequest(
        KaNuvHttp::HttpMethod(method), KaPaxNet::URI_t(url.c_str()), false, false);
    request.SetBodyLength(static_cast<int>(body.size()));
    request.SetConnectionClose();
    // The length is declared even when it is zero, but bytes are written only when there are some.
    if (!body.empty()) request.Write(body.data(), static_cast<int>(body.size()));
    request.Close();
    return request.ReceiveResponse();
}

void CloseQuietly(KaNuvHttp::HttpInputResponse& response) noexcept {
    try {
        if (!response.IsNull()) response.Close();
    } catch (...) {
    }
}

}  // namespace cbcommon_LNS
}  // namespace KaNuvCb
