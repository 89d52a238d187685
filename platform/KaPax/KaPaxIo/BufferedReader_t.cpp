/*
 * Wraps a reader in a new buffered reader of the given size.
 */
#include "KaPaxIo/BufferedReader_t.h"

namespace KaPaxIo {

BufferedReader_t::BufferedReader_t(const Reader_t& in, int size) : Reader_t(new BufferedReaderImpl_t(in, size)) {}

}  // namespace KaPaxIo
