// The memory of one expat parser: its many small blocks (an entry for every element name,
// namespace binding and attribute name it meets) come out of larger runs and are recycled
// by size, and all go at once with the parser, instead of a malloc and a free each. It counts
// what it holds from the system, and a gauge may refuse it more: expat then fails for want of
// memory instead of growing without end.
#pragma once
#include <expat.h>
#include <array>
#include <cstddef>

namespace KaPaxXml {

class ExpatMemory_t {
public:
    // Blocks up to this size come from the runs; larger ones (expat's buffer, its pools'
    // blocks, its hash tables) from the heap as before.
    static constexpr size_t MaxSmallBytes = 256;
    // Bytes of the runs the small blocks are cut from: the first run has FirstRunBytes, each
    // next one twice the last, up to RunBytes. A small document (a SOAP call) then needs one
    // small run, not a large block whose allocation and release cost more than its parse.
    static constexpr size_t FirstRunBytes = 4 * 1024;
    static constexpr size_t RunBytes = 64 * 1024;

    // Told before the memory takes `bytes` more from the system; false refuses them. Runs
    // inside expat's C code: it must not throw.
    class Gauge_i {
    public:
        virtual bool Grow(size_t bytes) noexcept = 0;

    protected:
        ~Gauge_i() = default;
    };

    ExpatMemory_t() = default;
    // Only once the parser is freed.
    ~ExpatMemory_t();
    // Gives back every run and leaves the memory as a new one is. Only once the parser is freed.
    void Renew() noexcept;
    ExpatMemory_t(const ExpatMemory_t&) = delete;
    ExpatMemory_t& operator=(const ExpatMemory_t&) = delete;

    // The functions to create the parser with (XML_ParserCreate_MM). Expat's memory calls
    // carry no context: a block allocated while a Use_t of this memory is the innermost on
    // the thread comes from here; a block records where it came from, so that it goes back
    // there whatever is in use when it is freed or grown.
    static const XML_Memory_Handling_Suite* Suite();

    // Bytes held from the system now: the runs of the small blocks and the large blocks.
    size_t HeldBytes() const noexcept { return heldBytes_; }
    // Null: nothing is refused. Not owned.
    void SetGauge(Gauge_i* gauge) noexcept { gauge_ = gauge; }

    // This memory for the expat calls on this thread while it lives; the one before comes
    // back after, so that a parse started inside another's handler keeps to its own.
    class Use_t {
    public:
        explicit Use_t(ExpatMemory_t& memory);
        ~Use_t();
        Use_t(const Use_t&) = delete;
        Use_t& operator=(const Use_t&) = delete;

    private:
        ExpatMemory_t* previous_;
    };

private:
    // Expat's malloc, realloc and free. They run inside expat's C code: they fail with a null
    // pointer, never with an exception.
    static void* Allocate(size_t bytes);
    static void* Reallocate(void* block, size_t bytes);
    static void Release(void* block);
    // A block from `memory`, or from the heap when it is null or the block is large.
    static void* AllocateFrom(ExpatMemory_t* memory, size_t bytes);
    void* TakeSmall(size_t sizeClass);

    void FreeRuns() noexcept;
    // False when the gauge refuses `bytes` more; counts them otherwise.
    bool Take(size_t bytes) noexcept;

    static constexpr size_t Granule = 16;
    static constexpr size_t ClassCount = MaxSmallBytes / Granule + 1;
    void* runs_ = nullptr;  // the last run; each starts with a pointer to the one before
    std::byte* runAt_ = nullptr;
    size_t runLeft_ = 0;
    size_t nextRunBytes_ = FirstRunBytes;
    std::array<void*, ClassCount> free_{};  // per size class, linked through the blocks
    size_t heldBytes_ = 0;
    Gauge_i* gauge_ = nullptr;
};

}  // namespace KaPaxXml
