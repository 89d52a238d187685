// The client half of one remote procedure call: a SOAP envelope tied to one outgoing
// HTTP request. Fill the body (SetMethod, SetArgs), then Invoke posts it and returns the
// answer with its results bound to the caller's variables. Copies share one call.
#pragma once
#include "KaNuvRpc/RpcResponse.h"
#include "KaNuvSoap/SOAPArg.h"
#include "KaNuvSoap/SOAPEnvelope.h"
#include "KaPaxStr/String_t.h"

namespace KaNuvRpc {

class RpcCallImpl;

class RpcCall : public KaNuvSoap::SOAPEnvelope {
public:
    class OptionsImpl;

    // What the caller accepts for one call: the identity of the answering server.
    // Copies copy the values.
    class Options {
    public:
        Options();
        Options(const Options& other);
        Options& operator=(const Options& other);
        ~Options();
        // Blanks, ',' or ';' between several IDs; empty accepts any server.
        Options& SetTargetID(const KaPaxStr::String_t& targetID);

    private:
        friend class OptionsImpl;
        OptionsImpl* impl_;
    };

    // The null handle.
    RpcCall();
    ~RpcCall() override;

    // The identity of the server that answered, and whether it was authenticated.
    const char* GetServerID() const;
    bool Authenticated() const;
    // The connection closes after this exchange.
    void SetConnectionClose() const;
    // Posts the envelope encoded in `charset` (null: "UTF-8"), with Content-Type "text/xml;
    // charset=" + charset and, unless the caller set one, SOAPAction "<target URI>#<method>",
    // and reads the answer (status 200 or 500, "text/xml"), binding its `argc` result
    // arguments. A fault in the answer is thrown as SoapFaultException; 401 and 403 as
    // AuthorizationException; another status, a missing or other media type as RpcException.
    // A call carries one exchange: a second Invoke is refused (IllegalStateError_t), and so
    // is a call without method element and SOAPAction, before anything is sent. A charset
    // the platform does not know throws UnsupportedEncodingException_t before anything is sent.
    RpcResponse Invoke(int argc, const KaNuvSoap::SOAPArg** argv, const char* charset);

protected:
    // Takes one reference on `implementation` (null gives the null handle).
    explicit RpcCall(RpcCallImpl* implementation);
    RpcCallImpl* Impl(const char* member, const char* exceptionName = "IllegalStateError_t") const;
};

}  // namespace KaNuvRpc
