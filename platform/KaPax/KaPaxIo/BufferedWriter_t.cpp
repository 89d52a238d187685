/*
 * Wraps a writer in a new buffered writer of the given size.
 */
#include "KaPaxIo/BufferedWriter_t.h"

namespace KaPaxIo {

BufferedWriter_t::BufferedWriter_t(const Writer_t& out, int size) : Writer_t(new BufferedWriterImpl_t(out, size)) {}

}  // namespace KaPaxIo
