// One turn's share of a connection's input. While it holds its turn it exposes
// the connection stream's read window as its own, so single-byte reads through
// the sub-stream stay inline; the bytes taken are handed back before any call
// on the connection stream and before the turn passes on.
#pragma once
#include <memory>
#include "KaNuvHttp/SeqElement.h"
#include "KaPaxIo/InputStream_t.h"

namespace KaNuvHttp {

class SeqInputStreamImpl : public KaPaxIo::InputStreamImpl_t {
public:
    SeqInputStreamImpl(const KaPaxIo::InputStream_t& in, std::unique_ptr<SeqElement> element);
    ~SeqInputStreamImpl() override;

    int Read(char* buffer, int length) override;
    int Available() override;
    void Close() override;
    int ReadByteSlow() override;

private:
    class WindowLoan;

    void Acquire();
    void ReturnWindow() noexcept;
    void BorrowWindow() noexcept;

    KaPaxIo::InputStream_t in_;
    std::unique_ptr<SeqElement> element_;
    bool acquired_ = false;
    bool open_ = true;
};

}  // namespace KaNuvHttp
