/*
 * Creates the handle over a fresh in-memory writer that reserves `capacity`.
 */
#include "KaPaxIo/UTF16CharArrayWriter_t.h"

namespace KaPaxIo {

UTF16CharArrayWriter_t::UTF16CharArrayWriter_t(int capacity) : Writer_t(new UTF16CharArrayWriterImpl_t(capacity)) {}

}  // namespace KaPaxIo
