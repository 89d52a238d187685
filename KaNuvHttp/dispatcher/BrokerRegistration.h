// How the dispatcher registers the paths it serves with the communication broker. The broker client
// sits above the dispatcher, so it hands its registration down when the library loads.
#pragma once
#include "KaNuvHttp/Dispatcher.h"
#include "KaPaxArray/CharArray_t.h"

namespace KaNuvHttp {

class HttpServer;

class BrokerRegistration {
public:
    // Registers `path` for `server` with the broker of this host, guarded as `method` asks. A
    // failure to write the registration throws KaPaxMsg::Exception_t.
    virtual void Register(const KaPaxArray::CharArray_t& path, const HttpServer& server,
                          Dispatcher::Options::Authenticate method) const = 0;

    // The registration the broker client handed down; null when none was.
    static const BrokerRegistration* Get() noexcept;
    // Hands down the registration, which lives to the end of the process.
    static void Set(const BrokerRegistration* registration) noexcept;

protected:
    ~BrokerRegistration() = default;
};

}  // namespace KaNuvHttp
