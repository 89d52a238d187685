// Base of input stream implementations that sit on another stream: holds the
// wrapped stream and forwards to it. Skip and ReadByteSlow are deliberately not
// forwarded, so a subclass that limits or transforms Read stays in control of them.
#pragma once
#include "KaPaxIo/InputStreamImpl_t.h"
#include "KaPaxIo/InputStream_t.h"

namespace KaPaxIo {

class FilterInputStreamImpl_t : public InputStreamImpl_t {
public:
    explicit FilterInputStreamImpl_t(const InputStream_t& in);
    ~FilterInputStreamImpl_t() override = default;

    int Read(char* buffer, int length) override;
    int Available() override;
    void Close() override;

    const InputStream_t& GetInputStream() const noexcept { return in_; }

protected:
    InputStream_t in_;
};

}  // namespace KaPaxIo
