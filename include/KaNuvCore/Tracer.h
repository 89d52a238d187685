// The library's trace objects, one per component; method-entry objects
// (kind 3) trace entry and exit of member functions.
#pragma once
#include "KaPaxTrc/TraceObj_t.h"
#include "KaPaxTrc/TraceWrapper_t.h"

namespace KaNuvCore {

// Tracer has only static members. Each getter returns a reference to one of the static wrapper
// records declared below, so every caller and thread of a component traces through the same
// object. A getter's name is what a call site passes as the `tracer` argument of
// NUVTrace::doNUVTrace.
class Tracer {
public:
    // Inline over static records: after the first use a getter is one acquire load.
    static KaPaxTrc::TraceObj_t& GetNuvTracer() { return nuv_; }
    static KaPaxTrc::TraceObj_t& GetExTracer() { return ex_; }
    static KaPaxTrc::TraceObj_t& GetHttpProcTracer() { return httpProc_; }
    static KaPaxTrc::TraceObj_t& GetHttpTracer() { return http_; }
    static KaPaxTrc::TraceObj_t& GetHttpClientTracer() { return httpClient_; }
    static KaPaxTrc::TraceObj_t& GetHttpDispTracer() { return httpDisp_; }
    static KaPaxTrc::TraceObj_t& GetHttpServerTracer() { return httpServer_; }
    static KaPaxTrc::TraceObj_t& GetHttpOutputTracer() { return httpOutput_; }
    // Broker-client method traces appear under "nuv.http".
    static KaPaxTrc::TraceObj_t& GetCbProcTracer() { return cbProc_; }
    // Most components have a pair of getters: a "Proc" one and a plain one. The broker client's
    // pair is here. HTTP, FX, RPC and Snf add further objects of their own.
    static KaPaxTrc::TraceObj_t& GetCbTracer() { return cb_; }
    static KaPaxTrc::TraceObj_t& GetFxProcTracer() { return fxProc_; }
    static KaPaxTrc::TraceObj_t& GetFxTracer() { return fx_; }
    static KaPaxTrc::TraceObj_t& GetFxClientTracer() { return fxClient_; }
    static KaPaxTrc::TraceObj_t& GetFxServerTracer() { return fxServer_; }
    static KaPaxTrc::TraceObj_t& GetRpcProcTracer() { return rpcProc_; }
    static KaPaxTrc::TraceObj_t& GetRpcTracer() { return rpc_; }
    static KaPaxTrc::TraceObj_t& GetRpcClientTracer() { return rpcClient_; }
    static KaPaxTrc::TraceObj_t& GetRpcServerTracer() { return rpcServer_; }
    static KaPaxTrc::TraceObj_t& GetSOAPProcTracer() { return soapProc_; }
    static KaPaxTrc::TraceObj_t& GetSOAPTracer() { return soap_; }
    static KaPaxTrc::TraceObj_t& GetSnfProcTracer() { return snfProc_; }
    static KaPaxTrc::TraceObj_t& GetSnfTracer() { return snf_; }
    static KaPaxTrc::TraceObj_t& GetSnfBufTracer() { return snfBuf_; }
    static KaPaxTrc::TraceObj_t& GetSnfDelModTracer() { return snfDelMod_; }
    static KaPaxTrc::TraceObj_t& GetMsgProcTracer() { return msgProc_; }
    // Msg, Rc and Rcp each have only their pair of getters.
    static KaPaxTrc::TraceObj_t& GetMsgTracer() { return msg_; }
    static KaPaxTrc::TraceObj_t& GetRcProcTracer() { return rcProc_; }
    static KaPaxTrc::TraceObj_t& GetRcTracer() { return rc_; }
    static KaPaxTrc::TraceObj_t& GetRcpProcTracer() { return rcpProc_; }
    static KaPaxTrc::TraceObj_t& GetRcpTracer() { return rcp_; }

private:
    // There are thirty records here, one for each getter above, in the same order. Adding a
    // component takes both a getter and a record. The getter's return turns the wrapper record
    // into the TraceObj_t reference its callers trace on.
    static KaPaxTrc::TraceWrapper_t nuv_, ex_, httpProc_, http_, httpClient_, httpDisp_, httpServer_, httpOutput_,
        cbProc_, cb_, fxProc_, fx_, fxClient_, fxServer_, rpcProc_, rpc_, rpcClient_, rpcServer_, soapProc_, soap_,
        snfProc_, snf_, snfBuf_, snfDelMod_, msgProc_, msg_, rcProc_, rc_, rcpProc_, rcp_;
};

}  // namespace KaNuvCore
