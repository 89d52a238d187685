/*
 * Tests both byte-array streams: the input stream's window, reads, rewind, skip and its own copy
 * of the array; and the output stream's growth, Reset and writes through a generic handle.
 */
#include <gtest/gtest.h>
#include "KaPaxIo/CharArrayInputStream_t.h"
#include "KaPaxIo/CharArrayOutputStream_t.h"

using namespace KaPaxIo;

TEST(CharArrayInputStream, ExposesTheWholeArrayAsWindow) {
    CharArrayInputStream_t in(KaPaxArray::CharArray_t("abc"));
    // Before any read, the window pointers reached through the handle span all three bytes.
    EXPECT_EQ(in->rdEnd_ - in->rdPtr_, 3);
    EXPECT_EQ(in.Available(), 3);
    EXPECT_EQ(in.Read(), 'a');
    char buf[10];
    EXPECT_EQ(in.Read(buf, 10), 2);
    EXPECT_EQ(std::string(buf, 2), "bc");
    EXPECT_EQ(in.Read(), -1);
    EXPECT_EQ(in.Read(buf, 10), -1);
    in.Rewind();
    // Rewind restores the whole array, and Skip stops at its three bytes.
    EXPECT_EQ(in.Skip(100), 3);
}

TEST(CharArrayInputStream, KeepsItsOwnCopy) {
    KaPaxArray::CharArray_t a("xy");
    CharArrayInputStream_t in(a);
    // The stream reads from its own copy, so this change does not reach it.
    a[0] = 'z';
    EXPECT_EQ(in.Read(), 'x');
    CharArrayInputStream_t empty;
    // A default stream is empty but not null.
    EXPECT_FALSE(empty.IsNull());
    EXPECT_EQ(empty.Read(), -1);
}

TEST(CharArrayOutputStream, CollectsResetsAndStaysUsable) {
    // An initial capacity of 4 is outgrown by the 11 bytes written below.
    CharArrayOutputStream_t out(4);
    out.Write("hello", 5);
    out.Write(' ');
    out.Write(KaPaxArray::CharArray_t("world"));
    EXPECT_EQ(out.GetLength(), 11);
    EXPECT_EQ(out.ToCharArray(), "hello world");
    out.Reset();
    EXPECT_EQ(out.GetLength(), 0);
    out.Write("x", 1);
    EXPECT_EQ(out.ToCharArray(), "x");
    // The generic handle shares `out`'s storage, so its write appends to the same bytes.
    OutputStream_t generic = out;
    generic.Write("y", 1);
    EXPECT_EQ(out.ToCharArray(), "xy");
}
