// The fields behind FxServer::Options: what a file-transfer server is built with (authentication
// required, an internal messenger, the base path and the messenger options).
#pragma once
#include <string>
#include "KaNuvFx/FxServer.h"
#include "KaNuvMsg/Messenger.h"

namespace KaNuvFx {

class FxServer::OptionsImpl {
public:
    static OptionsImpl* GetImpl(const Options& options) { return options.impl_; }

    void SetRequireAuthentication(bool on) { requireAuthentication_ = on; }
    void CreateInternalServer(bool on) { internalServer_ = on; }
    void SetBasePath(const char* path) {
        if (path != nullptr && *path != '\0') basePath_ = path;
    }
    void SetMessengerOptions(const KaNuvMsg::Messenger::Options& options) { messengerOptions_ = options; }

    bool IsAuthRequired() const { return requireAuthentication_; }
    bool InternalServer() const { return internalServer_; }
    const char* GetBasePath() const { return basePath_.c_str(); }
    KaNuvMsg::Messenger::Options& GetMessengerOptions() { return messengerOptions_; }

private:
    bool requireAuthentication_ = false;
    bool internalServer_ = false;
    std::string basePath_ = "/nuvfxserver/";
    KaNuvMsg::Messenger::Options messengerOptions_;
};

}  // namespace KaNuvFx
