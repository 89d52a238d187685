/*
 * Reads UTF-16 units from another reader through a buffer of size_ units, where [pos_, end_) holds
 * the units not yet handed out. Both Read overloads refill only when that window is empty.
 * ReadLine scans it for LF, refilling as it goes, and returns the line in UTF-8. Close empties the
 * window before closing the wrapped reader.
 */
#include "KaPaxIo/BufferedReaderImpl_t.h"
#include <algorithm>
#include <cstring>
#include <string>
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxStr/Utf.h"

namespace KaPaxIo {

BufferedReaderImpl_t::BufferedReaderImpl_t(const Reader_t& in, int size)
    : in_(in), size_(size <= 0 ? DefaultSize : std::min(size, MaxSizeUnits)) {
    if (in_.IsNull()) throw KaPaxMsg::IllegalArgumentError_t("BufferedReader: the reader is empty");
    buf_ = std::make_unique<unsigned short[]>(static_cast<size_t>(size_));
}

bool BufferedReaderImpl_t::Fill() {
    const int r = in_.Read(buf_.get(), size_);
    // A result of 0 or less counts as the end and leaves the window as it was, so the callers
    // report -1.
    if (r <= 0) return false;
    pos_ = 0;
    end_ = r;
    return true;
}

int BufferedReaderImpl_t::Read(unsigned short* buffer, int length) {
    if (length <= 0) return 0;
    if (pos_ >= end_) {
        // With an empty buffer and a request at least its size, reading straight into the caller's
        // memory saves a copy.
        if (length >= size_) return in_.Read(buffer, length);
        if (!Fill()) return -1;
    }
    const int take = std::min(end_ - pos_, length);
    std::memcpy(buffer, buf_.get() + pos_, static_cast<size_t>(take) * sizeof(unsigned short));
    pos_ += take;
    return take;
}

int BufferedReaderImpl_t::Read() {
    if (pos_ >= end_ && !Fill()) return -1;
    return buf_[static_cast<size_t>(pos_++)];
}

KaPaxArray::CharArray_t BufferedReaderImpl_t::ReadLine() {
    std::u16string line;
    bool any = false;
    for (;;) {
        if (pos_ >= end_ && !Fill()) break;
        any = true;
        const unsigned short* start = buf_.get() + pos_;
        const unsigned short* stop = buf_.get() + end_;
        // When no LF is in the window, lf equals stop, the whole window is taken and the loop
        // refills.
        const unsigned short* lf = std::find(start, stop, static_cast<unsigned short>('\n'));
        line.append(reinterpret_cast<const char16_t*>(start), static_cast<size_t>(lf - start));
        pos_ = static_cast<int>(lf - buf_.get());
        // One unit beyond the limit may be the CR of a CR LF.
        if (line.size() > static_cast<size_t>(MaxLineUnits) + 1)
            throw IOException_t("BufferedReader::ReadLine: line too long");
        if (lf != stop) {
            // Consumes the LF, so the next line starts after it.
            ++pos_;
            // Only a CR directly before the LF is dropped; a CR elsewhere stays in the line.
            if (!line.empty() && line.back() == u'\r') line.pop_back();
            break;
        }
    }
    // any stays false only when the first fill already finds the end, so text ending in "abc\n"
    // gives "abc" and then EOFException_t, not an empty line.
    if (!any) throw EOFException_t("BufferedReader::ReadLine: end of stream");
    // Checked again after the CR is gone: a line of MaxLineUnits + 1 units that ended without CR
    // LF passes the loop's check but fails here.
    if (line.size() > static_cast<size_t>(MaxLineUnits)) throw IOException_t("BufferedReader::ReadLine: line too long");
    return KaPaxArray::CharArray_t(KaPaxStr::Utf16ToUtf8(line));
}

void BufferedReaderImpl_t::Close() {
    pos_ = end_ = 0;
    in_.Close();
}

}  // namespace KaPaxIo
