// Pieces of the RPC tests: handwritten envelopes and answers, the catalog number an
// exception carries, and a peer answer built from status, Content-Type and body.
#pragma once
#include <string>
#include "KaPaxMsg/Exception_t.h"

namespace KaNuvRpcTest {

// The SOAP 1.1 envelope namespace.
inline const std::string SoapEnv = "http://schemas.xmlsoap.org/soap/envelope/";

// An envelope whose Body holds `body`.
inline std::string Envelope(const std::string& body) {
    return "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"" + SoapEnv +
           "\" xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" "
           "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><SOAP-ENV:Body>" +
           body + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// The answer of "Add" carrying `result`.
inline std::string AddResponse(const std::string& result) {
    return Envelope("<AddResponse><result>" + result + "</result></AddResponse>");
}

// A fault envelope with `code` and `text`.
inline std::string FaultEnvelope(const std::string& code, const std::string& text) {
    return Envelope("<SOAP-ENV:Fault><faultcode>SOAP-ENV:" + code + "</faultcode><faultstring>" + text +
                    "</faultstring></SOAP-ENV:Fault>");
}

// An HTTP answer; no Content-Type field when `contentType` is null.
inline std::string Answer(const std::string& statusLine, const char* contentType, const std::string& body) {
    std::string head = "HTTP/1.1 " + statusLine + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    if (contentType) head += std::string("Content-Type: ") + contentType + "\r\n";
    return head + "\r\n" + body;
}

// The catalog number of the exception's first message.
inline int Number(const KaPaxMsg::Exception_t& e) {
    return e.GetMessageList().GetCount() > 0 ? e.GetMessageList().Get(0).GetNumber() : -1;
}

// Whether any message of the exception carries catalog number `number`.
inline bool Carries(const KaPaxMsg::Exception_t& e, int number) {
    for (int i = 0; i < e.GetMessageList().GetCount(); ++i) {
        if (e.GetMessageList().Get(i).GetNumber() == number) return true;
    }
    return false;
}

}  // namespace KaNuvRpcTest
