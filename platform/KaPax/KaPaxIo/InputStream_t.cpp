/*
 * Out-of-line parts of the stream handle: the empty-handle check and the bounds-checked array
 * read.
 */
#include "KaPaxIo/InputStream_t.h"
#include "KaPaxMsg/Exception_t.h"

namespace KaPaxIo {

InputStreamImpl_t* InputStream_t::Checked() const {
    InputStreamImpl_t* p = impl_.Get();
    if (!p) throw KaPaxMsg::IllegalStateError_t("InputStream_t used while empty");
    return p;
}

int InputStream_t::Read(KaPaxArray::CharArray_t& a, int offset, int count) const {
    // Count is compared with length minus offset, so offset plus count cannot overflow; an offset
    // equal to the length passes only with count 0.
    if (offset < 0 || count < 0 || offset > a.GetLength() || count > a.GetLength() - offset)
        throw KaPaxMsg::IllegalArgumentError_t("InputStream_t::Read: offset or count outside the array");
    return Checked()->Read(a.GetData() + offset, count);
}

}  // namespace KaPaxIo
