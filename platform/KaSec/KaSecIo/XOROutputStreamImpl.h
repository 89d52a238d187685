// Output side of the scrambling streams (see XORKeystream for the transform):
// scrambles what is written and passes it on, optionally gathering it in a buffer.
#pragma once
#include <memory>
#include <string_view>
#include "KaPaxIo/FilterOutputStreamImpl_t.h"
#include "KaSecIo/XORKeystream.h"

namespace KaSecIo {

class XOROutputStreamImpl : public KaPaxIo::FilterOutputStreamImpl_t {
public:
    static constexpr int MaxBufferBytes = 1024 * 1024;

    // `bufferSize` 0: every Write is passed on before it returns (Flush flushes the
    // wrapped stream); larger sizes (cut to MaxBufferBytes) gather that many bytes first.
    XOROutputStreamImpl(const KaPaxIo::OutputStream_t& out, std::string_view key, int bufferSize);
    ~XOROutputStreamImpl() override;

    void Write(const char* data, int length) override;
    // Passes the gathered bytes on and flushes the wrapped stream.
    void Flush() override;
    // Flush, then close the wrapped stream; later writes throw IOException_t.
    void Close() override;

private:
    void Drain();

    XORKeystream keystream_;
    bool gather_;
    int capacity_;
    std::unique_ptr<char[]> buffer_;
    int count_ = 0;
    bool closed_ = false;
};

}  // namespace KaSecIo
