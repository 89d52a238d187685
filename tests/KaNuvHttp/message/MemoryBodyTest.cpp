// A body held in memory: pieces that never move, each let go once read or written, and the
// process-wide count of such bodies with its bound.
#include "KaNuvHttp/message/MemoryBody.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <string>
#include "support/StreamFakes.h"

namespace {

using KaNuvHttp::MemoryBody;

long long Counted(long long before) { return MemoryBody::TotalHeld() - before; }

constexpr long long Piece = static_cast<long long>(MemoryBody::PieceBytes);

TEST(MemoryBodyTest, BytesComeBackInOrderAndEachPieceGoesOnceRead) {
    const long long before = MemoryBody::TotalHeld();
    const std::string data = KaNuvTest::Pattern(5 * MemoryBody::PieceBytes + 12345);
    MemoryBody body;
    for (size_t at = 0; at < data.size(); at += 1000)
        ASSERT_TRUE(body.Append(data.data() + at, std::min<size_t>(1000, data.size() - at)));
    EXPECT_EQ(body.Size(), data.size());
    // Grown piece by piece: never more than one piece beyond the bytes.
    EXPECT_GE(Counted(before), static_cast<long long>(data.size()));
    EXPECT_LT(Counted(before), static_cast<long long>(data.size()) + Piece);
    std::string back(data.size() / 2, '\0');
    ASSERT_EQ(body.Read(back.data(), back.size()), back.size());
    // What was read is no longer held (but for the piece read in part and the room of the last one).
    EXPECT_LT(Counted(before), static_cast<long long>(body.Size()) + 2 * Piece);
    std::string rest(data.size(), '\0');
    rest.resize(body.Read(rest.data(), rest.size()));
    EXPECT_TRUE(back + rest == data);
    EXPECT_EQ(body.Size(), 0u);
    EXPECT_EQ(body.Read(rest.data(), 1), 0u);
    EXPECT_EQ(Counted(before), 0);
}

TEST(MemoryBodyTest, WrittenOutItIsEmptyAndHoldsNothing) {
    const long long before = MemoryBody::TotalHeld();
    const std::string data = KaNuvTest::Pattern(3 * MemoryBody::PieceBytes);
    MemoryBody body;
    ASSERT_TRUE(body.Append(data.data(), data.size()));
    KaNuvTest::RecordingOutputStream out;
    body.WriteTo(out);
    EXPECT_TRUE(out.Impl().bytes == data);
    EXPECT_EQ(body.Size(), 0u);
    EXPECT_EQ(Counted(before), 0);
}

TEST(MemoryBodyTest, AnnouncedBytesAreCountedAtOnceAndTheUnusedRestGoesAtSeal) {
    const long long before = MemoryBody::TotalHeld();
    MemoryBody body;
    ASSERT_TRUE(body.Reserve(3 * Piece, -1));
    EXPECT_EQ(Counted(before), 3 * Piece);
    // Asked again (a read taken up after a time-out) it counts nothing more.
    ASSERT_TRUE(body.Reserve(3 * Piece, -1));
    EXPECT_EQ(Counted(before), 3 * Piece);
    const std::string data = KaNuvTest::Pattern(1000);
    ASSERT_TRUE(body.Append(data.data(), data.size(), 3 * MemoryBody::PieceBytes));
    EXPECT_EQ(Counted(before), 3 * Piece);
    body.Seal();
    // Only the piece the bytes went into (sized for the bytes announced, at most a piece) stays.
    EXPECT_LE(Counted(before), Piece);
    EXPECT_GE(Counted(before), 1000);
    body.Clear();
    EXPECT_EQ(Counted(before), 0);
}

TEST(MemoryBodyTest, TheBoundRefusesAReservationAndAPieceThatWouldPassIt) {
    const long long before = MemoryBody::TotalHeld();
    MemoryBody first;
    ASSERT_TRUE(first.Reserve(2 * Piece, before + 3 * Piece));
    MemoryBody second;
    EXPECT_FALSE(second.Reserve(2 * Piece, before + 3 * Piece));
    EXPECT_EQ(Counted(before), 2 * Piece);
    ASSERT_TRUE(second.Reserve(0, before + 3 * Piece));
    const std::string data = KaNuvTest::Pattern(MemoryBody::PieceBytes);
    EXPECT_TRUE(second.Append(data.data(), data.size()));
    EXPECT_FALSE(second.Append(data.data(), data.size()));
    EXPECT_LE(Counted(before), 3 * Piece);
    first.Clear();
    EXPECT_TRUE(second.Append(data.data(), data.size()));
    second.Clear();
    EXPECT_EQ(Counted(before), 0);
}

TEST(MemoryBodyTest, ARoomFilledInPlaceIsPartOfTheBody) {
    MemoryBody body;
    size_t room = 1;
    EXPECT_EQ(body.Room(room), nullptr);
    EXPECT_EQ(room, 0u);
    ASSERT_TRUE(body.Append("ab", 2));
    char* at = body.Room(room);
    ASSERT_NE(at, nullptr);
    ASSERT_GE(room, 2u);
    at[0] = 'c';
    at[1] = 'd';
    body.Commit(2);
    char back[8] = {};
    EXPECT_EQ(body.Read(back, sizeof back), 4u);
    EXPECT_STREQ(back, "abcd");
}

}  // namespace
