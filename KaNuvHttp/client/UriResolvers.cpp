/*
 * Runs a URI through the application's callbacks and then through functions of plug-in libraries,
 * all under one mutex, and parses the setting that names those plug-ins. Add takes a callback as
 * it is, but takes a plug-in only after CheckPlugin has loaded its library and found its method.
 * Resolve then loads each plug-in's library again through RunPlugin at every call.
 */
#include "KaNuvHttp/client/UriResolvers.h"
#include "KaNuvCore/Messages.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/common/ServerLog.h"
#include "KaPaxLib/Library_t.h"
#include "KaPaxThread/MutexLock_t.h"

namespace KaNuvHttp {

namespace {

using KaNuvCore::Messages;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

size_t SkipBlanks(std::string_view text, size_t at) {
    while (at < text.size() && IsBlank(text[at])) ++at;
    return at;
}

}  // namespace

void UriResolvers::Resolve(KaPaxNet::URI_t& uri) {
    NUV_TRACE(GetHttpClientTracer, 17, "Trying to resolve: " << uri);
    KaPaxThread::MutexLock_t guard(mutex_);
    ResolverRetValue result = NotResolved;
    // The loop stops at the first callback whose answer is not NotResolved, so the later callbacks
    // never see the URI.
    for (size_t i = 0; i < callbacks_.size() && result == NotResolved; ++i) {
        NUV_TRACE(GetHttpClientTracer, 17, "Using callback: " << reinterpret_cast<void*>(callbacks_[i]));
        try {
            result = callbacks_[i](uri);
        } catch (...) {
            // A failing resolver is one that did not resolve: the next one gets its turn.
            result = NotResolved;
        }
    }
    // Reset so that the plug-ins run whether or not a callback resolved the URI; they see the URI
    // as the callbacks left it.
    result = NotResolved;
    for (size_t i = 0; i < plugins_.size() && result == NotResolved; ++i) result = RunPlugin(plugins_[i], uri);
    NUV_TRACE(GetHttpClientTracer, 17, "New URI: " << uri);
}

void UriResolvers::Add(UriResolverFunction callback) {
    KaPaxThread::MutexLock_t guard(mutex_);
    callbacks_.push_back(callback);
}

ResolverRetValue UriResolvers::RunPlugin(const Named& plugin, KaPaxNet::URI_t& uri) {
    try {
        NUV_TRACE(GetHttpClientTracer, 17, "Trying to load library: " << plugin.library.c_str());
        // The library object lives only for this call, so the library is opened afresh at each
        // resolution.
        const KaPaxLib::Library_t library{KaPaxStr::String_t(plugin.library)};
        if (!library.IsLoaded()) {
            // It was there when it was added: the operator must learn that it went, at every
            // resolution that misses it.
            const KaPaxMsg::Message_t message = Messages::Error(Messages::ResolverLibraryNotLoaded)
                                                << KaPaxStr::String_t(plugin.library);
            NUV_TRACE(GetHttpClientTracer, 1, "HttpClientImpl::ResolveURI() " << message << " " << library.GetError());
            ServerLog::Write(message);
            return NotResolved;
        }
        const KaPaxLib::Function_t function = library.GetFunction(KaPaxStr::String_t(plugin.method));
        // A method that is not found is passed over silently, while a library that cannot be
        // loaded is logged.
        if (function.IsNull()) return NotResolved;
        NUV_TRACE(GetHttpClientTracer, 17, "Executing method: " << plugin.method.c_str());
        return function.As<UriResolverFunction>()(uri);
    } catch (...) {
        // A failing plug-in is one that did not resolve: the next one gets its turn.
        return NotResolved;
    }
}

UriResolvers::Check UriResolvers::CheckPlugin(const std::string& method, const std::string& library) {
    NUV_TRACE(GetHttpClientTracer, 17, "Trying to load library: " << library.c_str());
    const KaPaxLib::Library_t loaded{KaPaxStr::String_t(library)};
    if (!loaded.IsLoaded()) {
        NUV_TRACE(GetHttpClientTracer, 17, loaded.GetError());
        return Check::NoLibrary;
    }
    // Add keeps only the two names, never this loaded library.
    return loaded.GetFunction(KaPaxStr::String_t(method)).IsNull() ? Check::NoMethod : Check::Usable;
}

UriResolvers::Check UriResolvers::Add(const std::string& method, const std::string& library) {
    const Check check = CheckPlugin(method, library);
    if (check != Check::Usable) return check;
    KaPaxThread::MutexLock_t guard(mutex_);
    plugins_.push_back(Named{method, library});
    return check;
}

std::vector<UriResolvers::Named> UriResolvers::ParseSetting(std::string_view value) {
    std::vector<Named> named;
    std::string method;
    bool separated = false;
    // Blanks are skipped only at the start of each piece, so trailing blanks stay in the names.
    // Tracing "m@a,b": the '@' at 1 sets method "m", the ',' at 3 adds {m, a}, and the rest "b" is
    // added after the loop as {m, b}.
    size_t at = SkipBlanks(value, 0);
    for (size_t sep; (sep = value.find_first_of("@,;", at)) != std::string_view::npos;
         at = SkipBlanks(value, sep + 1)) {
        separated = true;
        const std::string text(value.substr(at, sep - at));
        if (value[sep] == '@')
            method = text;
        else
            named.push_back(Named{method, text});
    }
    // Only a value with a separator adds its last piece: "lib" alone gives no pair, and "a," gives
    // {"", a} and {"", ""}.
    if (separated) named.push_back(Named{method, std::string(value.substr(at))});
    return named;
}

int UriResolvers::GetCallbackCount() const {
    KaPaxThread::MutexLock_t guard(mutex_);
    return static_cast<int>(callbacks_.size());
}

int UriResolvers::GetPluginCount() const {
    KaPaxThread::MutexLock_t guard(mutex_);
    return static_cast<int>(plugins_.size());
}

}  // namespace KaNuvHttp
