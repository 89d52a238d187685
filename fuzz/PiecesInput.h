// An input stream for fuzz targets that serves wire bytes in pieces of at most a given
// size and throws one read time-out when it reaches a given offset, so that a target can
// check that a reader resumes after a time-out exactly where it stopped.
#pragma once
#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>

#include "KaPaxIo/IOException_t.h"
#include "KaPaxIo/InputStreamImpl_t.h"

namespace KaNuvFuzz {

class PiecesImpl : public KaPaxIo::InputStreamImpl_t {
public:
    // No time-out when `timeOutAt` is past the end.
    PiecesImpl(std::string bytes, size_t piece, size_t timeOutAt = static_cast<size_t>(-1))
        : bytes_(std::move(bytes)), piece_(piece), timeOutAt_(timeOutAt) {}
    int Read(char* buffer, int length) override {
        if (length <= 0) return 0;
        if (at_ == timeOutAt_ && !timedOut_) {
            timedOut_ = true;
            throw KaPaxIo::InterruptedIOException_t("time-out");
        }
        if (at_ >= bytes_.size()) return -1;
        size_t end = at_ < timeOutAt_ ? std::min(timeOutAt_, bytes_.size()) : bytes_.size();
        size_t n = std::min({static_cast<size_t>(length), piece_, end - at_});
        bytes_.copy(buffer, n, at_);
        at_ += n;
        return static_cast<int>(n);
    }

private:
    std::string bytes_;
    size_t piece_;
    size_t timeOutAt_;
    size_t at_ = 0;
    bool timedOut_ = false;
};

}  // namespace KaNuvFuzz
