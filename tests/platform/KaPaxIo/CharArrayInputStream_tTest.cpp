/*
 * Tests the byte-array input stream: its read window spans the whole array, it reads, rewinds and
 * skips, and it reads from its own copy of the array.
 */
#include <gtest/gtest.h>
#include <string>
#include "KaPaxIo/CharArrayInputStream_t.h"

using namespace KaPaxIo;

TEST(CharArrayInputStream, ExposesTheWholeArrayAsWindow) {
    CharArrayInputStream_t in(KaPaxArray::CharArray_t("abc"));
    // The window pointers are reached through the handle's arrow operator; they span all three
    // bytes before any read.
    EXPECT_EQ(in->rdEnd_ - in->rdPtr_, 3);
    EXPECT_EQ(in.Available(), 3);
    EXPECT_EQ(in.Read(), 'a');
    char buf[10];
    EXPECT_EQ(in.Read(buf, 10), 2);
    EXPECT_EQ(std::string(buf, 2), "bc");
    EXPECT_EQ(in.Read(), -1);
    EXPECT_EQ(in.Read(buf, 10), -1);
    in.Rewind();
    // After Rewind, Skip stops at the three bytes there are, not at the 100 asked for.
    EXPECT_EQ(in.Skip(100), 3);
}

TEST(CharArrayInputStream, KeepsItsOwnCopy) {
    KaPaxArray::CharArray_t a("xy");
    CharArrayInputStream_t in(a);
    // Changing the source array after construction does not reach the stream.
    a[0] = 'z';
    EXPECT_EQ(in.Read(), 'x');
    // A default stream is a real, empty stream, not a null handle, so its reads end at once.
    CharArrayInputStream_t empty;
    EXPECT_FALSE(empty.IsNull());
    EXPECT_EQ(empty.Read(), -1);
}
