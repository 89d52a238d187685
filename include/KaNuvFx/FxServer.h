// A file-transfer server: answers downloads from its base directory, stores uploads in its
// upload directory by way of its temporary directory, and tells a client how much of an upload
// it already holds. It is a request handler, registered by the application with its dispatcher
// (operator URIHandler*) or its messenger (operator MsgHandler*), or on a messenger of its own.
// Copies share one server.
#pragma once
#include "KaNuvCore/Object.h"
#include "KaNuvFx/FxHandler.h"
#include "KaNuvFx/FxStatus.h"
#include "KaNuvMsg/Messenger.h"
#include "KaPaxConfig/Configuration_t.h"

namespace KaNuvMsg {
class MsgHandler;
}
namespace KaNuvHttp {
class URIHandler;
}

namespace KaNuvFx {

class FxServerImpl;

class FxServer : public KaNuvCore::Object {
public:
    class OptionsImpl;

    // How a server is built. Setters chain; copies copy the values.
    class Options {
    public:
        Options();
        Options(const Options& other);
        Options& operator=(const Options& other);
        ~Options();

        // Requests that did not come over an authenticated connection get 403 and a close.
        Options& SetRequireAuthentication(bool on);
        // The server creates a messenger of its own and registers itself in it.
        Options& CreateInternalServer(bool on);
        // Null or "" leaves the path unchanged ("/nuvfxserver/" by default).
        Options& SetBasePath(const char* path);
        Options& SetMessengerOptions(KaNuvMsg::Messenger::Options options);

    private:
        friend class OptionsImpl;
        OptionsImpl* impl_;
    };

    FxServer() = default;
    // Reads the directories from the configuration (creating missing ones); throws
    // IllegalArgumentError_t when one is missing and cannot be made, or cannot be used.
    FxServer(const KaPaxConfig::Configuration_t& config, const Options& options);
    ~FxServer() override;

    // Refreshed at each call; valid while the server lives.
    const FxStatus* GetStatus() const;
    const char* GetBasePath() const;
    // Stops answering for good; an own messenger is deregistered and released.
    void Close();
    // Installs `handler` (kept by the application; null removes it); the former one gets its Detach.
    void SetNotifyHandler(FxHandler* handler);

    operator KaNuvMsg::MsgHandler*() const;
    operator KaNuvHttp::URIHandler*() const;
    FxServerImpl* operator->() const;

private:
    FxServerImpl* Impl(const char* member) const;
};

}  // namespace KaNuvFx
