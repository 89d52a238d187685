// The one road of the string handlers (RpcCharHandler, RpcUCharHandler and the function
// wrappers): read the call, hand the text of each child of the method element to the typed
// Process, and answer with its integer as "result". A child that is no simple value refuses the
// call with a "Client" fault naming it.
#pragma once
#include <memory>
#include <new>
#include <vector>
#include "KaNuvCore/Messages.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvRpc/RpcScalarArgument.h"
#include "KaNuvRpc/RpcServerCall.h"
#include "KaNuvSoap/SOAPArgInt.h"
#include "KaNuvSoap/SOAPElement.h"
#include "KaNuvSoap/SOAPFaultCode.h"
#include "KaNuvSoap/SOAPFaultDetail.h"
#include "KaNuvSoap/SoapFaultException.h"
#include "KaNuvSoap/SoapInvalidDocumentExecption.h"
#include "KaPaxArray/UTF16CharArray_t.h"

namespace KaNuvRpc {

// `Kept` holds one converted text (made by `convert` from the child element) and gives its
// `Char` pointer through `Pointer`. Exceptions of class `Caught` between the
// reading and the answer are thrown on as a copy of `Caught` itself.
template <class Caught, class Char, class Kept, class Convert, class Pointer, class Typed>
void ProcessStrings(RpcServerCall& call, const char* traceName, Convert convert, Pointer pointer, Typed typed) {
    NUV_TRACE(GetRpcServerTracer, 1, traceName);
    call.ReadRequest(0, nullptr);
    const KaNuvSoap::SOAPElement* method = call.GetSOAPMethod();
    // Read before, by a handler that went on after its own failed read.
    if (method == nullptr)
        NUV_THROW(KaNuvSoap::SoapInvalidDocumentExecption, RpcServer,
                  KaNuvCore::Messages::Error(KaNuvCore::Messages::RpcRequestNoMethod));
    const KaPaxArray::UTF16CharArray_t name(method->GetName(), KaPaxArray::UTF16CharArray_t::Strlen(method->GetName()));
    std::unique_ptr<const Char*[]> array;
    try {
        const int count = method->GetChildElementCount();
        std::vector<Kept> texts(static_cast<size_t>(count));
        array.reset(new (std::nothrow) const Char*[count > 0 ? count : 1]);
        if (!array) {
            NUV_TRACE(GetRpcServerTracer, 1, traceName << " The RPC server ran out of memory.");
            KaNuvSoap::SoapFaultException fault(
                KaNuvSoap::SOAPFaultCode("Server", "The RPC server encountered an out of memory error."), call.GetURI(),
                KaNuvSoap::SOAPFaultDetail("KaPaxMsg::RuntimeException_t", "RPC Server memory allocation error."));
            call.CreateFaultResponse(fault, "UTF-8");
            return;
        }
        for (int i = 0; i < count; ++i) {
            CheckScalarArgument(*method->GetChildElement(i), i + 1, method);
            texts[static_cast<size_t>(i)] = convert(*method->GetChildElement(i));
            array[static_cast<size_t>(i)] = pointer(texts[static_cast<size_t>(i)]);
        }
        int result = 0;
        KaNuvSoap::SOAPArgInt resultArg(KaPaxArray::UTF16CharArray_t("result").GetData(), &result);
        result = typed(call.GetOriginatorID(), call.Authenticated(), count, array.get());
        RpcServerResponse response = call.CreateResponse();
        const KaNuvSoap::SOAPArg* results[1] = {&resultArg};
        response.SetArgs(1, results);
        response.SendResponse("UTF-8");
    } catch (const Caught& e) {
        array.reset();
        NUV_TRACE(GetRpcServerTracer, 1, traceName << " method " << name << ": " << e);
        throw Caught(e);
    }
}

}  // namespace KaNuvRpc
