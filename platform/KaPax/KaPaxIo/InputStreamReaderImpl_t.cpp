#include "KaPaxIo/InputStreamReaderImpl_t.h"
#include <algorithm>
#include <cstring>
#include "KaPaxIo/CharArrayInputStreamImpl_t.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxStr/Utf.h"

namespace KaPaxIo {

namespace {
constexpr int ByteBufSize = 32 * 1024;
constexpr std::string_view Utf8ByteOrderMark = "\xEF\xBB\xBF";
}  // namespace

InputStreamReaderImpl_t::InputStreamReaderImpl_t(const InputStream_t& in, const KaPaxCodeset::Codeset_t& codeset)
    : in_(in), decoder_(codeset) {
    if (in_.IsNull()) throw KaPaxMsg::IllegalArgumentError_t("InputStreamReader: the stream is empty");
}

int InputStreamReaderImpl_t::ReadSome(char* buffer, int length) {
    for (int emptyReads = 0;; ++emptyReads) {
        const int r = in_.Read(buffer, length);
        if (r != 0) return r;
        if (emptyReads >= MaxEmptyReads) throw IOException_t("InputStreamReader: the stream delivers no data");
    }
}

template <class Text>
bool InputStreamReaderImpl_t::Fill(Text& text, size_t& pos) {
    text.clear();
    pos = 0;
    // Each round either decodes something or ends; a read time-out leaves nothing half done.
    while (text.empty()) {
        if (eof_) return false;
        // Made at the first read that needs it, and not cleared: a reader whose text is taken
        // in place or read as UTF-8 never uses it.
        if (!bytes_) bytes_.reset(new char[ByteBufSize]);
        const int r = ReadSome(bytes_.get(), ByteBufSize);
        if (r < 0) {
            eof_ = true;
            decoder_.Decode(nullptr, 0, text, true);
        } else {
            decoder_.Decode(bytes_.get(), r, text, false);
        }
    }
    return true;
}

int InputStreamReaderImpl_t::Read(unsigned short* buffer, int length) {
    if (length <= 0) return 0;
    if (utf8Pos_ < utf8_.size()) {
        // Left by ReadUtf8: always well-formed, so it widens exactly.
        text_ = KaPaxStr::Utf8ToUtf16(std::string_view(utf8_).substr(utf8Pos_));
        pos_ = 0;
        utf8_.clear();
        utf8Pos_ = 0;
    }
    if (pos_ >= text_.size() && !Fill(text_, pos_)) return -1;
    const size_t take = std::min(text_.size() - pos_, static_cast<size_t>(length));
    std::memcpy(buffer, text_.data() + pos_, take * sizeof(unsigned short));
    pos_ += take;
    return static_cast<int>(take);
}

int InputStreamReaderImpl_t::ReadUtf8(char* buffer, int length) {
    if (length < MinUtf8ReadBytes)
        throw KaPaxMsg::IllegalArgumentError_t("InputStreamReader: room for one UTF-8 sequence is needed");
    if (pos_ < text_.size()) {
        utf8_ = KaPaxStr::Utf16ToUtf8(std::u16string_view(text_).substr(pos_));
        utf8Pos_ = 0;
        text_.clear();
        pos_ = 0;
    }
    if (utf8Pos_ >= utf8_.size()) {
        // Well-formed UTF-8 needs no work but the check: the stream's bytes go straight into
        // `buffer`. The decoder takes over only where it has state (a sequence split between
        // reads, the byte order mark at the start) or something to repair.
        if (GetCodeset().IsUTF8() && decoder_.IsAtStart() && !eof_ && !bytes_) {
            // The first read of a UTF-8 stream also goes into `buffer`, and all of it through
            // the decoder, which drops a byte order mark: a small body (an RPC call) then needs
            // no buffer of the reader's own.
            const int r = ReadSome(buffer, std::min(length, ByteBufSize));
            utf8_.clear();
            utf8Pos_ = 0;
            if (r >= 0) {
                decoder_.Decode(buffer, r, utf8_, false);
            } else {
                eof_ = true;
                decoder_.Decode(nullptr, 0, utf8_, true);
            }
        } else if (GetCodeset().IsUTF8() && !decoder_.IsAtStart() && decoder_.GetPendingCount() == 0 && !eof_) {
            const int r = ReadSome(buffer, std::min(length, ByteBufSize));
            if (r >= 0) {
                const size_t good = KaPaxStr::WellFormedUtf8Length(buffer, static_cast<size_t>(r));
                utf8_.clear();
                utf8Pos_ = 0;
                decoder_.Decode(buffer + good, r - static_cast<int>(good), utf8_, false);
                if (good > 0) return static_cast<int>(good);
            } else {
                eof_ = true;
                utf8_.clear();
                utf8Pos_ = 0;
                decoder_.Decode(nullptr, 0, utf8_, true);
            }
        }
        if (utf8Pos_ >= utf8_.size() && !Fill(utf8_, utf8Pos_)) return -1;
    }
    size_t take = std::min(utf8_.size() - utf8Pos_, static_cast<size_t>(length));
    // Back to the start of a sequence cut by the end of the room.
    if (take < utf8_.size() - utf8Pos_)
        while ((static_cast<unsigned char>(utf8_[utf8Pos_ + take]) & 0xC0) == 0x80) --take;
    std::memcpy(buffer, utf8_.data() + utf8Pos_, take);
    utf8Pos_ += take;
    return static_cast<int>(take);
}

std::string_view InputStreamReaderImpl_t::TakeRestUtf8(size_t maxBytes) {
    // The read window of a stream over a byte array is all that is left of it.
    auto* in = dynamic_cast<CharArrayInputStreamImpl_t*>(in_.GetImpl());
    if (restRefused_ || !CanReadUtf8() || utf8Pos_ < utf8_.size() || eof_ || decoder_.GetPendingCount() != 0 || !in)
        return {};
    std::string_view rest(in->rdPtr_, static_cast<size_t>(in->rdEnd_ - in->rdPtr_));
    // Dropped here as the decoder drops it at the start of the text.
    if (decoder_.IsAtStart() && rest.starts_with(Utf8ByteOrderMark)) rest.remove_prefix(Utf8ByteOrderMark.size());
    if (rest.empty()) return {};
    // Checked once only: a rest with bytes to repair is read piece by piece through the decoder.
    if (rest.size() > maxBytes || KaPaxStr::WellFormedUtf8Length(rest.data(), rest.size()) != rest.size()) {
        restRefused_ = true;
        return {};
    }
    in->rdPtr_ = in->rdEnd_;
    return rest;
}

void InputStreamReaderImpl_t::Close() {
    text_.clear();
    pos_ = 0;
    utf8_.clear();
    utf8Pos_ = 0;
    in_.Close();
}

}  // namespace KaPaxIo
