// Input side of the scrambling streams (see XORKeystream for the transform):
// undoes what XOROutputStreamImpl did with the same key over the same bytes.
#pragma once
#include <memory>
#include <string_view>
#include "KaPaxIo/FilterInputStreamImpl_t.h"
#include "KaSecIo/XORKeystream.h"

namespace KaSecIo {

class XORInputStreamImpl : public KaPaxIo::FilterInputStreamImpl_t {
public:
    static constexpr int MaxBufferBytes = 1024 * 1024;

    // `bufferSize` 0: reads only as much from the wrapped stream as the caller asks
    // for; larger sizes (cut to MaxBufferBytes) read ahead up to that many bytes.
    XORInputStreamImpl(const KaPaxIo::InputStream_t& in, std::string_view key, int bufferSize);
    ~XORInputStreamImpl() override;

    int Read(char* buffer, int length) override;
    int Available() override;
    int ReadByteSlow() override;
    void Close() override;

private:
    int Refill();

    XORKeystream keystream_;
    int capacity_;
    std::unique_ptr<char[]> buffer_;
};

}  // namespace KaSecIo
