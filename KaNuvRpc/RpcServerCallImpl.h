// The implementation of an RpcServerCall: the request envelope as read, the method name,
// the SOAPAction, the request with the reader over its body, and the one answer.
#pragma once
#include <string>
#include "KaNuvCore/Messages.h"
#include "KaNuvHttp/HttpInputRequest.h"
#include "KaNuvHttp/HttpOutputResponse.h"
#include "KaNuvHttp/HttpStatus.h"
#include "KaNuvRpc/RpcHttpServerResponse.h"
#include "KaNuvRpc/RpcServerCall.h"
#include "KaNuvSoap/SOAPArg.h"
#include "KaNuvSoap/SOAPEnvelopeImpl.h"
#include "KaNuvSoap/SoapFaultException.h"
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxArray/UTF16CharArray_t.h"
#include "KaPaxIo/Reader_t.h"

namespace KaNuvHttp {
class MemoryBody;
}  // namespace KaNuvHttp

namespace KaNuvRpc {

class RpcServerCallImpl : public KaNuvSoap::SOAPEnvelopeImpl {
public:
    // The longest SOAPAction a request thread keeps, with the method name its fragment gives,
    // for the next request that carries the same.
    static constexpr size_t MaxKeptActionBytes = 1024;
    // Copies of a call's texts up to this many bytes in all are not counted by ChargeCopies: a
    // small call costs no update of the process-wide total for them.
    static constexpr size_t UnchargedCopyBytes = 64u << 10;

    // Checks the Content-Type; a bad one (or a charset nobody can read) is answered with a
    // "Client.InvalidMessage" fault and thrown as RpcInvalidMessageException. The body is
    // not read here.
    explicit RpcServerCallImpl(const KaNuvHttp::HttpInputRequest& request);
    // Answers a request left without answer with the fault "Server.InternalError"; errors
    // ignored.
    ~RpcServerCallImpl() override;

    // A new call over `request`; an exhausted heap throws message 15 naming `member`.
    static RpcServerCallImpl* Create(const KaNuvHttp::HttpInputRequest& request, const char* member);
    // A call over `request`, as its HTTP view.
    static RpcServerCall New(const KaNuvHttp::HttpInputRequest& request);

    const char* GetMethodName();
    void ReadRequest(int argc, const KaNuvSoap::SOAPArg** argv);
    RpcHttpServerResponse CreateResponse();
    void CreateFaultResponse(const KaNuvSoap::SoapFaultException& fault, const char* charset);
    KaNuvHttp::HttpOutputResponse CreateHttpResponse(const KaNuvHttp::HttpStatus& status);
    const char* GetSOAPAction() const { return soapAction_.c_str(); }
    const KaNuvHttp::HttpInputRequest& GetRequest() const { return request_; }
    // Counts in `copies` the copies of the request's texts a handler makes, `totalBytes` in all,
    // beyond UnchargedCopyBytes, with every body the process holds in memory, within the server's
    // budget; past it the call is answered as a tree without room is (503, or 413 when the copies
    // and the tree alone are more than the budget), and message 1170 (1171) is thrown.
    void ChargeCopies(KaNuvHttp::MemoryBody& copies, size_t totalBytes);

private:
    // Answers with a "Client.InvalidMessage" fault carrying `faultString`, then throws
    // RpcInvalidMessageException with `message`.
    [[noreturn]] void Refuse(const char* faultString, const KaPaxMsg::Message_t& message);
    // Parses the body with no arguments when it has not been parsed yet.
    void ReadFirst();
    // Answers a request whose tree found no room within the process's memory budget: 503 with
    // "Retry-After", as a memory-based body without room is answered, carrying a "Server" fault
    // built from `e`; when the request alone would take more than the whole budget (`lasting`),
    // 413 with a "Client" fault and no "Retry-After": it would never fit. The connection ends
    // after it.
    void RefuseOverBudget(const KaPaxMsg::Exception_t& e, bool lasting);
    // The server's budget of memory for bodies and documents, in bytes.
    long long MemoryBudget() const;

    bool requestRead_ = false;
    KaPaxArray::UTF16CharArray_t methodNameUtf16_;
    KaPaxArray::CharArray_t methodName_;
    std::string soapAction_;
    // Released in the reverse order: the reader, the answer (which sends itself when it was
    // never sent), then the request.
    KaNuvHttp::HttpInputRequest request_;
    RpcHttpServerResponse response_;
    KaPaxIo::Reader_t reader_;
};

}  // namespace KaNuvRpc
