#include "KaNuvRpc/RpcUCharHandler.h"
#include "KaNuvRpc/RpcStringHandler.h"
#include "KaPaxMsg/Exception_t.h"

namespace KaNuvRpc {

RpcUCharHandler::RpcUCharHandler() = default;

RpcUCharHandler::~RpcUCharHandler() = default;

void RpcUCharHandler::Process(RpcServerCall& call) {
    ProcessStrings<KaPaxMsg::Exception_t, unsigned short, KaPaxArray::UTF16CharArray_t>(
        call, "RpcServerImpl::ProcessUChar()",
        [](const KaNuvSoap::SOAPElement& element) { return element.GetCharacters(); },
        [](const KaPaxArray::UTF16CharArray_t& text) { return text.GetData(); },
        [this](const char* originatorID, bool authenticated, int argc, const unsigned short** argv) {
            return Process(originatorID, authenticated, argc, argv);
        });
}

}  // namespace KaNuvRpc
