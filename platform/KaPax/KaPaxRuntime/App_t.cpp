/*
 * Keeps the process identity in one lazily built, never destroyed state guarded by a mutex. The
 * name is read from the program on first use unless SetName came first. The component ID falls
 * back to that name until SetComponentId is called, and the resource group starts empty. Every
 * getter returns a copy taken under the lock.
 */
#include "KaPaxRuntime/App_t.h"
#include <cerrno>
#include <fstream>
#include <mutex>
#include <new>
#include <string>

namespace KaPaxRuntime {

namespace {

struct AppState_t {
    std::mutex mutex;
    bool nameKnown = false;
    KaPaxStr::String_t name;
    bool componentIdSet = false;
    KaPaxStr::String_t componentId;
    KaPaxStr::String_t resourceGroup;
};

// Placement new into static storage registers no destructor, so the mutex and strings outlive
// exit-time teardown. The local static is initialized once even when threads race to call it.
AppState_t& State() {
    // Never destroyed: destructors of other static objects may still ask for the identity.
    alignas(AppState_t) static unsigned char storage[sizeof(AppState_t)];
    static AppState_t* state = new (storage) AppState_t();
    return *state;
}

// The program's file name, which unlike /proc/self/comm is not cut to 15 bytes.
KaPaxStr::String_t ProcessName() {
    // glibc's short invocation name is checked for null and empty before /proc is read. The result
    // is null when neither source yields text.
    if (program_invocation_short_name && *program_invocation_short_name)
        return KaPaxStr::String_t(program_invocation_short_name);
    std::ifstream comm("/proc/self/comm");
    std::string line;
    if (comm && std::getline(comm, line) && !line.empty()) return KaPaxStr::String_t(line);
    return KaPaxStr::String_t::Null;
}

// Caller holds the state's mutex.
const KaPaxStr::String_t& NameLocked(AppState_t& s) {
    if (!s.nameKnown) {
        s.name = ProcessName();
        s.nameKnown = true;
    }
    return s.name;
}

}  // namespace

KaPaxStr::String_t App_t::GetName() {
    AppState_t& s = State();
    std::lock_guard lock(s.mutex);
    return NameLocked(s);
}

KaPaxStr::String_t App_t::GetComponentId() {
    AppState_t& s = State();
    std::lock_guard lock(s.mutex);
    // A component ID set to null stays null rather than falling back to the name.
    return s.componentIdSet ? s.componentId : NameLocked(s);
}

KaPaxStr::String_t App_t::GetKAResourceGroup() {
    AppState_t& s = State();
    std::lock_guard lock(s.mutex);
    return s.resourceGroup;
}

void App_t::SetName(const char* name) {
    AppState_t& s = State();
    std::lock_guard lock(s.mutex);
    s.name = KaPaxStr::String_t(name);
    s.nameKnown = true;
}

void App_t::SetComponentId(const char* componentId) {
    AppState_t& s = State();
    std::lock_guard lock(s.mutex);
    s.componentId = KaPaxStr::String_t(componentId);
    s.componentIdSet = true;
}

void App_t::SetKAResourceGroup(const char* resourceGroup) {
    AppState_t& s = State();
    std::lock_guard lock(s.mutex);
    s.resourceGroup = KaPaxStr::String_t(resourceGroup ? resourceGroup : "");
}

}  // namespace KaPaxRuntime
