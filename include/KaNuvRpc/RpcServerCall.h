// The server half of one remote procedure call: the SOAP envelope of one received request.
// Built from the request, it checks the Content-Type (answering a bad one with a fault at
// once), names the method, reads the body into the caller's arguments, and creates the one
// answer: a 200 response envelope or a 500 fault. A request left without an answer gets
// the fault "Server.InternalError" when the call goes. Copies share one call.
#pragma once
#include "KaNuvRpc/RpcServerResponse.h"
#include "KaNuvSoap/SOAPArg.h"
#include "KaNuvSoap/SOAPEnvelope.h"
#include "KaNuvSoap/SoapFaultException.h"
#include "KaPaxNet/URI_t.h"

namespace KaNuvRpc {

class RpcServerCallImpl;

class RpcServerCall : public KaNuvSoap::SOAPEnvelope {
public:
    // The null handle.
    RpcServerCall();
    ~RpcServerCall() override;

    // The method called: the fragment of the SOAPAction, else of the request URI, else the
    // local name of the body's method element (the body is read then). Valid while the
    // call lives; empty when the body was read and holds no method.
    const char* GetMethodName() const;
    // The sender's identity, and whether the request was authenticated.
    const char* GetOriginatorID() const;
    bool Authenticated() const;
    const KaPaxNet::URI_t& GetURI() const;
    // The first call parses the body, binding the `argc` arguments: a fault in it gives
    // SoapInvalidDocumentExecption 135, no method element 136. A later call parses the
    // envelope read before again, for another set of arguments. Bound arguments are linked
    // into the call's tree: they must outlive any later ReadRequest of the call.
    void ReadRequest(int argc, const KaNuvSoap::SOAPArg** argv) const;
    // The 200 answer, created once: its method element is the request method's name with
    // "Response", with the request method's prefix, namespace and declarations.
    RpcServerResponse CreateResponse();
    // Sends `fault` now as the answer in `charset`: status 500 unless CreateResponse came
    // first (then on its 200); the connection closes after it.
    void CreateFaultResponse(const KaNuvSoap::SoapFaultException& fault, const char* charset);
    // A "Client" fault whose detail carries `message`, in "UTF-8".
    void CreateFaultResponse(const unsigned short* message);

protected:
    // Takes one reference on `implementation` (null gives the null handle).
    explicit RpcServerCall(RpcServerCallImpl* implementation);
    RpcServerCallImpl* Impl(const char* member) const;
};

}  // namespace KaNuvRpc
