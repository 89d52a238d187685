// The implementation of an RpcCall (the envelope and the request that carries it) and of
// its options.
#pragma once
#include "KaNuvHttp/HttpOutputRequest.h"
#include "KaNuvRpc/RpcCall.h"
#include "KaNuvRpc/RpcResponse.h"
#include "KaNuvSoap/SOAPEnvelopeImpl.h"
#include "KaPaxStr/String_t.h"

namespace KaNuvRpc {

class RpcCall::OptionsImpl {
public:
    OptionsImpl() = default;
    ~OptionsImpl() = default;
    static OptionsImpl* GetImpl(const Options& options) { return options.impl_; }
    void SetTargetID(const KaPaxStr::String_t& targetID) { targetID_ = targetID; }
    KaPaxStr::String_t GetTargetID() { return targetID_; }
    bool TargetIDSet() const { return !targetID_.IsEmpty(); }

private:
    KaPaxStr::String_t targetID_;
};

class RpcCallImpl : public KaNuvSoap::SOAPEnvelopeImpl {
public:
    explicit RpcCallImpl(KaNuvHttp::HttpOutputRequest request);
    // Releases the request without closing it.
    ~RpcCallImpl() override;

    // A call carried by `request`, as its HTTP view.
    static RpcCall New(KaNuvHttp::HttpOutputRequest request);

    const KaNuvHttp::HttpOutputRequest& GetRequest() const { return request_; }
    RpcResponse Invoke(int argc, const KaNuvSoap::SOAPArg** argv, const char* charset);

private:
    // Writes the envelope onto the request: streamed toward a server of this library, else
    // buffered so that its length can be announced.
    void WriteBody(const char* charset);

    KaNuvHttp::HttpOutputRequest request_;
    bool invoked_ = false;
};

}  // namespace KaNuvRpc
