/*
 * Wraps `out` in an unbuffered scrambling implementation keyed by Key, so each Write passes
 * straight on.
 */
#include "KaSecIo/XOROutputStream.h"

#include "KaSecIo/XOROutputStreamImpl.h"

namespace KaSecIo {

XOROutputStream::XOROutputStream(const KaPaxIo::OutputStream_t& out)
    : FilterOutputStream_t(new XOROutputStreamImpl(out, Key, 0)) {}

XOROutputStream::~XOROutputStream() = default;

}  // namespace KaSecIo
