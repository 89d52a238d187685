// The request IDs of a key list (see KeyList): a list with a cursor, filled by the store and read
// by one thread at a time.
#pragma once
#include "KaNuvSnf/UIntList.h"
#include "KaPaxRef/RefCounted_t.h"

namespace KaNuvSnf {

class KeyListImpl : public KaPaxRef::RefCounted_t {
public:
    KeyListImpl() noexcept = default;
    ~KeyListImpl() override;
    void DestroyThis() override { delete this; }

    // Appends an ID; on an empty list the cursor rests on it.
    void AddKey(unsigned int key) { keys_.Add(key); }
    // The ID under the cursor; 0 past the end.
    unsigned int GetCurrentKey() const { return keys_.IsAtEnd() ? 0 : keys_.GetCurrent(); }
    // Moves on (never past the end); whether the cursor now rests on an ID.
    bool Next() noexcept { return keys_.Next(); }
    bool IsAtEnd() const noexcept { return keys_.IsAtEnd(); }
    // To the first ID; always true.
    bool Reset() noexcept {
        keys_.Reset();
        return true;
    }
    int GetSize() const noexcept { return keys_.GetCount(); }

private:
    UIntList keys_;
};

}  // namespace KaNuvSnf
