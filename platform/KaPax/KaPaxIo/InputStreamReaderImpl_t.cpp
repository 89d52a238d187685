#include "KaPaxIo/InputStreamReaderImpl_t.h"
#include <algorithm>
#include <cstring>
#include "KaPaxMsg/Exception_t.h"

namespace KaPaxIo {

namespace {
constexpr int ByteBufSize = 32 * 1024;
}  // namespace

InputStreamReaderImpl_t::InputStreamReaderImpl_t(const InputStream_t& in, const KaPaxCodeset::Codeset_t& codeset)
    : in_(in), decoder_(codeset), bytes_(std::make_unique<char[]>(ByteBufSize)) {
    if (in_.IsNull()) throw KaPaxMsg::IllegalArgumentError_t("InputStreamReader: the stream is empty");
}

bool InputStreamReaderImpl_t::Fill() {
    text_.clear();
    pos_ = 0;
    // Each round either decodes something or ends; a read time-out leaves nothing half done.
    int emptyReads = 0;
    while (text_.empty()) {
        if (eof_) return false;
        const int r = in_.Read(bytes_.get(), ByteBufSize);
        if (r == 0 && ++emptyReads > MaxEmptyReads)
            throw IOException_t("InputStreamReader: the stream delivers no data");
        if (r < 0) {
            eof_ = true;
            decoder_.Decode(nullptr, 0, text_, true);
        } else {
            decoder_.Decode(bytes_.get(), r, text_, false);
        }
    }
    return true;
}

int InputStreamReaderImpl_t::Read(unsigned short* buffer, int length) {
    if (length <= 0) return 0;
    if (pos_ >= text_.size() && !Fill()) return -1;
    const size_t take = std::min(text_.size() - pos_, static_cast<size_t>(length));
    std::memcpy(buffer, text_.data() + pos_, take * sizeof(unsigned short));
    pos_ += take;
    return static_cast<int>(take);
}

void InputStreamReaderImpl_t::Close() {
    text_.clear();
    pos_ = 0;
    in_.Close();
}

}  // namespace KaPaxIo
