// The older interface of the file-transfer server: a URI handler for the application's
// dispatcher around a KaNuvFx::FxServer, with a live count of the requests it passes on.
// Copies share one server.
#pragma once
#include "KaNuvCore/Object.h"
#include "KaNuvFx/HttpFxStatus.h"
#include "KaPaxConfig/Configuration_t.h"

namespace KaNuvHttp {

class FxServerImpl;
class URIHandler;

class FxServer : public KaNuvCore::Object {
public:
    FxServer() = default;
    // Serves under `basePath` ("/nuvfxserver/" when null or empty). With SECURE_COMM "SSL" (any
    // case) a request that did not authenticate gets 403 and a close. The directories' errors
    // of KaNuvFx::FxServer pass through.
    FxServer(const KaPaxConfig::Configuration_t& config, const char* basePath);
    ~FxServer() override;

    // Valid while the server lives; the count in it is live.
    const FxStatus* GetStatus() const;
    // Stops answering for good.
    void Close();

    operator URIHandler*() const;
    FxServerImpl* operator->() const;

private:
    FxServerImpl* Impl(const char* member) const;
};

}  // namespace KaNuvHttp
