// The three buckets of a socket-set pool: doubly linked lists of its connection handlers that bound
// the idle connections of one server. A handler that shows activity leaves the current bucket, so
// the bucket purged next holds the connections that stayed quiet since the last purge. Not locked:
// the pool calls every member under its own lock.
#pragma once
#include <array>
#include "KaNuvHttp/DisGeneralSocketHandler.h"

namespace KaNuvHttp {

class DisBuckets {
public:
    static constexpr int BucketCount = 3;

    // The bucket for a new or reactivated handler: the least filled (ties to the higher number),
    // never the current one.
    int ChooseBucket() const noexcept { return ChooseBucket(counts_[0], counts_[1], counts_[2], current_); }
    static int ChooseBucket(int c1, int c2, int c3, int current) noexcept;
    // Links the handler at the head of ChooseBucket().
    void Insert(DisGeneralSocketHandler* handler) noexcept;
    // Takes a handler out of its bucket; false (nothing changed) when it was in none.
    bool Remove(DisGeneralSocketHandler* handler) noexcept;
    // Moves a handler out of the current bucket into the one ChooseBucket gives.
    void Activate(DisGeneralSocketHandler* handler) noexcept;
    bool IsInCurrent(const DisGeneralSocketHandler* handler) const noexcept { return handler->bucket == current_; }

    // After the current bucket was purged, the next current one is neither it nor the bucket that
    // receives the next handler.
    void Rotate() noexcept { current_ = 6 - current_ - ChooseBucket(); }
    // True when a bucket holds more than `limit` handlers.
    bool AnyAbove(int limit) const noexcept;

    int GetCurrent() const noexcept { return current_; }
    int GetCount(int bucket) const noexcept { return Valid(bucket) ? counts_[bucket - 1] : 0; }
    DisGeneralSocketHandler* GetHead(int bucket) const noexcept { return Valid(bucket) ? heads_[bucket - 1] : nullptr; }

private:
    static bool Valid(int bucket) noexcept { return bucket >= 1 && bucket <= BucketCount; }
    void Unlink(DisGeneralSocketHandler* handler) noexcept;

    std::array<DisGeneralSocketHandler*, BucketCount> heads_{};
    std::array<int, BucketCount> counts_{};
    int current_ = 3;
};

}  // namespace KaNuvHttp
