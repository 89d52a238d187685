/*
 * Wraps a connection in buffered input and output streams behind a Connection_t handle whose
 * implementation is a BufferedConnectionImpl. That implementation takes the wrapped connection's
 * two streams when it is built and keeps them alongside the connection. Each getter on the handle
 * first checks that an implementation exists and throws IllegalStateError_t if not, then casts and
 * forwards to it.
 */
#include "KaNuvHttp/BufferedConnection.h"

#include <new>

#include "KaNuvCore/Messages.h"
#include "KaNuvHttp/BufferedConnectionImpl.h"

namespace KaNuvHttp {

// connection_ is declared before input_ and output_, so it is set before the streams read from it.
// Reordering the members would make the streams read an unconstructed connection.
BufferedConnectionImpl::BufferedConnectionImpl(const KaPaxIo::Connection_t& connection, int inputSize, int outputSize)
    : connection_(connection),
      input_(connection_.GetInputStream(), inputSize),
      output_(connection_.GetOutputStream(), outputSize) {}

// Drops the handles in reverse order of construction: the streams go before the connection they
// came from.
BufferedConnectionImpl::~BufferedConnectionImpl() {
    output_ = KaPaxIo::BufferedOutputStream_t();
    input_ = KaPaxIo::BufferedInputStream_t();
    connection_ = KaPaxIo::Connection_t();
}

void BufferedConnectionImpl::Close() {
    input_.Close();
    output_.Close();
    connection_.Close();
}

// Returns false when its own buffer is empty and the wrapped connection has no implementation.
bool BufferedConnectionImpl::HasBufferedInput() {
    if (input_.GetBufferedCount() > 0) return true;
    KaPaxIo::ConnectionImpl_t* below = connection_.GetImpl();
    return below && below->HasBufferedInput();
}

namespace {

// Relies on a BufferedConnection's implementation being the BufferedConnectionImpl its constructor
// created.
BufferedConnectionImpl* Buffered(KaPaxIo::ConnectionImpl_t* impl) { return static_cast<BufferedConnectionImpl*>(impl); }

}  // namespace

// Uses the default buffer sizes of the buffered stream implementations.
BufferedConnection::BufferedConnection(const KaPaxIo::Connection_t& connection)
    : BufferedConnection(connection, KaPaxIo::BufferedInputStreamImpl_t::DefaultSize,
                         KaPaxIo::BufferedOutputStreamImpl_t::DefaultSize) {}

// An exhausted heap leaves the handle empty; its first use then reports it.
BufferedConnection::BufferedConnection(const KaPaxIo::Connection_t& connection, int inputSize, int outputSize)
    : KaPaxIo::Connection_t(new (std::nothrow) BufferedConnectionImpl(connection, inputSize, outputSize)) {}

BufferedConnection::~BufferedConnection() = default;

// Returns the buffered input stream as a plain InputStream_t.
KaPaxIo::InputStream_t BufferedConnection::GetInputStream() const {
    if (!impl_.Get())
        NUV_THROW(KaPaxMsg::IllegalStateError_t, HttpServer,
                  KaNuvCore::Messages::Warn(KaNuvCore::Messages::NullPointer)
                      << "BufferedConnection::GetInputStream()");
    return Buffered(impl_.Get())->GetInputStream();
}

KaPaxIo::OutputStream_t BufferedConnection::GetOutputStream() const {
    if (!impl_.Get())
        NUV_THROW(KaPaxMsg::IllegalStateError_t, HttpServer,
                  KaNuvCore::Messages::Warn(KaNuvCore::Messages::NullPointer)
                      << "BufferedConnection::GetOutputStream()");
    return Buffered(impl_.Get())->GetOutputStream();
}

KaPaxIo::BufferedInputStream_t BufferedConnection::GetBufferedInputStream() const {
    if (!impl_.Get())
        NUV_THROW(KaPaxMsg::IllegalStateError_t, HttpServer,
                  KaNuvCore::Messages::Warn(KaNuvCore::Messages::NullPointer)
                      << "BufferedConnection::GetBufferedInputStream()");
    return Buffered(impl_.Get())->GetBufferedInputStream();
}

KaPaxIo::BufferedOutputStream_t BufferedConnection::GetBufferedOutputStream() const {
    if (!impl_.Get())
        NUV_THROW(KaPaxMsg::IllegalStateError_t, HttpServer,
                  KaNuvCore::Messages::Warn(KaNuvCore::Messages::NullPointer)
                      << "BufferedConnection::GetBufferedOutputStream()");
    return Buffered(impl_.Get())->GetBufferedOutputStream();
}

}  // namespace KaNuvHttp
