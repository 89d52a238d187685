// Input stream of an SslConnection: the application data of the session.
#pragma once
#include "KaPaxIo/InputStreamImpl_t.h"
#include "KaPaxRef/Ref_t.h"
#include "KaSecSsl/SslConnectionImpl.h"

namespace KaSecSsl {

class SslInputStreamImpl : public KaPaxIo::InputStreamImpl_t {
public:
    explicit SslInputStreamImpl(SslConnectionImpl* connection) : connection_(connection) {}
    ~SslInputStreamImpl() override;

    // A read time-out of the underlying stream throws InterruptedIOException_t; the
    // stream stays usable and the next Read continues the same record.
    int Read(char* buffer, int length) override { return connection_->Read(buffer, length); }
    // Never blocks; -1 once the peer sent its closing alert or closed the connection.
    int Available() override { return connection_->Available(); }
    void Close() override { connection_->CloseInput(); }

private:
    KaPaxRef::Ref_t<SslConnectionImpl> connection_;
};

}  // namespace KaSecSsl
