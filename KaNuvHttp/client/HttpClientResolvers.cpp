// The client engine's resolver members: registration with its checks and the RESOLVER
// setting. The chain itself is UriResolvers.
#include "KaNuvCore/Messages.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/client/HttpClientImpl.h"
#include "KaNuvHttp/common/HttpExtensionConfig.h"
#include "KaNuvHttp/common/ServerLog.h"
#include "KaPaxConfig/ConfigNamespace_t.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxRuntime/App_t.h"

namespace KaNuvHttp {

namespace {

using KaNuvCore::Messages;

// The first RESOLVER value of the given configuration, the extension namespace and
// "nuv.http", in the configuration's resource group.
std::string ResolverSetting(const KaPaxConfig::Configuration_t& configuration) {
    // The configuration's own RESOLVER wins when it is non-empty.
    std::string value = configuration.GetAttrValue("RESOLVER").Std();
    if (!value.empty()) return value;
    // HARG_ID picks the resource group, falling back to the application's when it is empty.
    KaPaxStr::String_t group = configuration.GetAttrValue("HARG_ID");
    if (group.IsEmpty()) group = KaPaxRuntime::App_t::GetKAResourceGroup();
    value = HttpExtensionConfig::Open(group).GetAttrValue("RESOLVER").Std();
    if (!value.empty()) return value;
    // The "nuv.http" value is the last fallback and may itself be empty.
    return KaPaxConfig::ConfigNamespace_t(KaPaxStr::String_t("nuv.http"), group).Open().GetAttrValue("RESOLVER").Std();
}

}  // namespace

// Function resolvers are added without any check.
void HttpClientImpl::AddResolver(UriResolverFunction resolver) { resolvers_.Add(resolver); }

// The strict overload throws IllegalArgumentError_t when the library or its method cannot be
// found.
void HttpClientImpl::AddResolver(const KaPaxStr::String_t& method, const KaPaxStr::String_t& library) {
    switch (resolvers_.Add(method.Std(), library.Std())) {
        case UriResolvers::Check::Usable: return;
        case UriResolvers::Check::NoLibrary:
            NUV_THROW(KaPaxMsg::IllegalArgumentError_t, HttpClient,
                      Messages::Error(Messages::ResolverLibraryMissing) << library);
        case UriResolvers::Check::NoMethod:
            NUV_THROW(KaPaxMsg::IllegalArgumentError_t, HttpClient,
                      Messages::Error(Messages::ResolverMethodMissing) << method << library);
    }
}

void HttpClientImpl::AddResolver(const KaPaxArray::CharArray_t& method, const KaPaxArray::CharArray_t& library) {
    // An empty method or library is skipped silently.
    if (method.IsEmpty() || library.IsEmpty()) return;
    // Unlike the String_t overload, a failed check here never throws.
    const UriResolvers::Check check = resolvers_.Add(method.ToStdString(), library.ToStdString());
    if (check == UriResolvers::Check::Usable) {
        NUV_TRACE(
            GetHttpClientTracer, 17,
            "HttpClientImpl::AddResolver(): Adding library for resolving host names: " << method << "@" << library);
        return;
    }
    // A setting naming what is not there must not keep the client from starting.
    KaPaxMsg::Message_t warning = check == UriResolvers::Check::NoLibrary
                                      ? Messages::Warn(Messages::ResolverLibraryMissing) << library
                                      : Messages::Warn(Messages::ResolverMethodMissing) << method << library;
    // The warning is traced at level 1 and also written to the server log.
    NUV_TRACE(GetHttpClientTracer, 1, "HttpClientImpl::AddResolver(" << method << ", " << library << ") " << warning);
    ServerLog::Write(warning);
}

void HttpClientImpl::LoadResolvers(const KaPaxConfig::Configuration_t& configuration) {
    // Each pair parsed from the setting goes through the lenient overload, so one bad entry only
    // warns and the rest are still added.
    const std::string setting = ResolverSetting(configuration);
    for (const UriResolvers::Named& named : UriResolvers::ParseSetting(setting))
        AddResolver(KaPaxArray::CharArray_t(named.method), KaPaxArray::CharArray_t(named.library));
}

int HttpClientImpl::CheckResolver(const char* method, const char* library) {
    // A null argument is treated as an empty string, and the check's result is returned as its
    // integer value.
    return static_cast<int>(UriResolvers::CheckPlugin(method ? method : "", library ? library : ""));
}

}  // namespace KaNuvHttp
