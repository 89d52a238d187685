// Implementation of BufferedConnection: the wrapped connection and its two buffered streams.
#pragma once
#include <atomic>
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
    // Takes no lock and never touches the buffer, so it may be asked while another
    // thread reads: the count it answers from is published by the reading thread at
    // every call into the stream and whenever bytes enter the buffer. Bytes taken
    // through the stream's inline single-byte path are accounted at the reader's
    // next call, so a stale answer can only be a true that finds the buffer empty,
    // never a false that leaves bytes unserved.
    bool HasBufferedInput() override;
    // Writing without waiting goes to the wrapped connection once the output buffer is empty;
    // bytes still in the buffer (written through the stream earlier) are flushed first, and that
    // flush may wait.
    int WriteNow(const char* data, int length) override;
    bool FlushNow() override;
    // For the reading thread when it stops reading for now (a socket set's handler at the end of
    // its Process): publishes the exact count, so that a stale true never sends a thread back to
    // block on an empty buffer. `usable` false: what is left can only be completed by more bytes
    // from the network (a read ran out of time), so nobody is sent back before they arrive.
    // An empty input buffer also gives its storage back until the next read needs it: an idle
    // kept-alive connection then costs no buffer. A buffer that holds bytes keeps them.
    void PublishBufferedInput(bool usable) noexcept;
    // For the reading thread between its reads: whether bytes wait in the input buffer or in the
    // layer below, exact (the inline single-byte path included) without publishing anything.
    bool HoldsInput();
    // Off: the buffer takes only bytes the layer below holds right now, and a fill that would
    // wait for the peer throws InterruptedIOException_t at once, as a read time-out would; the
    // bytes already buffered stay. For a thread that must never wait for a slow client.
    void SetWaitForInput(bool wait) noexcept;

    const KaPaxIo::BufferedInputStream_t& GetBufferedInputStream() const noexcept { return input_; }
    const KaPaxIo::BufferedOutputStream_t& GetBufferedOutputStream() const noexcept { return output_; }

private:
    KaPaxIo::Connection_t connection_;
    // Published by the input buffer's implementation, which input_ keeps alive.
    const std::atomic<int>* waiting_ = nullptr;
    KaPaxIo::BufferedInputStream_t input_;
    KaPaxIo::BufferedOutputStream_t output_;
};

}  // namespace KaNuvHttp
