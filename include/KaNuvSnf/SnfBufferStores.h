// The target store and the request store of one buffer directory, opened once per process: a
// second opening of the same directory (by any path naming it) shares them, and an exclusive lock
// on the directory keeps every other process out while they are open.
#pragma once
#include <memory>
#include <vector>
#include "KaNuvSnf/SnfRequestStore.h"
#include "KaNuvSnf/SnfTargetStore.h"
#include "KaPaxIo/FileSystem_i.h"
#include "KaPaxStr/String_t.h"

namespace KaNuvSnf {

class SnfBufferStores {
public:
    // The stores of the directory `bufferPath`, created 0700 with its parents when missing. The first
    // opening in the process locks the directory before it touches anything in it, recovers and
    // reads both data files (targets first) and removes bodies no request names. Another process
    // holding the directory gives StoreFailedException (message 998); a directory that cannot be
    // created, StoreFailedException (message 151). `facade` (null for none) is the store facade
    // that opens them: the request store answers its status views through it, or through another
    // facade sharing them once it has gone (see Release).
    static std::shared_ptr<SnfBufferStores> Open(const KaPaxStr::String_t& bufferPath, SnfStore* facade = nullptr);
    // The facade stops sharing the stores (its destructor calls this): the request store turns to
    // another facade that shares them, or to none.
    void Release(SnfStore* facade);
    // Closes both data files, then lets the directory go.
    ~SnfBufferStores();
    SnfBufferStores(const SnfBufferStores&) = delete;
    SnfBufferStores& operator=(const SnfBufferStores&) = delete;

    SnfTargetStore& Targets() noexcept { return *targets_; }
    SnfRequestStore& Requests() noexcept { return *requests_; }
    // The directory as opened: absolute, links resolved, ending with '/'.
    const KaPaxStr::String_t& GetBufferPath() const noexcept { return bufferPath_; }

private:
    SnfBufferStores() = default;
    void Start();
    void RemoveUnnamedBodies();

    KaPaxStr::String_t bufferPath_;
    KaPaxIo::FsDescriptor_t lock_;
    std::unique_ptr<SnfTargetStore> targets_;
    std::unique_ptr<SnfRequestStore> requests_;
    // The facades sharing the stores, under the table's mutex.
    std::vector<SnfStore*> facades_;
};

}  // namespace KaNuvSnf
