#include "KaNuvRpc/RpcUCharHandler.h"
#include "KaNuvHttp/message/MemoryBody.h"
#include "KaNuvRpc/RpcServerCallImpl.h"
#include "KaNuvRpc/RpcStringHandler.h"
#include "KaNuvSoap/SOAPElementImpl.h"
#include "KaPaxMsg/Exception_t.h"

namespace KaNuvRpc {

RpcUCharHandler::RpcUCharHandler() = default;

RpcUCharHandler::~RpcUCharHandler() = default;

void RpcUCharHandler::Process(RpcServerCall& call) {
    // The widened texts live until the handler has answered; a text kept as UTF-8 takes up to
    // twice its bytes as UTF-16, and as much again while it is widened: all count with the tree,
    // before they are made.
    KaNuvHttp::MemoryBody copies;
    size_t copiedBytes = 0;
    auto* impl = static_cast<RpcServerCallImpl*>(call.operator->());
    ProcessStrings<KaPaxMsg::Exception_t, unsigned short, KaPaxArray::UTF16CharArray_t>(
        call, "RpcServerImpl::ProcessUChar()",
        [&](const KaNuvSoap::SOAPElement& element) {
            copiedBytes += 4 * KaNuvSoap::SOAPElementImpl::Of(&element).CharactersBytes();
            if (impl != nullptr) impl->ChargeCopies(copies, copiedBytes);
            return element.GetCharacters();
        },
        [](const KaPaxArray::UTF16CharArray_t& text) { return text.GetData(); },
        [this](const char* originatorID, bool authenticated, int argc, const unsigned short** argv) {
            return Process(originatorID, authenticated, argc, argv);
        });
}

}  // namespace KaNuvRpc
