// Counting filter behind FixedSizeInputStream.
#pragma once
#include "KaPaxIo/FilterInputStreamImpl_t.h"

namespace KaNuvHttp {

class FixedSizeInputStreamImpl : public KaPaxIo::FilterInputStreamImpl_t {
public:
    // Scratch buffer with which Close drains the unread rest of the body.
    static constexpr int DrainBufferBytes = 1024;

    FixedSizeInputStreamImpl(const KaPaxIo::InputStream_t& in, int length);
    ~FixedSizeInputStreamImpl() override;

    int Read(char* buffer, int length) override;
    int Available() override;
    void Close() override;

private:
    // The announced length, for the message of a body cut short.
    int length_;
    int remaining_;
    bool open_ = true;
};

}  // namespace KaNuvHttp
