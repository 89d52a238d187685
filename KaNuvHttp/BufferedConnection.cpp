#include "KaNuvHttp/BufferedConnection.h"

#include <new>

#include "KaNuvCore/Object.h"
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

namespace BufferedConnection_LNS {

BufferedConnectionImpl* CheckedBuffered(KaPaxIo::ConnectionImpl_t* impl, const char* member, int line) {
    if (!impl) KaNuvCore::Object::ThrowNullHandle(KaNuvCore::ExceptionTracer::HttpServer, member, __FILE__, line);
    return static_cast<BufferedConnectionImpl*>(impl);
}

}  // namespace BufferedConnection_LNS

using namespace BufferedConnection_LNS;

BufferedConnection::BufferedConnection(const KaPaxIo::Connection_t& connection)
    : BufferedConnection(connection, KaPaxIo::BufferedInputStreamImpl_t::DefaultSize,
                         KaPaxIo::BufferedOutputStreamImpl_t::DefaultSize) {}

// An exhausted heap leaves the handle empty; its first use then reports it.
BufferedConnection::BufferedConnection(const KaPaxIo::Connection_t& connection, int inputSize, int outputSize)
    : KaPaxIo::Connection_t(new (std::nothrow) BufferedConnectionImpl(connection, inputSize, outputSize)) {}

BufferedConnection::~BufferedConnection() = default;

KaPaxIo::InputStream_t BufferedConnection::GetInputStream() const {
    return CheckedBuffered(impl_.Get(), "BufferedConnection::GetInputStream()", __LINE__)->GetInputStream();
}

KaPaxIo::OutputStream_t BufferedConnection::GetOutputStream() const {
    return CheckedBuffered(impl_.Get(), "BufferedConnection::GetOutputStream()", __LINE__)->GetOutputStream();
}

KaPaxIo::BufferedInputStream_t BufferedConnection::GetBufferedInputStream() const {
    return CheckedBuffered(impl_.Get(), "BufferedConnection::GetBufferedInputStream()", __LINE__)
        ->GetBufferedInputStream();
}

KaPaxIo::BufferedOutputStream_t BufferedConnection::GetBufferedOutputStream() const {
    return CheckedBuffered(impl_.Get(), "BufferedConnection::GetBufferedOutputStream()", __LINE__)
        ->GetBufferedOutputStream();
}

}  // namespace KaNuvHttp
