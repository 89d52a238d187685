/*
 * Out-of-line parts of the output handle: the empty-handle check and the bounds-checked array
 * write.
 */
#include "KaPaxIo/OutputStream_t.h"
#include "KaPaxMsg/Exception_t.h"

namespace KaPaxIo {

OutputStreamImpl_t* OutputStream_t::Checked() const {
    OutputStreamImpl_t* p = impl_.Get();
    if (!p) throw KaPaxMsg::IllegalStateError_t("OutputStream_t used while empty");
    return p;
}

void OutputStream_t::Write(const KaPaxArray::CharArray_t& a, int offset, int count) const {
    // Count is checked against length minus offset, which cannot overflow; e.g. with length 8 and
    // offset 8, count 0 passes and count 1 throws.
    if (offset < 0 || count < 0 || offset > a.GetLength() || count > a.GetLength() - offset)
        throw KaPaxMsg::IllegalArgumentError_t("OutputStream_t::Write: offset or count outside the array");
    Checked()->Write(a.GetData() + offset, count);
}

}  // namespace KaPaxIo
