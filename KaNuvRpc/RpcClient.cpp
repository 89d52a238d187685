// The RPC client: calls by URL or by service name through the broker, and whole calls with
// text arguments and an integer result.
#include "KaNuvRpc/RpcClient.h"
#include <strings.h>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <vector>
#include "KaNuvCb/KaNuvCb.h"
#include "KaNuvCore/Messages.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/HttpMethod.h"
#include "KaNuvHttp/HttpOutputRequest.h"
#include "KaNuvHttp/ServiceUnknownException.h"
#include "KaNuvMsg/MessengerImpl.h"
#include "KaNuvRpc/RpcCallImpl.h"
#include "KaNuvRpc/RpcClientImpl.h"
#include "KaNuvSoap/SOAPArgInt.h"
#include "KaNuvSoap/SOAPArgString.h"
#include "KaNuvSoap/SOAPArgUnicodeString.h"
#include "KaPaxArray/UTF16CharArray_t.h"

namespace KaNuvRpc {

namespace {

using KaNuvCore::Messages;

// Every request this client creates is a POST.
const KaNuvHttp::HttpMethod Post() { return KaNuvHttp::HttpMethod(KaNuvHttp::HttpMethodTable::POST); }

// The string argument of one text, typed as an XML Schema string.
std::unique_ptr<KaNuvSoap::SOAPArg> StringArg(const unsigned short* name, const char* value) {
    return std::make_unique<KaNuvSoap::SOAPArgString>(name, value);
}

// This overload is chosen by Call when argv holds UTF-16 strings.
std::unique_ptr<KaNuvSoap::SOAPArg> StringArg(const unsigned short* name, const unsigned short* value) {
    return std::make_unique<KaNuvSoap::SOAPArgUnicodeString>(name, value);
}

}  // namespace

RpcClientImpl::RpcClientImpl(const KaNuvMsg::Messenger& messenger) : messenger_(messenger) {
    NUV_METHOD_TRACE(GetRpcProcTracer, "RpcClient constructor");
}

RpcClientImpl::~RpcClientImpl() { NUV_METHOD_TRACE(GetRpcProcTracer, "RpcClient destructor"); }

std::string RpcClientImpl::LocatedUrl(const KaPaxArray::CharArray_t& protocol, const KaPaxArray::CharArray_t& address,
                                      int port, const char* service) {
    std::string host = address.ToStdString();
    // A host text given as a URL prefix ("https://node1:5555") stands for the address when the
    // broker names none: only its host part names the server's host.
    const bool schemed = strncasecmp(host.c_str(), "http://", 7) == 0 || strncasecmp(host.c_str(), "https://", 8) == 0;
    if (schemed) {
        host.erase(0, host.find("://") + 3);
        host.erase(std::min(host.find_first_of("/?#"), host.size()));
        if (!host.empty() && host.front() == '[') {
            host.erase(std::min(host.find(']') + 1, host.size()));
        } else if (host.find(':') == host.rfind(':') && host.find(':') != std::string::npos) {
            host.erase(host.find(':'));
        }
    }
    // A colon still present outside brackets belongs to an IPv6 address, such as "fe80::1", which
    // becomes "[fe80::1]". The brackets keep the port that follows from being read as part of it.
    // An empty host has no colon, so front() is not reached.
    if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
    char portText[16];
    std::snprintf(portText, sizeof portText, "%d", port);
    return protocol.ToStdString() + "://" + host + ":" + portText + "/" + (service ? service : "") + "/nuvrpcserver";
}

// The broker locates the server that serves the service. A null service becomes an empty name.
RpcCall RpcClientImpl::CreateCall(const char* host, const char* service) const {
    NUV_METHOD_TRACE(GetRpcProcTracer, "RpcClient::CreateCall()");
    const std::string name = service ? service : "";
    KaPaxArray::CharArray_t protocol, address;
    int port = -1;
    // The path asked of the broker matches the one LocatedUrl appends to the URL.
    KaNuvCb::LocateServer(host, KaPaxArray::CharArray_t("/" + name + "/nuvrpcserver"), protocol, address, port);
    // A port still at -1 means the broker located no server, and the service name is reported.
    if (port == -1)
        NUV_THROW(KaNuvHttp::ServiceUnknownException, RpcClient,
                  Messages::Error(Messages::RpcClientUnknownService) << name.c_str());
    const KaPaxNet::URI_t uri(LocatedUrl(protocol, address, port, name.c_str()).c_str());
    return RpcCallImpl::New(messenger_->GetHttpClient().CreateRequest(Post(), uri));
}

// Only the target ID comes from options; the other two request options are fixed here.
RpcCall RpcClientImpl::CreateCall(const KaPaxNet::URI_t& uri, const RpcCall::Options& options) const {
    NUV_METHOD_TRACE(GetRpcProcTracer, "RpcClient::CreateCall()");
    const KaNuvHttp::HttpOutputRequest::Options requestOptions(true, false,
                                                               RpcCall::OptionsImpl::GetImpl(options)->GetTargetID());
    return RpcCallImpl::New(messenger_->GetHttpClient().CreateRequest(Post(), uri, requestOptions));
}

// Sends one call with argc text arguments named p0, p1 and so on, each typed as a string. The
// charset is always UTF-8. It returns the integer read back into the result argument.
template <class Char>
int RpcClientImpl::Call(const char* method, const KaPaxNet::URI_t& uri, const RpcCall::Options& options, int argc,
                        const Char** argv) const {
    NUV_METHOD_TRACE(GetRpcProcTracer, "RpcClient::Call()");
    // A negative count or a null argv is treated as no arguments.
    if (argc <= 0 || argv == nullptr) argc = 0;
    std::vector<std::unique_ptr<KaNuvSoap::SOAPArg>> args;
    std::vector<const KaNuvSoap::SOAPArg*> pointers;
    // Reserving up front lets an allocation failure be reported through ThrowNoMemory. The
    // push_backs within argc then need no reallocation.
    try {
        args.reserve(static_cast<size_t>(argc));
        pointers.reserve(static_cast<size_t>(argc));
    } catch (const std::bad_alloc&) {
        KaNuvCore::Object::ThrowNoMemory(KaNuvCore::ExceptionTracer::RpcClient, "RpcClientImpl::Call()", __FILE__,
                                         __LINE__);
    }
    for (int i = 0; i < argc; ++i) {
        char name[16];
        // The 16 bytes fit "p" and any int in decimal.
        std::snprintf(name, sizeof name, "p%d", i);
        args.push_back(StringArg(KaPaxArray::UTF16CharArray_t(name).GetData(), argv[i]));
        args.back()->SetTypeAttribute();
        pointers.push_back(args.back().get());
    }
    // The call holds only pointers to args. They live in this frame until Invoke returns.
    RpcCall call = CreateCall(uri, options);
    call.SetMethod(method);
    call.SetArgs(argc, pointers.data());
    int value = 0;
    // result was given &value, so what it reads lands in value, which starts at 0.
    KaNuvSoap::SOAPArgInt result(KaPaxArray::UTF16CharArray_t("result").GetData(), &value);
    result.SetTypeAttribute();
    const KaNuvSoap::SOAPArg* results[1] = {&result};
    call.Invoke(1, results, "UTF-8");
    return value;
}

RpcClient::RpcClient(const KaPaxConfig::Configuration_t& config) {
    // The messenger this client creates is send-only.
    const KaNuvMsg::Messenger messenger(config, KaNuvMsg::Messenger::Options().SendOnly(true));
    CreateImpl<RpcClientImpl>(KaNuvCore::ExceptionTracer::RpcClient, "RpcClient::RpcClient()", __FILE__, __LINE__,
                              messenger);
}

// The second argument is ignored.
RpcClient::RpcClient(const KaPaxConfig::Configuration_t& config, const char*) : RpcClient(config) {}

// The configuration is ignored here; a null messenger is refused.
RpcClient::RpcClient(const KaPaxConfig::Configuration_t&, const KaNuvMsg::Messenger& messenger) {
    if (messenger.IsNull())
        NUV_THROW(KaPaxMsg::IllegalArgumentError_t, RpcClient, Messages::Error(Messages::RpcClientNoMessenger));
    CreateImpl<RpcClientImpl>(KaNuvCore::ExceptionTracer::RpcClient, "RpcClient::RpcClient()", __FILE__, __LINE__,
                              messenger);
}

RpcClient::~RpcClient() = default;

RpcClientImpl* RpcClient::Impl(const char* member) const {
    return CheckedImpl<RpcClientImpl>(KaNuvCore::ExceptionTracer::RpcClient, member, __FILE__, __LINE__);
}

KaNuvMsg::Messenger RpcClient::GetMessenger() const { return Impl("RpcClient::GetMessenger()")->GetMessenger(); }

RpcCall RpcClient::CreateCall(const char* host, const char* service) const {
    return Impl("RpcClient::Call()")->CreateCall(host, service);
}

// Sets the method on the located call, so the caller can invoke it straight away.
RpcCall RpcClient::CreateCall(const char* host, const char* service, const char* method) const {
    RpcCall call = Impl("RpcClient::Call()")->CreateCall(host, service);
    call.SetMethod(method);
    return call;
}

RpcCall RpcClient::CreateCall(const KaPaxNet::URI_t& uri, const RpcCall::Options& options) const {
    return Impl("RpcClient::Call()")->CreateCall(uri, options);
}

// Default Options carry an empty target ID.
RpcCall RpcClient::CreateCall(const KaPaxNet::URI_t& uri) const {
    return Impl("RpcClient::Call()")->CreateCall(uri, RpcCall::Options());
}

RpcCall RpcClient::CreateCall(const char* method, const KaPaxNet::URI_t& uri, const RpcCall::Options& options) const {
    RpcCall call = Impl("RpcClient::Call()")->CreateCall(uri, options);
    call.SetMethod(method);
    return call;
}

int RpcClient::Call(const char* method, const KaPaxNet::URI_t& uri, const RpcCall::Options& options, int argc,
                    const char** argv) const {
    return Impl("RpcClient::Call()")->Call(method, uri, options, argc, argv);
}

// With UTF-16 text, Char is unsigned short, so each argument becomes a SOAPArgUnicodeString.
int RpcClient::Call(const char* method, const KaPaxNet::URI_t& uri, const RpcCall::Options& options, int argc,
                    const unsigned short** argv) const {
    return Impl("RpcClient::Call()")->Call(method, uri, options, argc, argv);
}

int RpcClient::Call(const char* method, const KaPaxNet::URI_t& uri, int argc, const char** argv) const {
    return Impl("RpcClient::Call()")->Call(method, uri, RpcCall::Options(), argc, argv);
}

int RpcClient::Call(const char* method, const KaPaxNet::URI_t& uri, int argc, const unsigned short** argv) const {
    return Impl("RpcClient::Call()")->Call(method, uri, RpcCall::Options(), argc, argv);
}

}  // namespace KaNuvRpc
