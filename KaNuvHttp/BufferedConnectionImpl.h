// Implementation of BufferedConnection: the wrapped connection and its two buffered streams.
#pragma once
#include "KaPaxIo/BufferedInputStream_t.h"
#include "KaPaxIo/BufferedOutputStream_t.h"
#include "KaPaxIo/ConnectionImpl_t.h"
#include "KaPaxIo/Connection_t.h"

namespace KaNuvHttp {

class BufferedConnectionImpl : public KaPaxIo::ConnectionImpl_t {
public:
    BufferedConnectionImpl(const KaPaxIo::Connection_t& connection, int inputSize, int outputSize);
    // Lets go of the streams and the wrapped connection without closing them.
    ~BufferedConnectionImpl() override;

    KaPaxIo::InputStream_t GetInputStream() override { return input_; }
    KaPaxIo::OutputStream_t GetOutputStream() override { return output_; }
    // Input, output, then the wrapped connection; the first failure stops it.
    void Close() override;
    // Bytes of the peer already in the input buffer, or in the layer below: a socket
    // set serves the connection again for them without waiting for the network.
    bool HasBufferedInput() override;

    const KaPaxIo::BufferedInputStream_t& GetBufferedInputStream() const noexcept { return input_; }
    const KaPaxIo::BufferedOutputStream_t& GetBufferedOutputStream() const noexcept { return output_; }

private:
    KaPaxIo::Connection_t connection_;
    KaPaxIo::BufferedInputStream_t input_;
    KaPaxIo::BufferedOutputStream_t output_;
};

}  // namespace KaNuvHttp
