// The store-and-forward clients of this process by buffer directory: a client made for a directory
// that a live client holds is a handle on that client. Entries are weak: a client whose last
// reference went leaves before it stops its delivery threads, and is never handed out again; a new
// client for its directory is built only once it is gone (on a delivery thread at once, since that
// thread may be one the dying client waits for).
#pragma once
#include <functional>
#include <string>
#include "KaPaxConfig/Configuration_t.h"

namespace KaNuvSnf {

class SnfClientImpl;

class SnfClientRegistry {
public:
    // The buffer directory that `cfg` names, absolute with links resolved: the key of its client.
    // The directory is created when missing; nothing in it is touched.
    static std::string KeyOf(const KaPaxConfig::Configuration_t& cfg);
    // The live client of `key`, or one built by `make` and entered; either way with one reference
    // added for the caller. An exception of `make` passes on and enters nothing.
    static SnfClientImpl* Acquire(const std::string& key, const std::function<SnfClientImpl*()>& make);
    // The live client of the buffer directory that `cfg` names, with one reference added for the
    // caller; null when none holds it. Nothing is created, not even the directory.
    static SnfClientImpl* FindLive(const KaPaxConfig::Configuration_t& cfg);
    // Called when the reference count of `client` fell to 0: true when the client has left the
    // registry and is to be destroyed; false when a lookup took it up again meanwhile.
    static bool Leave(SnfClientImpl* client);
    // The client that left under `key` is destroyed: creators waiting for its directory go on.
    static void Gone(const std::string& key);
    // Clients of `key` that left and are still stopping their threads.
    static int Dying(const std::string& key);
    // Whether the calling thread is a delivery thread of some client (its name starts "KaNuvSnf.").
    static bool OnDeliveryThread();
};

}  // namespace KaNuvSnf
