#include "KaNuvRpc/RpcCharHandler.h"
#include <string>
#include <typeinfo>
#include "KaNuvRpc/RpcStringHandler.h"
#include "KaNuvSoap/SOAPElementImpl.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxStr/String_t.h"

namespace KaNuvRpc {

namespace {

// The text of one argument: a plain element's own when it keeps it as UTF-8 (valid while the
// call lives, which outlasts Process), else a copy converted from its UTF-16. A document's text
// is so handed on without a copy, in the memory its tree was counted for.
struct Text {
    const char* inPlace = nullptr;
    std::string converted;
};

}  // namespace

RpcCharHandler::RpcCharHandler() = default;

RpcCharHandler::~RpcCharHandler() = default;

void RpcCharHandler::Process(RpcServerCall& call) {
    ProcessStrings<KaPaxMsg::RuntimeException_t, char, Text>(
        call, "RpcCharHandler::Process()",
        [](const KaNuvSoap::SOAPElement& element) {
            Text text;
            // A subclass's GetCharacters may give another text than the one it keeps.
            if (typeid(element) == typeid(KaNuvSoap::SOAPElement))
                text.inPlace = KaNuvSoap::SOAPElementImpl::Of(&element).Utf8InPlace();
            if (text.inPlace == nullptr) text.converted = KaPaxStr::String_t(element.GetCharacters()).Std();
            return text;
        },
        [](const Text& text) { return text.inPlace != nullptr ? text.inPlace : text.converted.c_str(); },
        [this](const char* originatorID, bool authenticated, int argc, const char** argv) {
            return Process(originatorID, authenticated, argc, argv);
        });
}

}  // namespace KaNuvRpc
