/*
 * Checks the decimal text IntToCharArray makes for zero, positive and negative values and INT_MIN,
 * and that INT_MAX gives ten digits.
 */
#include <gtest/gtest.h>
#include <climits>

#include "KaNuvHttp/IntToCharArray.h"

using KaNuvHttp::IntToCharArray;

TEST(IntToCharArray, DecimalText) {
    EXPECT_EQ(IntToCharArray(0).ToStdString(), "0");
    EXPECT_EQ(IntToCharArray(383).ToStdString(), "383");
    EXPECT_EQ(IntToCharArray(-7).ToStdString(), "-7");
    EXPECT_EQ(IntToCharArray(INT_MIN).ToStdString(), "-2147483648");
    EXPECT_EQ(IntToCharArray(INT_MAX).GetLength(), 10);
}
