/*
 * Forwards Write, Flush and Close to the wrapped stream; the constructor refuses a null handle, so
 * these forwards never reach an empty stream.
 */
#include "KaPaxIo/FilterOutputStreamImpl_t.h"
#include "KaPaxMsg/Exception_t.h"

namespace KaPaxIo {

FilterOutputStreamImpl_t::FilterOutputStreamImpl_t(const OutputStream_t& out) : out_(out) {
    if (out_.IsNull()) throw KaPaxMsg::IllegalArgumentError_t("FilterOutputStream: the wrapped stream is empty");
}

void FilterOutputStreamImpl_t::Write(const char* data, int length) { out_.Write(data, length); }

void FilterOutputStreamImpl_t::Flush() { out_.Flush(); }

void FilterOutputStreamImpl_t::Close() { out_.Close(); }

}  // namespace KaPaxIo
