/*
 * Checks that UTF16CharArrayWriter_t gathers narrow strings, single characters and zero-ended
 * UTF-16 arrays written through a generic Writer_t handle. It also checks that Reset empties it
 * and that UTF-8 input arrives decoded.
 */
#include <gtest/gtest.h>
#include "KaPaxIo/UTF16CharArrayReader_t.h"
#include "KaPaxIo/UTF16CharArrayWriter_t.h"
#include "support/StreamFakes.h"

using namespace KaPaxIo;
using KaNuvTest::ReadAll;

TEST(UTF16CharArrayWriter, CollectsAndResets) {
    UTF16CharArrayWriter_t w;
    // The assertions below require that writes through this Writer_t copy land in w's buffer, so
    // the two share one buffer.
    Writer_t generic = w;
    generic.Write("ab");
    generic.Write('c');
    const unsigned short d[] = {'d', 0};
    generic.Write(d);
    EXPECT_EQ(w.GetLength(), 4);
    EXPECT_EQ(w.ToUTF16CharArray(), KaPaxArray::UTF16CharArray_t("abcd"));
    w.Reset();
    EXPECT_EQ(w.GetLength(), 0);
    // Two UTF-8 bytes must arrive as one UTF-16 unit.
    generic.Write(KaPaxArray::UTF16CharArray_t("\xC3\xA9"));
    EXPECT_EQ(ReadAll(UTF16CharArrayReader_t(w.ToUTF16CharArray()), 1), u"\u00E9");
}
