// Big-endian fields of the data files: building a record in memory before its one write, and
// reading records back through a window of the file. Every read is checked against what is left
// of the file, so no length read from the file makes anything larger than the file.
#pragma once
#include <cstdint>
#include <string>
#include <vector>
#include "KaNuvSnf/RandomAccessFile.h"

namespace KaNuvSnf {

inline void PutInt8(std::string& out, int v) { out.push_back(static_cast<char>(v & 0xFF)); }
inline void PutUInt32(std::string& out, uint32_t v) {
    out.push_back(static_cast<char>(v >> 24));
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
}
inline void PutInt32(std::string& out, int32_t v) { PutUInt32(out, static_cast<uint32_t>(v)); }
inline uint32_t GetUInt32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

class SnfRecordCursor {
public:
    // Bytes asked of the file at a time.
    static constexpr int WindowBytes = 64 * 1024;

    // Reads `file` from `start` up to `end` (its length).
    SnfRecordCursor(const RandomAccessFile& file, uint64_t start, uint64_t end);

    uint64_t Position() const noexcept { return pos_; }
    uint64_t Remaining() const noexcept { return end_ - pos_; }
    // False, and nothing consumed, when fewer than `n` bytes are left.
    bool Read(void* out, uint64_t n);
    bool Skip(uint64_t n);
    // Back to an earlier position.
    void Rewind(uint64_t pos) noexcept { pos_ = pos < pos_ ? pos : pos_; }
    // To any position up to the end (a search for the next record after damage moves both ways).
    void MoveTo(uint64_t pos) noexcept { pos_ = pos < end_ ? pos : end_; }
    uint64_t End() const noexcept { return end_; }

private:
    const RandomAccessFile& file_;
    uint64_t pos_;
    uint64_t end_;
    std::vector<char> window_;
    uint64_t windowStart_ = 0;
    uint64_t windowLength_ = 0;
};

}  // namespace KaNuvSnf
