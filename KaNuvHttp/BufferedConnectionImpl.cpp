/*
 * Buffered wrapper over one connection. The constructor builds the input and output buffers over
 * the wrapped connection's streams, and HasBufferedInput asks the wrapped layer only when its own
 * input buffer is empty.
 */
#include "KaNuvHttp/BufferedConnectionImpl.h"

namespace KaNuvHttp {

BufferedConnectionImpl::BufferedConnectionImpl(const KaPaxIo::Connection_t& connection, int inputSize, int outputSize)
    : connection_(connection),
      input_(connection_.GetInputStream(), inputSize),
      output_(connection_.GetOutputStream(), outputSize) {}

BufferedConnectionImpl::~BufferedConnectionImpl() {
    output_ = KaPaxIo::BufferedOutputStream_t();
    input_ = KaPaxIo::BufferedInputStream_t();
    connection_ = KaPaxIo::Connection_t();
}

// An exception from one close skips the closes after it.
void BufferedConnectionImpl::Close() {
    input_.Close();
    output_.Close();
    connection_.Close();
}

bool BufferedConnectionImpl::HasBufferedInput() {
    if (input_.GetBufferedCount() > 0) return true;
    KaPaxIo::ConnectionImpl_t* below = connection_.GetImpl();
    return below && below->HasBufferedInput();
}

}  // namespace KaNuvHttp
