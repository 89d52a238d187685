// The name service behind the IP cache: forward and reverse lookups and the
// local host's own name. One process-wide instance is used; tests and embedding
// applications may install their own.
#pragma once
#include <memory>
#include "KaPaxStr/String_t.h"

namespace KaNuvHttp {

class Resolver {
public:
    virtual ~Resolver() = default;

    // The address text of a host name. Throws when the name cannot be resolved.
    virtual KaPaxStr::String_t GetHostAddress(const KaPaxStr::String_t& name) = 0;
    // The host name of an address text. Throws when it has none.
    virtual KaPaxStr::String_t GetHostName(const KaPaxStr::String_t& address) = 0;
    // The local host's name, fully qualified when the name service knows its domain.
    virtual KaPaxStr::String_t GetLocalHostName() = 0;

    // The resolver in use; the system's name service unless another one was installed.
    static std::shared_ptr<Resolver> Get();
    // Installs `resolver` for the whole process (null restores the system's) and
    // returns the one it replaces. Calls already running finish on the old one.
    static std::shared_ptr<Resolver> Set(std::shared_ptr<Resolver> resolver);
};

}  // namespace KaNuvHttp
