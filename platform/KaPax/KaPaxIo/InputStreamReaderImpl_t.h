// Reader that decodes the bytes of an input stream in a codeset.
#pragma once
#include <memory>
#include <string>
#include <string_view>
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
    // The U+FFFD the decoder has put in place of undecodable bytes so far.
    size_t GetReplacedCount() const noexcept { return decoder_.GetReplacedCount(); }

    // The text as UTF-8 instead of UTF-16, for a consumer that wants bytes (the XML parser):
    // the UTF-8 form of what Read would deliver. Up to `length` bytes (at least
    // MinUtf8ReadBytes), never a partial sequence; the count, or -1 at the end. Read and
    // ReadUtf8 may alternate, except that a surrogate pair split by Read reads as U+FFFD.
    static constexpr int MinUtf8ReadBytes = 4;
    int ReadUtf8(char* buffer, int length);
    // True when ReadUtf8 takes the stream's bytes as they are, checked but never widened to
    // UTF-16 and back: a UTF-8 stream with no UTF-16 text held back for Read.
    bool CanReadUtf8() const noexcept { return GetCodeset().IsUTF8() && pos_ >= text_.size(); }
    // Everything left, at once and in place, when the stream is over a byte array and holds
    // well-formed UTF-8 of at most `maxBytes` and nothing is held back here: the bytes then
    // count as read and stay valid while the stream lives. Empty otherwise, and from the first
    // rest refused for its bytes or its length on (it cannot come right later): ReadUtf8 reads.
    std::string_view TakeRestUtf8(size_t maxBytes);

private:
    // One read of the stream: at least one byte, or -1 at its end.
    int ReadSome(char* buffer, int length);
    // Decodes more text into `text` from its start; false at the end of the stream.
    template <class Text>
    bool Fill(Text& text, size_t& pos);

    InputStream_t in_;
    KaPaxCodeset::Decoder_t decoder_;
    std::unique_ptr<char[]> bytes_;
    std::u16string text_;
    size_t pos_ = 0;
    std::string utf8_;  // what ReadUtf8 has decoded and not yet handed out, from utf8Pos_
    size_t utf8Pos_ = 0;
    bool eof_ = false;
    bool restRefused_ = false;
};

}  // namespace KaPaxIo
