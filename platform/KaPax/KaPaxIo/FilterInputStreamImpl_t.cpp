/*
 * Forwards Read, Available and Close to the wrapped stream; the constructor refuses a null handle,
 * so these forwards never reach an empty stream.
 */
#include "KaPaxIo/FilterInputStreamImpl_t.h"
#include "KaPaxMsg/Exception_t.h"

namespace KaPaxIo {

FilterInputStreamImpl_t::FilterInputStreamImpl_t(const InputStream_t& in) : in_(in) {
    if (in_.IsNull()) throw KaPaxMsg::IllegalArgumentError_t("FilterInputStream: the wrapped stream is empty");
}

int FilterInputStreamImpl_t::Read(char* buffer, int length) { return in_.Read(buffer, length); }

int FilterInputStreamImpl_t::Available() { return in_.Available(); }

void FilterInputStreamImpl_t::Close() { in_.Close(); }

}  // namespace KaPaxIo
