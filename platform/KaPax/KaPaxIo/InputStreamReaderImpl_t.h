// Reader that decodes the bytes of an input stream in a codeset.
#pragma once
#include <memory>
#include <string>
#include "KaPaxCodeset/Codeset_t.h"
#include "KaPaxCodeset/Decoder_t.h"
#include "KaPaxIo/InputStream_t.h"
#include "KaPaxIo/ReaderImpl_t.h"

namespace KaPaxIo {

class InputStreamReaderImpl_t : public ReaderImpl_t {
public:
    // A stream answers a read with at least one byte or the end; one that keeps answering 0 is broken.
    static constexpr int MaxEmptyReads = 64;
    InputStreamReaderImpl_t(const InputStream_t& in, const KaPaxCodeset::Codeset_t& codeset);
    ~InputStreamReaderImpl_t() override = default;

    int Read(unsigned short* buffer, int length) override;
    void Close() override;

    const KaPaxCodeset::Codeset_t& GetCodeset() const noexcept { return decoder_.GetCodeset(); }

private:
    // Decodes more text; false at the end of the stream.
    bool Fill();

    InputStream_t in_;
    KaPaxCodeset::Decoder_t decoder_;
    std::unique_ptr<char[]> bytes_;
    std::u16string text_;
    size_t pos_ = 0;
    bool eof_ = false;
};

}  // namespace KaPaxIo
