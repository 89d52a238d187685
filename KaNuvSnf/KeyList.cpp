/*
 * Wraps a KeyListImpl made at construction and forwards every accessor to it through NUV_IMPL. The
 * list keeps a cursor that Reset and Next move, and that GetCurrentKey and IsAtEnd read.
 */
#include "KaNuvSnf/KeyList.h"
#include "KaNuvCore/HandleSite.h"
#include "KaNuvSnf/KeyListImpl.h"
#include "KaNuvSnf/UIntList.h"

namespace KaNuvSnf {

KeyListImpl::~KeyListImpl() = default;

KeyList::KeyList() { NUV_CREATE_IMPL(KeyListImpl, Snf, "KeyList::KeyList"); }

KeyList::KeyList(const UIntList& keys) : KeyList() {
    // The keys are walked on a copy because walking moves a list's cursor. The filled list is then
    // reset so that reading starts from its beginning.
    UIntList copy(keys);
    for (copy.Reset(); !copy.IsAtEnd(); copy.Next()) (*this)->AddKey(copy.GetCurrent());
    (*this)->Reset();
}

KeyList::~KeyList() = default;

KeyListImpl* KeyList::operator->() const { return NUV_IMPL(KeyListImpl, Snf, "KeyList::operator->()"); }

unsigned int KeyList::GetCurrentKey() const {
    return NUV_IMPL(KeyListImpl, Snf, "KeyList::GetCurrentKey()")->GetCurrentKey();
}
int KeyList::GetSize() const { return NUV_IMPL(KeyListImpl, Snf, "KeyList::GetSize()")->GetSize(); }
bool KeyList::IsAtEnd() const { return NUV_IMPL(KeyListImpl, Snf, "KeyList::IsAtEnd()")->IsAtEnd(); }
bool KeyList::Next() const { return NUV_IMPL(KeyListImpl, Snf, "KeyList::Next()")->Next(); }
bool KeyList::Reset() const { return NUV_IMPL(KeyListImpl, Snf, "KeyList::Reset()")->Reset(); }

}  // namespace KaNuvSnf
