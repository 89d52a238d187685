/*
 * Spreads socket handlers over three intrusive doubly linked lists, buckets 1 to 3. Each handler
 * records its bucket, and each bucket keeps a count in counts_. Insert puts a handler at the head
 * of the bucket that ChooseBucket picks. Remove takes it out of its list, and Activate takes it
 * out and inserts it again.
 */
#include "KaNuvHttp/DisBuckets.h"

namespace KaNuvHttp {

// Returns the bucket with the fewest handlers among c1..c3, but never bucket k; when k is the
// fewest, the next fewest is returned. Example: counts 2,2,1 with k 3 match none of the first
// three cases, so the result is 2.
int DisBuckets::ChooseBucket(int c1, int c2, int c3, int k) noexcept {
    if (c1 < c2 && c1 < c3) return k != 1 ? 1 : (c2 >= c3 ? 3 : 2);
    if (c1 < c2) return k != 3 ? 3 : 1;
    if (c2 < c3) return k != 2 ? 2 : (c3 < c1 ? 3 : 1);
    return k != 3 ? 3 : 2;
}

void DisBuckets::Insert(DisGeneralSocketHandler* handler) noexcept {
    const int b = ChooseBucket();
    // Buckets are numbered from 1, so b - 1 indexes heads_ and counts_.
    DisGeneralSocketHandler*& head = heads_[b - 1];
    handler->next = head;
    handler->prev = nullptr;
    if (head) head->prev = handler;
    head = handler;
    ++counts_[b - 1];
    handler->bucket = b;
}

void DisBuckets::Unlink(DisGeneralSocketHandler* handler) noexcept {
    if (handler->prev) handler->prev->next = handler->next;
    if (handler->next) handler->next->prev = handler->prev;
    // A head has a null prev, so only heads_ points at it; each head is checked because the
    // handler's bucket field is not used here.
    for (auto& head : heads_)
        if (head == handler) head = handler->next;
    handler->next = handler->prev = nullptr;
    handler->bucket = 0;
}

bool DisBuckets::Remove(DisGeneralSocketHandler* handler) noexcept {
    const bool isHead = Valid(handler->bucket) && heads_[handler->bucket - 1] == handler;
    // A handler with no neighbours that is not a head is in no list: the result is false and no
    // count changes.
    if (!handler->next && !handler->prev && !isHead) return false;
    if (Valid(handler->bucket)) --counts_[handler->bucket - 1];
    Unlink(handler);
    return true;
}

void DisBuckets::Activate(DisGeneralSocketHandler* handler) noexcept {
    // Moves the handler to the head of a freshly chosen bucket, which may be its old one.
    if (Valid(handler->bucket)) --counts_[handler->bucket - 1];
    Unlink(handler);
    Insert(handler);
}

bool DisBuckets::AnyAbove(int limit) const noexcept {
    for (int c : counts_)
        if (c > limit) return true;
    return false;
}

}  // namespace KaNuvHttp
