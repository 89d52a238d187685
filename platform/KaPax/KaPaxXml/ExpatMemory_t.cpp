#include "KaPaxXml/ExpatMemory_t.h"
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace KaPaxXml {

namespace {

// In front of every block: the memory it came from (null when none was in use) and the bytes it
// holds, with HeapBlock set for a block of its own from the heap. Sixteen bytes, so that the block
// keeps the heap's alignment.
struct Header_t {
    ExpatMemory_t* owner;
    size_t size;
};
static_assert(sizeof(Header_t) == 16);

constexpr size_t HeapBlock = size_t{1} << (std::numeric_limits<size_t>::digits - 1);
// Above this no block is made: its size would not leave room for the mark.
constexpr size_t MaxBlockBytes = HeapBlock - 1 - sizeof(Header_t);

// The memory of the innermost Use_t on this thread.
thread_local ExpatMemory_t* current = nullptr;

Header_t* HeaderOf(void* block) { return static_cast<Header_t*>(block) - 1; }

}  // namespace

const XML_Memory_Handling_Suite* ExpatMemory_t::Suite() {
    static const XML_Memory_Handling_Suite suite = {&Allocate, &Reallocate, &Release};
    return &suite;
}

ExpatMemory_t::Use_t::Use_t(ExpatMemory_t& memory) : previous_(current) { current = &memory; }

ExpatMemory_t::Use_t::~Use_t() { current = previous_; }

ExpatMemory_t::~ExpatMemory_t() { FreeRuns(); }

void ExpatMemory_t::FreeRuns() noexcept {
    while (runs_) {
        void* before = *static_cast<void**>(runs_);
        std::free(runs_);
        runs_ = before;
    }
}

void ExpatMemory_t::Renew() noexcept {
    FreeRuns();
    runAt_ = nullptr;
    runLeft_ = 0;
    nextRunBytes_ = FirstRunBytes;
    free_.fill(nullptr);
    heldBytes_ = 0;
}

bool ExpatMemory_t::Take(size_t bytes) noexcept {
    if (gauge_ && !gauge_->Grow(bytes)) return false;
    heldBytes_ += bytes;
    return true;
}

void* ExpatMemory_t::TakeSmall(size_t sizeClass) {
    if (void* block = free_[sizeClass]) {
        free_[sizeClass] = *static_cast<void**>(block);
        return block;
    }
    const size_t need = sizeof(Header_t) + sizeClass * Granule;
    if (runLeft_ < need) {
        static_assert(FirstRunBytes >= Granule + sizeof(Header_t) + MaxSmallBytes + Granule);
        const size_t runBytes = nextRunBytes_;
        if (!Take(runBytes)) return nullptr;
        void* run = std::malloc(runBytes);
        if (!run) {
            heldBytes_ -= runBytes;
            return nullptr;
        }
        nextRunBytes_ = std::min(runBytes * 2, RunBytes);
        *static_cast<void**>(run) = runs_;
        runs_ = run;
        // The link takes the run's first granule, so that the blocks keep its alignment.
        runAt_ = static_cast<std::byte*>(run) + Granule;
        runLeft_ = runBytes - Granule;
    }
    auto* header = reinterpret_cast<Header_t*>(runAt_);
    header->owner = this;
    header->size = sizeClass * Granule;
    runAt_ += need;
    runLeft_ -= need;
    return header + 1;
}

void* ExpatMemory_t::AllocateFrom(ExpatMemory_t* memory, size_t bytes) {
    if (memory && bytes <= MaxSmallBytes) return memory->TakeSmall(bytes == 0 ? 1 : (bytes + Granule - 1) / Granule);
    if (bytes > MaxBlockBytes || (memory && !memory->Take(bytes))) return nullptr;
    auto* header = static_cast<Header_t*>(std::malloc(sizeof(Header_t) + bytes));
    if (!header) {
        if (memory) memory->heldBytes_ -= bytes;
        return nullptr;
    }
    header->owner = memory;
    header->size = bytes | HeapBlock;
    return header + 1;
}

void* ExpatMemory_t::Allocate(size_t bytes) { return AllocateFrom(current, bytes); }

void* ExpatMemory_t::Reallocate(void* block, size_t bytes) {
    if (!block) return Allocate(bytes);
    Header_t* header = HeaderOf(block);
    if (header->size & HeapBlock) {
        ExpatMemory_t* owner = header->owner;
        const size_t before = header->size & ~HeapBlock;
        if (bytes > MaxBlockBytes || (owner && bytes > before && !owner->Take(bytes - before))) return nullptr;
        auto* grown = static_cast<Header_t*>(std::realloc(header, sizeof(Header_t) + bytes));
        if (!grown) {
            if (owner && bytes > before) owner->heldBytes_ -= bytes - before;
            return nullptr;
        }
        if (owner && bytes < before) owner->heldBytes_ -= before - bytes;
        grown->size = bytes | HeapBlock;
        return grown + 1;
    }
    if (bytes <= header->size) return block;
    // A small block grows within the memory it came from.
    void* grown = AllocateFrom(header->owner, bytes);
    if (!grown) return nullptr;
    std::memcpy(grown, block, header->size);
    Release(block);
    return grown;
}

void ExpatMemory_t::Release(void* block) {
    if (!block) return;
    Header_t* header = HeaderOf(block);
    if (header->size & HeapBlock) {
        if (header->owner) header->owner->heldBytes_ -= header->size & ~HeapBlock;
        std::free(header);
        return;
    }
    void*& head = header->owner->free_[header->size / Granule];
    *static_cast<void**>(block) = head;
    head = block;
}

}  // namespace KaPaxXml
