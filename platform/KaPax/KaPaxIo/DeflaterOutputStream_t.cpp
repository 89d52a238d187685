/*
 * Builds the handle around a new compressing implementation; an out-of-range level throws from its
 * constructor.
 */
#include "KaPaxIo/DeflaterOutputStream_t.h"

namespace KaPaxIo {

DeflaterOutputStream_t::DeflaterOutputStream_t(const OutputStream_t& out, int level, Format_t format)
    : FilterOutputStream_t(new DeflaterOutputStreamImpl_t(out, level, format)) {}

}  // namespace KaPaxIo
