// Counting filter behind FixedSizeOutputStream.
#pragma once
#include "KaPaxIo/FilterOutputStreamImpl_t.h"

namespace KaNuvHttp {

// A filter over an output stream, built with an int length; Write, Flush and Close override those
// of the filter base, and open_ starts true.
class FixedSizeOutputStreamImpl : public KaPaxIo::FilterOutputStreamImpl_t {
public:
    FixedSizeOutputStreamImpl(const KaPaxIo::OutputStream_t& out, int length);
    ~FixedSizeOutputStreamImpl() override;

    void Write(const char* data, int length) override;
    void Flush() override;
    void Close() override;

private:
    int remaining_;
    bool open_ = true;
};

}  // namespace KaNuvHttp
