// Counting filter behind FixedSizeInputStream.
#pragma once
#include "KaPaxIo/FilterInputStreamImpl_t.h"

namespace KaNuvHttp {

class FixedSizeInputStreamImpl : public KaPaxIo::FilterInputStreamImpl_t {
public:
    FixedSizeInputStreamImpl(const KaPaxIo::InputStream_t& in, int length);
    ~FixedSizeInputStreamImpl() override;

    int Read(char* buffer, int length) override;
    int Available() override;
    void Close() override;

private:
    // Declared noreturn, so it never returns to its caller, and code after a call to it is
    // unreachable.
    [[noreturn]] void FailClosed(int line);

    // Has no default initializer, so the constructor is where it gets its value.
    int remaining_;
    bool open_ = true;
};

}  // namespace KaNuvHttp
