// The resolver chain of one client engine: the application's callbacks and the functions of
// plug-in libraries, run in that order on every target URI under one mutex. A plug-in's
// library is loaded once, when the plug-in is added, and stays loaded as long as the chain:
// no request ever loads a library.
#pragma once
#include <string>
#include <string_view>
#include <vector>
#include "KaNuvHttp/UriResolver.h"
#include "KaPaxLib/Function_t.h"
#include "KaPaxNet/URI_t.h"
#include "KaPaxThread/Mutex_t.h"

namespace KaNuvHttp {

class UriResolvers {
public:
    // Whether a plug-in can be used; the numbers are those of HttpClientImpl::CheckResolver.
    enum class Check : int { Usable = 0, NoLibrary = 1, NoMethod = 2 };

    // One {method, library} pair of a RESOLVER setting, as written (either may be empty).
    struct Named {
        std::string method;
        std::string library;
        bool operator==(const Named&) const = default;
    };

    UriResolvers() = default;
    UriResolvers(const UriResolvers&) = delete;
    UriResolvers& operator=(const UriResolvers&) = delete;

    // Runs the callbacks in order until one answers other than NotResolved, then the
    // plug-ins the same way, whatever the callbacks answered. A resolver that throws counts
    // as NotResolved. Never throws.
    void Resolve(KaPaxNet::URI_t& uri);
    void Add(UriResolverFunction callback);
    // Loads `library` and looks `method` up; adds the plug-in only when that gives Usable.
    Check Add(const std::string& method, const std::string& library);

    // Loads the library and looks the method up, keeping neither.
    static Check CheckPlugin(const std::string& method, const std::string& library);
    // The pairs a RESOLVER value names, in order: "method@library", pairs joined by "," or
    // ";", and a method carried over to the next library ("m@a,b" names m in a and in b).
    // Blanks at the start and after each separator are skipped; a value without any
    // separator names nothing.
    static std::vector<Named> ParseSetting(std::string_view value);

    int GetCallbackCount() const;
    int GetPluginCount() const;

private:
    struct Plugin {
        std::string method;
        std::string library;
        // Keeps its library loaded.
        KaPaxLib::Function_t function;
    };
    static Check Load(const std::string& method, const std::string& library, KaPaxLib::Function_t& function);

    // Held for the whole of Resolve, so resolvers run one at a time per engine.
    KaPaxThread::Mutex_t mutex_;
    std::vector<UriResolverFunction> callbacks_;
    std::vector<Plugin> plugins_;
};

}  // namespace KaNuvHttp
