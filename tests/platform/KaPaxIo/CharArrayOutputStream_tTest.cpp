/*
 * Tests the growing byte-array output stream: appends past its initial capacity, Reset, and writes
 * made through a generic handle.
 */
#include <gtest/gtest.h>
#include "KaPaxIo/CharArrayOutputStream_t.h"

using namespace KaPaxIo;

TEST(CharArrayOutputStream, CollectsResetsAndStaysUsable) {
    // Capacity 4 is outgrown by the 11 bytes written, so the storage must grow.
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
    // The generic copy shares the same storage, so its write shows up in `out`.
    OutputStream_t generic = out;
    generic.Write("y", 1);
    EXPECT_EQ(out.ToCharArray(), "xy");
}
