/*
 * Refuses an RPC argument that is not a simple value before the server binds it.
 * CheckScalarArgument checks first for an href attribute and then for child elements, and either
 * one sets a reason text. The thrown error names the argument, its position and the method, each
 * narrowed from UTF-16 by Narrow.
 */
#include "KaNuvRpc/RpcScalarArgument.h"
#include <string>
#include "KaNuvCore/Messages.h"
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxArray/UTF16CharArray_t.h"
#include "KaPaxMsg/Exception_t.h"

namespace KaNuvRpc {

namespace {

std::string Narrow(const unsigned short* text) {
    // A null text gives an empty string, so a missing name still fits into the message.
    if (text == nullptr) return std::string();
    return KaPaxArray::CharArray_t(KaPaxArray::UTF16CharArray_t(text, KaPaxArray::UTF16CharArray_t::Strlen(text)))
        .ToStdString();
}

}  // namespace

void CheckScalarArgument(const KaNuvSoap::SOAPElement& argument, int position, const KaNuvSoap::SOAPElement* method) {
    using KaNuvCore::Messages;
    // The UTF-16 attribute name is static, so it is built once for all calls.
    static const KaPaxArray::UTF16CharArray_t Href("href");
    std::string why;
    if (const unsigned short* target = argument.GetAttributeValue(Href.GetData()))
        why = "it refers to another element (href=\"" + Narrow(target) + "\"), which this server does not follow";
    else if (argument.GetChildElementCount() > 0)
        why = "it holds elements of its own (an array or a structure)";
    else
        return;
    // A null method leaves the method part of the message empty.
    NUV_THROW(KaPaxMsg::IllegalArgumentError_t, RpcServer,
              Messages::Error(Messages::RpcArgumentNotScalar)
                  << Narrow(argument.GetName()).c_str() << std::to_string(position).c_str()
                  << (method ? Narrow(method->GetName()).c_str() : "") << why.c_str());
}

}  // namespace KaNuvRpc
