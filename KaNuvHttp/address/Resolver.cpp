#include "KaNuvHttp/Resolver.h"
#include <atomic>
#include <new>
#include "KaNuvHttp/address/SystemResolver.h"

namespace KaNuvHttp {

namespace {
using Slot = std::atomic<std::shared_ptr<Resolver>>;

// Never destroyed: lookups may still run from other objects' destructors at exit.
Slot& Installed() {
    alignas(Slot) static unsigned char storage[sizeof(Slot)];
    static Slot* installed = ::new (storage) Slot(std::make_shared<SystemResolver>());
    return *installed;
}
}  // namespace

std::shared_ptr<Resolver> Resolver::Get() { return Installed().load(); }

std::shared_ptr<Resolver> Resolver::Set(std::shared_ptr<Resolver> resolver) {
    if (!resolver) resolver = std::make_shared<SystemResolver>();
    return Installed().exchange(std::move(resolver));
}

}  // namespace KaNuvHttp
