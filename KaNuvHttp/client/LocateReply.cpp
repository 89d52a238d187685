/*
 * Sends a bodyless "Locate" request through the global client and reads the broker's answer as
 * lines of key=value, setting the protocol, bind address and port they name. Exchange sends the
 * request and takes the response, ReadBounded collects at most MaxReplyBytes of body, and ApplyAll
 * splits it into lines for ApplyLine. A failed exchange, a status other than OK or an oversized
 * body empties the protocol and sets the port to -1, and EndUnwanted reads or shuts down whatever
 * response came back.
 */
#include "KaNuvHttp/client/LocateReply.h"
#include <strings.h>
#include <cstdlib>
#include <string>
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvHttp/HttpInputResponse.h"
#include "KaNuvHttp/HttpMethod.h"
#include "KaNuvHttp/HttpOutputRequest.h"
#include "KaNuvHttp/HttpStatus.h"
#include "KaNuvHttp/client/HttpOutputRequestImpl.h"

namespace KaNuvHttp {

void LocateReply::ApplyLine(std::string_view line, bool bareKeys, KaPaxArray::CharArray_t& protocol,
                            KaPaxArray::CharArray_t& bindAddress, int& port) {
    // Dropping a trailing CR lets CRLF replies parse: "Port=80\r" yields the value "80".
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t equals = line.find('=');
    // With bareKeys, a line without '=' is a key with an empty value, so "Port" alone sets the
    // port to atoi("") = 0.
    if (equals == std::string_view::npos && !bareKeys) return;
    const std::string key(line.substr(0, equals));
    const std::string value = equals == std::string_view::npos ? std::string() : std::string(line.substr(equals + 1));
    // Keys match in any case, unknown keys are ignored, and a later line overrides an earlier one.
    if (strcasecmp(key.c_str(), "Protocol") == 0)
        protocol = KaPaxArray::CharArray_t(value);
    else if (strcasecmp(key.c_str(), "Port") == 0)
        port = std::atoi(value.c_str());
    else if (strcasecmp(key.c_str(), "BindAddress") == 0)
        bindAddress = KaPaxArray::CharArray_t(value);
}

void LocateReply::ApplyAll(std::string_view reply, bool bareKeys, KaPaxArray::CharArray_t& protocol,
                           KaPaxArray::CharArray_t& bindAddress, int& port) {
    // For "a\nb" the lines are "a" (0..1) and "b" (2..3); a final newline adds no empty line,
    // since `at` then equals the size.
    for (size_t at = 0; at < reply.size();) {
        size_t end = reply.find('\n', at);
        if (end == std::string_view::npos) end = reply.size();
        ApplyLine(reply.substr(at, end - at), bareKeys, protocol, bindAddress, port);
        at = end + 1;
    }
}

bool LocateReply::ReadBounded(HttpInputResponse& response, const HttpOutputRequest& request, std::string& reply) {
    char buffer[4096];
    for (int got; (got = response.Read(buffer, sizeof buffer)) >= 0;) {
        // The size is checked before appending, so `reply` never exceeds MaxReplyBytes; a longer
        // body shuts the request down instead.
        if (reply.size() + static_cast<size_t>(got) > static_cast<size_t>(MaxReplyBytes)) {
            request->Shutdown();
            return false;
        }
        reply.append(buffer, static_cast<size_t>(got));
    }
    return true;
}

void LocateReply::EndUnwanted(HttpInputResponse& response) noexcept {
    if (response.IsNull()) return;
    try {
        std::string ignored;
        // Close only after the body was drained within the bound; otherwise ReadBounded has
        // already shut the request down.
        if (ReadBounded(response, response.GetRequest(), ignored)) response.Close();
    } catch (...) {
        // The exchange failed already: what is left of it goes with the request.
        try {
            response.GetRequest()->Shutdown();
        } catch (...) {
        }
    }
}

bool LocateReply::Exchange(const std::string& url, bool statusOnly, bool allowLocate, bool bareKeys,
                           KaPaxArray::CharArray_t& protocol, KaPaxArray::CharArray_t& bindAddress, int& port,
                           KaPaxNet::URI_t* sentTo) {
    HttpOutputRequest request;
    HttpInputResponse response;
    try {
        request = HttpClient::GetGlobalClient().CreateRequest(HttpMethod("Locate"), KaPaxNet::URI_t(url.c_str()), false,
                                                              false);
        // The URI is reported before sending, so the caller gets it even when the exchange then
        // fails.
        if (sentTo) *sentTo = request.GetURI();
        request.SetBodyLength(0);
        request.SetConnectionClose();
        request.Close();
        response = request->ReceiveResponse(statusOnly, allowLocate);
    } catch (...) {
        // An unreachable or refusing broker means no registered server.
        response = HttpInputResponse();
    }
    std::string reply;
    const bool answered = !response.IsNull() && response.GetStatus() == HttpStatus::OK;
    if (!answered) EndUnwanted(response);
    if (!answered || !ReadBounded(response, request, reply)) {
        protocol = KaPaxArray::CharArray_t();
        port = -1;
        return false;
    }
    // Fields that no line names keep the values the caller passed in.
    ApplyAll(reply, bareKeys, protocol, bindAddress, port);
    response.Close();
    return true;
}

}  // namespace KaNuvHttp
