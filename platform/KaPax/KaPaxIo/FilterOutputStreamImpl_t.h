// Base of output stream implementations that sit on another stream: holds the
// wrapped stream and forwards to it.
#pragma once
#include "KaPaxIo/OutputStreamImpl_t.h"
#include "KaPaxIo/OutputStream_t.h"

namespace KaPaxIo {

class FilterOutputStreamImpl_t : public OutputStreamImpl_t {
public:
    explicit FilterOutputStreamImpl_t(const OutputStream_t& out);
    ~FilterOutputStreamImpl_t() override = default;

    void Write(const char* data, int length) override;
    void Flush() override;
    void Close() override;

    const OutputStream_t& GetOutputStream() const noexcept { return out_; }

protected:
    OutputStream_t out_;
};

}  // namespace KaPaxIo
