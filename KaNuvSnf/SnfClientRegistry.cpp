#include "KaNuvSnf/SnfClientRegistry.h"
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include "KaNuvSnf/FileHandler.h"
#include "KaNuvSnf/SnfClientImpl.h"
#include "KaNuvSnf/SnfStoreConfig.h"
#include "KaPaxIo/FileSystem_i.h"
#include "KaPaxThread/Thread_t.h"

namespace KaNuvSnf {

namespace {

struct Entry {
    SnfClientImpl* client = nullptr;
    // Lookups that took the client up again after its count had fallen to 0: each one answers
    // one release still on its way into Leave.
    int revivals = 0;
};

struct Registry {
    // Guards the entries and the dying keys.
    std::mutex mutex;
    std::condition_variable gone;
    std::map<std::string, Entry> entries;
    // Directories whose client left and is still stopping its threads.
    std::multiset<std::string> dying;
    // One client is built at a time, so two creators of one directory never both build.
    std::mutex creation;
};

Registry& TheRegistry() {
    // Never destroyed: a client released at exit still finds it.
    static auto* registry = new Registry();
    return *registry;
}

// The live client of `key` with one reference added, or null. Called under the mutex.
SnfClientImpl* Find(Registry& r, const std::string& key) {
    auto found = r.entries.find(key);
    if (found == r.entries.end()) return nullptr;
    if (found->second.client->AddRef() == 1) ++found->second.revivals;
    return found->second.client;
}

// Whether a creator of `key` must wait for a dying client of it. Called under the mutex.
bool MustWait(Registry& r, const std::string& key) {
    return r.dying.count(key) != 0 && !SnfClientRegistry::OnDeliveryThread();
}

}  // namespace

std::string SnfClientRegistry::KeyOf(const KaPaxConfig::Configuration_t& cfg) {
    std::string key = FileHandler::MakeBufferDirectory(SnfStoreConfig::Read(cfg).bufferPath).Std();
    if (key.size() > 1 && key.back() == '/') key.pop_back();
    return key;
}

SnfClientImpl* SnfClientRegistry::Acquire(const std::string& key, const std::function<SnfClientImpl*()>& make) {
    Registry& r = TheRegistry();
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(r.mutex);
            r.gone.wait(lock, [&] { return !MustWait(r, key); });
            if (SnfClientImpl* live = Find(r, key)) return live;
        }
        // The wait above is made without the creation lock: a dying client's worker may itself
        // be creating a client.
        std::lock_guard<std::mutex> creating(r.creation);
        {
            std::lock_guard<std::mutex> lock(r.mutex);
            if (MustWait(r, key)) continue;
            if (SnfClientImpl* live = Find(r, key)) return live;
        }
        SnfClientImpl* made = make();
        made->SetRegistryKey(key);
        std::lock_guard<std::mutex> lock(r.mutex);
        made->AddRef();
        r.entries[key] = Entry{made, 0};
        return made;
    }
}

SnfClientImpl* SnfClientRegistry::FindLive(const KaPaxConfig::Configuration_t& cfg) {
    std::string path = SnfStoreConfig::Read(cfg).bufferPath.Std();
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    std::string key;
    // A directory that does not exist has no client.
    if (path.empty() || KaPaxIo::FileSystem_i::Current().RealPath(path.c_str(), key) < 0) return nullptr;
    if (key.size() > 1 && key.back() == '/') key.pop_back();
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return Find(r, key);
}

bool SnfClientRegistry::Leave(SnfClientImpl* client) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto found = r.entries.find(client->GetRegistryKey());
    if (found == r.entries.end() || found->second.client != client) return true;
    if (found->second.revivals > 0) {
        --found->second.revivals;
        return false;
    }
    r.entries.erase(found);
    r.dying.insert(client->GetRegistryKey());
    return true;
}

void SnfClientRegistry::Gone(const std::string& key) {
    Registry& r = TheRegistry();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        auto found = r.dying.find(key);
        if (found != r.dying.end()) r.dying.erase(found);
    }
    r.gone.notify_all();
}

int SnfClientRegistry::Dying(const std::string& key) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return static_cast<int>(r.dying.count(key));
}

bool SnfClientRegistry::OnDeliveryThread() {
    return KaPaxThread::Thread_t::CurrentName().Std().rfind("KaNuvSnf.", 0) == 0;
}

}  // namespace KaNuvSnf
