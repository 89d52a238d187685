#include "KaNuvRpc/RpcCharHandler.h"
#include <string>
#include "KaNuvRpc/RpcStringHandler.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxStr/String_t.h"

namespace KaNuvRpc {

RpcCharHandler::RpcCharHandler() = default;

RpcCharHandler::~RpcCharHandler() = default;

void RpcCharHandler::Process(RpcServerCall& call) {
    ProcessStrings<KaPaxMsg::RuntimeException_t, char, std::string>(
        call, "RpcCharHandler::Process()",
        [](const KaPaxArray::UTF16CharArray_t& text) { return KaPaxStr::String_t(text).Std(); },
        [](const std::string& text) { return text.c_str(); },
        [this](const char* originatorID, bool authenticated, int argc, const char** argv) {
            return Process(originatorID, authenticated, argc, argv);
        });
}

}  // namespace KaNuvRpc
