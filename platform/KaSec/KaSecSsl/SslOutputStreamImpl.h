// Output stream of an SslConnection: application data, encrypted and passed to the
// underlying stream. Flush flushes the underlying stream.
#pragma once
#include "KaPaxIo/OutputStreamImpl_t.h"
#include "KaPaxRef/Ref_t.h"
#include "KaSecSsl/SslConnectionImpl.h"

namespace KaSecSsl {

class SslOutputStreamImpl : public KaPaxIo::OutputStreamImpl_t {
public:
    explicit SslOutputStreamImpl(SslConnectionImpl* connection) : connection_(connection) {}
    ~SslOutputStreamImpl() override;

    void Write(const char* data, int length) override { connection_->Write(data, length); }
    void Flush() override { connection_->Flush(); }
    // Sends the closing alert and closes the underlying output stream.
    void Close() override { connection_->CloseOutput(); }

private:
    KaPaxRef::Ref_t<SslConnectionImpl> connection_;
};

}  // namespace KaSecSsl
