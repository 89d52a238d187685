// Test input stream that hands out a text in pieces cut at chosen offsets,
// through the platform's inline read window, and can fail once at a chosen
// offset with an end of stream or a read time-out before going on with the
// rest. Readers that keep their place between calls must give the same result
// however their input is cut and wherever it fails.
#pragma once
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "KaPaxIo/IOException_t.h"
#include "KaPaxIo/InputStream_t.h"

namespace KaNuvHttpTest {

class ChunkyInputStreamImpl : public KaPaxIo::InputStreamImpl_t {
public:
    enum class Fault { None, EndOfStream, TimeOut };

    // `cuts`: offsets at which a piece ends (a read never crosses one). The fault,
    // if any, happens once when the reader first needs the byte at `faultAt`
    // (faultAt == data.size() fails at the very end).
    ChunkyInputStreamImpl(std::string data, std::vector<size_t> cuts, Fault fault = Fault::None, size_t faultAt = 0)
        : data_(std::move(data)), cuts_(std::move(cuts)), fault_(fault), faultAt_(faultAt) {
        if (fault_ != Fault::None) cuts_.push_back(faultAt_);
        cuts_.push_back(data_.size());
        std::sort(cuts_.begin(), cuts_.end());
        cuts_.erase(std::unique(cuts_.begin(), cuts_.end()), cuts_.end());
        rdPtr_ = rdEnd_ = data_.data();
    }

    int ReadByteSlow() override {
        if (!NextPiece()) return -1;
        return static_cast<unsigned char>(*rdPtr_++);
    }

    int Read(char* buffer, int length) override {
        ++reads;
        if (length <= 0) return 0;
        if (rdPtr_ == rdEnd_ && !NextPiece()) return -1;
        int n = std::min(length, static_cast<int>(rdEnd_ - rdPtr_));
        std::memcpy(buffer, rdPtr_, static_cast<size_t>(n));
        rdPtr_ += n;
        return n;
    }

    int Available() override { return static_cast<int>(rdEnd_ - rdPtr_); }

    // Bytes handed out so far.
    size_t Position() const { return static_cast<size_t>(rdPtr_ - data_.data()); }
    // True once after the injected fault has happened: the caller's failure was ours.
    bool TakeFault() {
        bool f = fired_ && !acknowledged_;
        if (f) acknowledged_ = true;
        return f;
    }

    int reads = 0;

private:
    // Opens the window on the next piece; false at the end of the data (or for an injected end).
    bool NextPiece() {
        size_t pos = Position();
        if (fault_ != Fault::None && !fired_ && pos == faultAt_) {
            fired_ = true;
            if (fault_ == Fault::TimeOut) throw KaPaxIo::InterruptedIOException_t("injected read time-out");
            return false;
        }
        if (pos >= data_.size()) return false;
        size_t end = *std::upper_bound(cuts_.begin(), cuts_.end(), pos);
        rdPtr_ = data_.data() + pos;
        rdEnd_ = data_.data() + end;
        return true;
    }

    std::string data_;
    std::vector<size_t> cuts_;
    Fault fault_;
    size_t faultAt_;
    bool fired_ = false;
    bool acknowledged_ = false;
};

// Cut after every byte.
inline std::vector<size_t> EveryByte(size_t size) {
    std::vector<size_t> v;
    for (size_t i = 1; i < size; ++i) v.push_back(i);
    return v;
}

// A stream handle and the implementation it holds, for inspecting it afterwards.
struct ChunkyStream {
    ChunkyStream(std::string data, std::vector<size_t> cuts,
                 ChunkyInputStreamImpl::Fault fault = ChunkyInputStreamImpl::Fault::None, size_t faultAt = 0)
        : impl(new ChunkyInputStreamImpl(std::move(data), std::move(cuts), fault, faultAt)), stream(impl) {}

    ChunkyInputStreamImpl* impl;
    KaPaxIo::InputStream_t stream;
};

}  // namespace KaNuvHttpTest
