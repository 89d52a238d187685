/*
 * Implements the RPC server's fallback handler, which answers a call whose SOAPAction has no
 * registered handler with an empty HTTP 404. It also implements two handlers that forward a call's
 * arguments to a plain function pointer, one for char and one for UTF-16 arguments. Both wrappers
 * refuse a null function when constructed, so Process calls it without a check.
 */
#include "KaNuvRpc/RpcDefaultHandlers.h"
#include "KaNuvCore/Messages.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/HttpOutputResponse.h"
#include "KaNuvHttp/HttpStatus.h"

namespace KaNuvRpc {
namespace RpcServerImpl_LNS {

using KaNuvCore::Messages;

void RpcDefaultHandler::Process(RpcHttpServerCall& call) {
    NUV_METHOD_TRACE(GetRpcProcTracer, "RpcServer::Process(): default handler.");
    NUV_TRACE(GetRpcServerTracer, 1,
              "RpcDefaultHandler: Cannot find handler for SOAPAction: " << call.GetSOAPAction()
                                                                        << "HttpStatus 'NotFound' is returned.");
    KaNuvHttp::HttpOutputResponse response =
        call.CreateHttpResponse(KaNuvHttp::HttpStatus(KaNuvHttp::HttpStatusTable::NotFound));
    // A zero body length is announced before closing, so the reply carries no body.
    response.SetBodyLength(0);
    response.Close();
}

RpcDefaultCharHandler::RpcDefaultCharHandler(Function function) : function_(function) {
    if (function_ == nullptr)
        NUV_THROW(KaPaxMsg::IllegalArgumentError_t, RpcServer, Messages::Error(Messages::RpcCharFunctionNull));
}

// The function's result is returned as it is.
int RpcDefaultCharHandler::Process(const char* originatorID, bool authenticated, int argc, const char** argv) {
    return function_(originatorID, authenticated, argc, argv);
}

RpcDefaultUCharHandler::RpcDefaultUCharHandler(Function function) : function_(function) {
    if (function_ == nullptr)
        NUV_THROW(KaPaxMsg::IllegalArgumentError_t, RpcServer, Messages::Error(Messages::RpcUCharFunctionNull));
}

int RpcDefaultUCharHandler::Process(const char* originatorID, bool authenticated, int argc,
                                    const unsigned short** argv) {
    return function_(originatorID, authenticated, argc, argv);
}

}  // namespace RpcServerImpl_LNS
}  // namespace KaNuvRpc
