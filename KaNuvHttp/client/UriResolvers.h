// The resolver chain of one client engine: the application's callbacks and the functions of
// plug-in libraries, run in that order on every target URI under one mutex. A plug-in is
// checked when it is added, and looked up again at every resolution: its library is loaded
// for that resolution and released afterwards, so that a library replaced or removed on disk
// is seen at the next resolution (one that cannot be loaded then is logged, message 175).
#pragma once
#include <string>
#include <string_view>
#include <vector>
#include "KaNuvHttp/UriResolver.h"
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
    // as NotResolved, a plug-in whose library cannot be loaded is written to the application
    // log (message 175) and passed over, one whose method is gone is passed over. Never throws.
    void Resolve(KaPaxNet::URI_t& uri);
    void Add(UriResolverFunction callback);
    // Loads `library` and looks `method` up, keeping neither; adds the plug-in only when that
    // gives Usable.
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
    // Loads one plug-in's library for this resolution, runs its method and releases both;
    // NotResolved when it could not run.
    static ResolverRetValue RunPlugin(const Named& plugin, KaPaxNet::URI_t& uri);

    // Held for the whole of Resolve, so resolvers run one at a time per engine.
    KaPaxThread::Mutex_t mutex_;
    std::vector<UriResolverFunction> callbacks_;
    std::vector<Named> plugins_;
};

}  // namespace KaNuvHttp
