/*
 * Keeps a body's bytes in a deque of pieces; pieces of MappedPieceBytes and above are mmapped and
 * page-rounded, smaller ones come from the heap. Every byte a body holds or has reserved is
 * counted in one atomic process-wide total, checked against the limit passed to Reserve. Bytes are
 * written through Append, or through Room and Commit, and consumed by Read or WriteTo, which free
 * each piece once it is drained. GiveBack keeps counted_ at max(held_, reserved_), returning the
 * excess whenever a piece is dropped, the body is sealed or it is cleared.
 */
#include "KaNuvHttp/message/MemoryBody.h"
#include <sys/mman.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include "KaNuvCore/Messages.h"
#include "KaPaxMsg/Exception_t.h"

namespace KaNuvHttp {

using KaNuvCore::Messages;

namespace {

// Relaxed ordering suffices: the counter guards no other data.
std::atomic<long long> totalHeld{0};

// Adds `bytes` to the process-wide total unless that passes `limit` (negative: no bound).
bool Count(long long bytes, long long limit) noexcept {
    // If another thread changes the total, compare_exchange_weak reloads now and the limit is
    // checked again, so concurrent counts cannot together pass it. With limit 100, now 90 and
    // bytes 20, the call fails.
    long long now = totalHeld.load(std::memory_order_relaxed);
    do {
        if (limit >= 0 && now + bytes > limit) return false;
    } while (!totalHeld.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
    return true;
}

void Uncount(long long bytes) noexcept { totalHeld.fetch_sub(bytes, std::memory_order_relaxed); }

// The page size is read once. With 4096-byte pages, 70000 becomes 73728.
size_t RoundToPages(size_t bytes) {
    static const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
}

[[noreturn]] void NoMemory() {
    NUV_THROW(KaPaxMsg::RuntimeException_t, Http, Messages::Error(Messages::MemoryAllocation) << "MemoryBody");
}

}  // namespace

long long MemoryBody::TotalHeld() noexcept { return totalHeld.load(std::memory_order_relaxed); }

// Counts only what goes beyond what is already counted, so a smaller totalBytes counts nothing.
// reserved_ never drops here, and limit_ is stored even when the call fails.
bool MemoryBody::Reserve(long long totalBytes, long long limit) noexcept {
    limit_ = limit;
    const long long more = totalBytes - counted_;
    if (more > 0) {
        if (!Count(more, limit)) return false;
        counted_ += more;
    }
    reserved_ = std::max(reserved_, totalBytes);
    return true;
}

// Counts only the capacity beyond counted_: with 10000 reserved and nothing held, a 4096-byte
// piece counts nothing new. Failing the limit returns false; failing allocation gives the excess
// back and throws.
bool MemoryBody::AddPiece(size_t capacity) {
    const bool mapped = capacity >= MappedPieceBytes;
    if (mapped) capacity = RoundToPages(capacity);
    const long long more = held_ + static_cast<long long>(capacity) - counted_;
    if (more > 0) {
        if (!Count(more, limit_)) return false;
        counted_ += more;
    }
    char* data = nullptr;
    if (mapped) {
        void* p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p != MAP_FAILED) data = static_cast<char*>(p);
    } else {
        data = new (std::nothrow) char[capacity];
    }
    if (data) {
        try {
            // push_back can throw bad_alloc; the piece is freed first, so it never leaks outside
            // the deque.
            pieces_.push_back(Piece{data, capacity, 0, 0, mapped});
        } catch (const std::bad_alloc&) {
            if (mapped)
                ::munmap(data, capacity);
            else
                delete[] data;
            data = nullptr;
        }
    }
    if (!data) {
        GiveBack();
        NoMemory();
    }
    held_ += static_cast<long long>(capacity);
    lastCapacity_ = capacity;
    return true;
}

bool MemoryBody::Append(const char* data, size_t length, size_t expected) {
    while (length > 0) {
        size_t room = 0;
        char* at = Room(room);
        if (room == 0) {
            // Uses expected if given; otherwise 4096 first, then double the last piece. The result
            // is raised to length and capped at PieceBytes, e.g. after 4096 a 100-byte append gets
            // 8192, and a 2 MB append gets 1 MB pieces over several loops.
            size_t capacity = expected > 0 ? expected : (lastCapacity_ == 0 ? FirstPieceBytes : lastCapacity_ * 2);
            capacity = std::min(std::max(capacity, length), PieceBytes);
            if (!AddPiece(capacity)) return false;
            continue;
        }
        const size_t n = std::min(room, length);
        std::memcpy(at, data, n);
        Commit(n);
        data += n;
        length -= n;
        // expected shrinks by what was written, so the next piece is sized for the remainder.
        expected = expected > n ? expected - n : 0;
    }
    return true;
}

// With no pieces, size is 0 and the pointer is null.
char* MemoryBody::Room(size_t& size) noexcept {
    if (pieces_.empty()) {
        size = 0;
        return nullptr;
    }
    Piece& last = pieces_.back();
    size = last.capacity - last.end;
    return last.data + last.end;
}

// Presumes a piece exists and length does not exceed its free room.
void MemoryBody::Commit(size_t length) noexcept {
    pieces_.back().end += length;
    size_ += length;
}

// With reserved_ at 0, GiveBack lowers counted_ to what the pieces actually hold.
void MemoryBody::Seal() noexcept {
    reserved_ = 0;
    GiveBack();
}

// Each piece is dropped as soon as it is emptied, so memory and count go back while reading.
size_t MemoryBody::Read(char* buffer, size_t length) noexcept {
    size_t done = 0;
    while (done < length && !pieces_.empty()) {
        Piece& front = pieces_.front();
        const size_t n = std::min(front.end - front.begin, length - done);
        std::memcpy(buffer + done, front.data + front.begin, n);
        front.begin += n;
        done += n;
        size_ -= n;
        if (front.begin == front.end) DropFront();
    }
    return done;
}

void MemoryBody::WriteTo(const KaPaxIo::OutputStream_t& out) {
    while (!pieces_.empty()) {
        Piece& front = pieces_.front();
        if (front.end > front.begin) out.Write(front.data + front.begin, static_cast<int>(front.end - front.begin));
        size_ -= front.end - front.begin;
        front.begin = front.end;
        DropFront();
    }
}

void MemoryBody::DropFront() noexcept {
    // Copied before pop_front, which invalidates the front reference.
    const Piece front = pieces_.front();
    pieces_.pop_front();
    if (front.mapped)
        ::munmap(front.data, front.capacity);
    else
        delete[] front.data;
    held_ -= static_cast<long long>(front.capacity);
    GiveBack();
}

// E.g. counted 8192, held 4096, reserved 0: 4096 goes back to the total.
void MemoryBody::GiveBack() noexcept {
    const long long keep = std::max(held_, reserved_);
    if (counted_ <= keep) return;
    Uncount(counted_ - keep);
    counted_ = keep;
}

// Also resets limit_ to unbounded and piece sizing to the first size, so a reused body starts
// afresh.
void MemoryBody::Clear() noexcept {
    while (!pieces_.empty()) DropFront();
    size_ = 0;
    reserved_ = 0;
    GiveBack();
    limit_ = -1;
    lastCapacity_ = 0;
}

}  // namespace KaNuvHttp
