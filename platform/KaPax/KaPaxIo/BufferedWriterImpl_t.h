// Writer with a buffer in front of another writer. The release of the last handle
// passes on what is still buffered.
#pragma once
#include <memory>
#include "KaPaxIo/WriterImpl_t.h"
#include "KaPaxIo/Writer_t.h"

namespace KaPaxIo {

class BufferedWriterImpl_t : public WriterImpl_t {
public:
    static constexpr int DefaultSize = 8192;
    static constexpr int MaxSizeUnits = 4 * 1024 * 1024;

    BufferedWriterImpl_t(const Writer_t& out, int size);
    // Failures while passing on the rest are dropped; call Flush to see them.
    ~BufferedWriterImpl_t() override;

    void Write(const unsigned short* text, int length) override;
    void Flush() override;
    void Close() override;

private:
    void FlushBuffer();

    Writer_t out_;
    std::unique_ptr<unsigned short[]> buf_;
    int size_;
    int count_ = 0;
    bool closed_ = false;
};

}  // namespace KaPaxIo
