/*
 * Gives a handle's implementation, throwing IllegalStateError_t when the handle holds none.
 */
#include "KaPaxIo/Reader_t.h"
#include "KaPaxMsg/Exception_t.h"

namespace KaPaxIo {

ReaderImpl_t* Reader_t::Checked() const {
    ReaderImpl_t* p = impl_.Get();
    if (!p) throw KaPaxMsg::IllegalStateError_t("Reader_t used while empty");
    return p;
}

}  // namespace KaPaxIo
