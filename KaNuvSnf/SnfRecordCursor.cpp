/*
 * Reads byte ranges of a file through a cached window of up to WindowBytes, which is refilled from
 * the current position whenever a read starts outside it. A read either delivers all bytes asked
 * for or fails with its position restored.
 */
#include "KaNuvSnf/SnfRecordCursor.h"
#include <algorithm>
#include <cstring>

namespace KaNuvSnf {

SnfRecordCursor::SnfRecordCursor(const RandomAccessFile& file, uint64_t start, uint64_t end)
    : file_(file), pos_(std::min(start, end)), end_(end) {}

bool SnfRecordCursor::Read(void* out, uint64_t n) {
    if (n > Remaining()) return false;
    char* dest = static_cast<char*>(out);
    const uint64_t start = pos_;
    uint64_t left = n;
    while (left > 0) {
        if (pos_ < windowStart_ || pos_ >= windowStart_ + windowLength_) {
            window_.resize(WindowBytes);
            const uint64_t want = std::min<uint64_t>(WindowBytes, end_ - pos_);
            file_.Seek(static_cast<long>(pos_));
            uint64_t got = 0;
            while (got < want) {
                const int r = file_.Read(window_.data() + got, static_cast<int>(want - got));
                if (r <= 0) break;
                got += static_cast<uint64_t>(r);
            }
            windowStart_ = pos_;
            windowLength_ = got;
            // The file is shorter than its length said (it shrank under us): what is missing is not there.
            if (got == 0) {
                // Bytes already copied into out stay there, but the position goes back to where
                // the call began.
                pos_ = start;
                return false;
            }
        }
        const uint64_t inWindow = windowStart_ + windowLength_ - pos_;
        const uint64_t take = std::min(inWindow, left);
        std::memcpy(dest, window_.data() + (pos_ - windowStart_), take);
        dest += take;
        pos_ += take;
        left -= take;
    }
    return true;
}

bool SnfRecordCursor::Skip(uint64_t n) {
    if (n > Remaining()) return false;
    pos_ += n;
    return true;
}

}  // namespace KaNuvSnf
