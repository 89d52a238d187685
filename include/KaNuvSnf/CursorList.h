// The design the three store-and-forward lists share: a singly linked list of copied values with a
// cursor. A new list, and a list whose cursor has run past its last value, is at its end. Not for use
// by two threads at once.
#pragma once
#include <utility>
#include "KaPaxMsg/Exception_t.h"

namespace KaNuvSnf {

namespace CursorList_LNS {
// Message 149 naming `where`, traced on "nuv.snf", thrown as KaPaxMsg::Exception_t.
[[noreturn]] void ThrowAtEnd(const char* where, const char* file, int line);
}  // namespace CursorList_LNS

template <class T, const char* GetCurrentName>
class CursorList {
public:
    CursorList() noexcept = default;
    CursorList(const CursorList& other) { AppendAll(other); }
    CursorList& operator=(const CursorList& other) {
        if (this != &other) {
            CursorList copy(other);
            Swap(copy);
        }
        return *this;
    }
    ~CursorList() { Clear(); }

    // Appends a copy; on an empty list the cursor rests on the new value.
    void Add(const T& value) {
        Node* node = new Node{value, nullptr};
        if (tail_)
            tail_->next = node;
        else
            head_ = cursor_ = node;
        tail_ = node;
        ++count_;
    }
    // Adds each value of `other`, in its order (a list appended to itself doubles once).
    void AppendAll(const CursorList& other) {
        const Node* n = other.head_;
        for (int left = other.count_; left > 0; --left, n = n->next) Add(n->value);
    }
    void Reset() noexcept { cursor_ = head_; }
    // Moves on; whether the cursor now rests on a value.
    bool Next() noexcept {
        if (cursor_) cursor_ = cursor_->next;
        return cursor_ != nullptr;
    }
    bool IsAtEnd() const noexcept { return cursor_ == nullptr; }
    int GetCount() const noexcept { return count_; }
    // Calls `f` with each value in order; the cursor stays where it is.
    template <class F>
    void ForEach(F&& f) const {
        for (const Node* n = head_; n; n = n->next) f(n->value);
    }
    // The value under the cursor; at the end KaPaxMsg::Exception_t with message 149.
    const T& GetCurrent() const {
        if (!cursor_) CursorList_LNS::ThrowAtEnd(GetCurrentName, __FILE__, __LINE__);
        return cursor_->value;
    }

private:
    struct Node {
        T value;
        Node* next;
    };

    void Clear() noexcept {
        // A loop, not a recursion: a long list must not run the stack out.
        while (head_) delete std::exchange(head_, head_->next);
        tail_ = cursor_ = nullptr;
        count_ = 0;
    }
    void Swap(CursorList& o) noexcept {
        std::swap(head_, o.head_);
        std::swap(tail_, o.tail_);
        std::swap(cursor_, o.cursor_);
        std::swap(count_, o.count_);
    }

    Node* head_ = nullptr;
    Node* tail_ = nullptr;
    Node* cursor_ = nullptr;
    int count_ = 0;
};

}  // namespace KaNuvSnf
