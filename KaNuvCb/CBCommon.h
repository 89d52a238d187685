// Pieces the broker client's requests share: the scheme toward a broker, the
// normalised base path, and the exchange of one request with the broker.
#pragma once
#include <string>
#include <string_view>
#include "KaNuvHttp/HttpInputResponse.h"
#include "KaNuvHttp/HttpOutputRequest.h"
#include "KaPaxArray/CharArray_t.h"

namespace KaNuvCb {
namespace cbcommon_LNS {

// The text the trial encryption proves the cryptographic provider with.
constexpr const char* TrialEncryptionText = "KA";

// "https" when CERT_INSTALLED of "sec.cm.certificates" is true and a trial encryption
// works, else "http".
std::string BrokerScheme();
// `path` with a '/' in front when it has none; "/" for an empty path.
std::string NormalisePath(std::string_view path);
// Whether `text` starts with `prefix`, compared without regard to ASCII case.
bool StartsNoCase(std::string_view text, std::string_view prefix);
// Sends `method` with `body` to `url` over the process-wide client, with the connection
// closed after the answer, and returns the response (its body not read).
KaNuvHttp::HttpInputResponse SendToBroker(const char* method, const std::string& url, const std::string& body);
// Closes a response, ignoring failures.
void CloseQuietly(KaNuvHttp::HttpInputResponse& response) noexcept;

}  // namespace cbcommon_LNS
}  // namespace KaNuvCb
