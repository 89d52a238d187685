#include <gtest/gtest.h>
#include <string>
#include "KaPaxArray/CharArray_t.h"

namespace {

using KaPaxArray::CharArray_t;

// Appends grow the array and keep it terminated, also when the bytes are the array's own
// and the growth moves them.
TEST(CharArray_t, AppendGrowsAndKeepsTheTerminator) {
    CharArray_t a("ab");
    a.Append("cde", 3).Append(nullptr, 4).Append("x", 0).Append("y", -1);
    EXPECT_EQ(a.ToStdString(), "abcde");
    EXPECT_EQ(a.GetData()[a.GetLength()], '\0');
    std::string expected = "abcde";
    for (int i = 0; i < 12; ++i) {
        a.Append(a.GetData(), a.GetLength());
        expected += expected;
        ASSERT_EQ(a.ToStdString(), expected) << i;
        EXPECT_EQ(a.GetData()[a.GetLength()], '\0');
    }
    a.Append(a.GetData() + 3, 2);
    EXPECT_EQ(a.View().substr(a.GetLength() - 2), "de");
    a.SetLength(0);
    a.Append("z", 1);
    EXPECT_EQ(a.ToStdString(), "z");
}

}  // namespace
