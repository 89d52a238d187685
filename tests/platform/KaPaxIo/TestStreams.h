// Scripted streams for the stream tests: a source that hands out its bytes in
// pieces of a chosen size (with no read window, like a socket) and can throw a
// time-out once, and a sink that records what reaches it.
#pragma once
#include <string>
#include <vector>
#include "KaPaxIo/InputStream_t.h"
#include "KaPaxIo/OutputStream_t.h"

namespace TestStreams {

class SourceImpl_t : public KaPaxIo::InputStreamImpl_t {
public:
    SourceImpl_t(std::string data, int piece) : data_(std::move(data)), piece_(piece) {}

    int Read(char* buffer, int length) override {
        ++reads;
        if (throwAt >= 0 && static_cast<int>(pos_) >= throwAt) {
            throwAt = -1;
            throw KaPaxIo::InterruptedIOException_t("time-out");
        }
        if (length <= 0) return 0;
        if (pos_ >= data_.size()) return -1;
        size_t n = std::min<size_t>({static_cast<size_t>(length), static_cast<size_t>(piece_), data_.size() - pos_});
        data_.copy(buffer, n, pos_);
        pos_ += n;
        return static_cast<int>(n);
    }
    int Available() override { return pos_ >= data_.size() ? -1 : 0; }
    void Close() override { closed = true; }

    int reads = 0;
    int throwAt = -1;  // throw once when a read starts at or after this offset
    bool closed = false;

private:
    std::string data_;
    int piece_;
    size_t pos_ = 0;
};

class SinkImpl_t : public KaPaxIo::OutputStreamImpl_t {
public:
    void Write(const char* data, int length) override {
        writes.push_back(length);
        bytes.append(data, static_cast<size_t>(length));
    }
    void Flush() override { ++flushes; }
    void Close() override { closed = true; }

    std::string bytes;
    std::vector<int> writes;
    int flushes = 0;
    bool closed = false;
};

inline std::string ReadAll(const KaPaxIo::InputStream_t& in, int chunk = 4096) {
    std::string out;
    std::vector<char> buf(static_cast<size_t>(chunk));
    for (int guard = 0; guard < 10000000; ++guard) {
        int r = in.Read(buf.data(), chunk);
        if (r < 0) break;
        out.append(buf.data(), static_cast<size_t>(r));
    }
    return out;
}

inline std::string Pattern(size_t n, unsigned seed = 1) {
    std::string s(n, '\0');
    unsigned x = seed;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

}  // namespace TestStreams
