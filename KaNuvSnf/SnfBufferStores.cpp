#include "KaNuvSnf/SnfBufferStores.h"
#include <fcntl.h>
#include <sys/file.h>
#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include "KaNuvCore/Messages.h"
#include "KaNuvSnf/FileHandler.h"
#include "KaNuvSnf/StoreFailedException.h"

namespace KaNuvSnf {

using KaNuvCore::Messages;
using KaPaxIo::FileSystem_i;
using KaPaxStr::String_t;

namespace {

// The buffer directories open in this process, by canonical path. Opening and the last release
// both run under the mutex, so a directory is never locked twice by this process.
std::recursive_mutex& TableMutex() {
    static std::recursive_mutex m;
    return m;
}
std::map<std::string, std::weak_ptr<SnfBufferStores>>& Table() {
    static auto* table = new std::map<std::string, std::weak_ptr<SnfBufferStores>>();
    return *table;
}

}  // namespace

std::shared_ptr<SnfBufferStores> SnfBufferStores::Open(const String_t& bufferPath, SnfStore* facade) {
    // Created when missing, nothing inside touched; absolute with links resolved, ending with '/'.
    const String_t directory = FileHandler::MakeBufferDirectory(bufferPath);
    std::string canonical = directory.Std();
    if (canonical.size() > 1) canonical.pop_back();
    FileSystem_i& fs = FileSystem_i::Current();

    std::lock_guard<std::recursive_mutex> guard(TableMutex());
    auto found = Table().find(canonical);
    if (found != Table().end()) {
        if (std::shared_ptr<SnfBufferStores> open = found->second.lock()) {
            if (facade) {
                open->facades_.push_back(facade);
                if (!open->requests_->GetStore()) open->requests_->SetStore(facade);
            }
            return open;
        }
    }
    std::shared_ptr<SnfBufferStores> stores(new SnfBufferStores());
    stores->bufferPath_ = directory;
    if (facade) stores->facades_.push_back(facade);
    // The lock comes before anything in the directory is read, removed or renamed.
    stores->lock_ = KaPaxIo::FsDescriptor_t(fs, fs.Open(canonical.c_str(), O_RDONLY | O_DIRECTORY, 0));
    if (!stores->lock_.IsOpen() || fs.Flock(stores->lock_.Get(), LOCK_EX | LOCK_NB) != 0)
        NUV_THROW(StoreFailedException, SnfBuf, Messages::Error(Messages::SnfBufferDirInUse) << canonical);
    stores->Start();
    Table()[canonical] = stores;
    return stores;
}

void SnfBufferStores::Start() {
    targets_ = std::make_unique<SnfTargetStore>();
    requests_ = std::make_unique<SnfRequestStore>(facades_.empty() ? nullptr : facades_.front());
    // The bodies are counted once, by the clean-up after the read.
    requests_->Initialize(bufferPath_, false);
    targets_->Initialize(bufferPath_);
    targets_->ReadFile();
    requests_->ReadFile(targets_.get(), nullptr);
    RemoveUnnamedBodies();
    requests_->SkipKeptIds();
}

void SnfBufferStores::RemoveUnnamedBodies() { requests_->RemoveUnnamedBodies(); }

void SnfBufferStores::Release(SnfStore* facade) {
    std::lock_guard<std::recursive_mutex> guard(TableMutex());
    std::erase(facades_, facade);
    if (requests_ && requests_->GetStore() == facade)
        requests_->SetStore(facades_.empty() ? nullptr : facades_.front());
}

SnfBufferStores::~SnfBufferStores() {
    std::lock_guard<std::recursive_mutex> guard(TableMutex());
    requests_.reset();
    targets_.reset();
    lock_.Reset();
    const std::string key = bufferPath_.Std() == "/" ? "/" : bufferPath_.Left(bufferPath_.GetLength() - 1).Std();
    auto found = Table().find(key);
    if (found != Table().end() && found->second.expired()) Table().erase(found);
}

}  // namespace KaNuvSnf
