// Writer that encodes text in a codeset onto an output stream. The encoded bytes
// collect in a small buffer; Flush, Close and the release of the last handle
// pass them on.
#pragma once
#include <string>
#include "KaPaxCodeset/Codeset_t.h"
#include "KaPaxCodeset/Encoder_t.h"
#include "KaPaxIo/OutputStream_t.h"
#include "KaPaxIo/WriterImpl_t.h"

namespace KaPaxIo {

class OutputStreamWriterImpl_t : public WriterImpl_t {
public:
    OutputStreamWriterImpl_t(const OutputStream_t& out, const KaPaxCodeset::Codeset_t& codeset);
    // Passes on what is still buffered (failures are dropped; call Flush to see them).
    ~OutputStreamWriterImpl_t() override;

    void Write(const unsigned short* text, int length) override;
    void Flush() override;
    // Ends the text in the codeset, writes it out and closes the stream.
    void Close() override;

    const KaPaxCodeset::Codeset_t& GetCodeset() const noexcept { return encoder_.GetCodeset(); }

private:
    void WriteBytes();

    OutputStream_t out_;
    KaPaxCodeset::Encoder_t encoder_;
    std::string bytes_;
    bool closed_ = false;
};

}  // namespace KaPaxIo
