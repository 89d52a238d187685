/*
 * Checks the block gatherer against a scripted stream. Source limits each read, records the length
 * asked for, and can throw on a chosen call. The tests compare what reached the write callback
 * with the source bytes.
 */
#include "KaNuvFx/FxGather.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using KaNuvFx::FxGatherBlocks;
using KaNuvFx::FxGatherBytes;
using KaNuvFx::FxGatherRoom;

// A stream that hands out its bytes in reads of at most `most`, and fails at `failAt` reads.
struct Source {
    explicit Source(std::string bytes) : data(std::move(bytes)) {}
    std::string data;
    int most = 1 << 30;
    // Index of the call that throws; -1 never matches, so no read fails.
    int failAt = -1;
    size_t at = 0;
    // The lengths asked for, in call order; a failing call is not recorded because the throw comes
    // first.
    std::vector<int> asked;

    int Read(char* buffer, int length) {
        if (static_cast<int>(asked.size()) == failAt) throw std::runtime_error("read failed");
        asked.push_back(length);
        // -1 signals the end only once every byte has been handed out.
        if (at == data.size()) return -1;
        const size_t n = std::min({static_cast<size_t>(length), static_cast<size_t>(most), data.size() - at});
        data.copy(buffer, n, at);
        at += n;
        return static_cast<int>(n);
    }
};

std::string Pattern(size_t n) {
    std::string s(n, '\0');
    // The bytes depend on position, so a lost, repeated or moved chunk breaks the final
    // comparison.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 31 + i / 251);
    return s;
}

TEST(FxGather, TheRoomHoldsWholeBlocks) {
    EXPECT_EQ(FxGatherRoom(8192), FxGatherBytes);
    // With 1000-byte blocks, the room is the largest multiple of 1000 within FxGatherBytes.
    EXPECT_EQ(FxGatherRoom(1000), (FxGatherBytes / 1000) * 1000);
    EXPECT_EQ(FxGatherRoom(FxGatherBytes * 3), FxGatherBytes * 3);
}

TEST(FxGather, BlocksFillTheRoomAndTheEndIsReported) {
    Source in(Pattern(2500));
    in.most = 300;
    std::vector<char> room(1000);
    std::string out;
    const auto write = [&](const char* d, int n) { out.append(d, static_cast<size_t>(n)); };
    bool ended = false;
    while (!ended) {
        const int n = FxGatherBlocks(in, room.data(), 1000, 400, ended, write);
        EXPECT_TRUE(n == 1000 || ended) << n;
        write(room.data(), n);
    }
    EXPECT_EQ(out, in.data);
    // No read asks for more than a block, nor for more than the room has left.
    for (int asked : in.asked) EXPECT_LE(asked, 400);
    // Trace: a 1000-byte room, 400-byte blocks and 300 bytes per read give three asks of 400, each
    // getting 300, which leaves 100, so the fourth ask is 100.
    EXPECT_EQ(in.asked.at(3), 100);
}

TEST(FxGather, AFailingReadHandsOnWhatWasGatheredFirst) {
    Source in(Pattern(5000));
    in.most = 100;
    // Reads 0 to 2 deliver 300 bytes; read 3 throws.
    in.failAt = 3;
    std::vector<char> room(1000);
    std::string written;
    bool ended = false;
    EXPECT_THROW(FxGatherBlocks(in, room.data(), 1000, 1000, ended,
                                [&](const char* d, int n) { written.append(d, static_cast<size_t>(n)); }),
                 std::runtime_error);
    EXPECT_EQ(written, in.data.substr(0, 300));
    EXPECT_FALSE(ended);
}

}  // namespace
