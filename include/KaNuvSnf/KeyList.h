// The IDs of the requests a store-and-forward buffer held when the list was made, in ascending
// order, with a cursor. A copy: later changes of the buffer do not show in it.
#pragma once
#include "KaNuvCore/Object.h"

namespace KaNuvSnf {

class KeyListImpl;
class UIntList;

class KeyList : public KaNuvCore::Object {
public:
    // A new, empty list (never an empty handle).
    KeyList();
    // A list of `keys` in their order, the cursor on the first.
    explicit KeyList(const UIntList& keys);
    ~KeyList() override;
    KeyListImpl* operator->() const;

    // The ID under the cursor; 0 past the end.
    unsigned int GetCurrentKey() const;
    int GetSize() const;
    bool IsAtEnd() const;
    // Moves the cursor on (not beyond the end); whether it then rests on an ID.
    bool Next() const;
    // Puts the cursor on the first ID; true.
    bool Reset() const;
};

}  // namespace KaNuvSnf
