/*
 * Checks that HttpMethod maps each row of its method table to its name and back, that an
 * out-of-range row number becomes an unknown method with an empty name, and that a name outside
 * the table is kept as an extension method and compared by its exact text.
 */
#include <gtest/gtest.h>
#include <climits>
#include <vector>

#include "KaNuvHttp/HttpMethod.h"

using KaNuvHttp::HttpMethod;

namespace {

// Names in row order, so index i is the name of row i; row 0 has the empty name, and the loop also
// checks that it parses back to row 0.
const std::vector<const char*> kNames = {"", "OPTIONS", "GET", "HEAD", "POST", "PUT", "DELETE", "TRACE", "CONNECT"};

TEST(HttpMethod, EveryRowByNumberAndByName) {
    // Guards the loop below: a row added to HttpMethod without a name here fails at once instead
    // of reading past kNames.
    ASSERT_EQ(kNames.size(), static_cast<size_t>(HttpMethod::RowCount));
    for (int i = 0; i < HttpMethod::RowCount; ++i) {
        HttpMethod byRow(static_cast<HttpMethod::E>(i));
        EXPECT_STREQ(byRow.GetName(), kNames[i]);
        HttpMethod byName(kNames[i]);
        // Parsing the name must land on the same row number, so lookup by name and lookup by row
        // cannot drift apart.
        EXPECT_EQ(static_cast<int>(static_cast<HttpMethod::E>(byName)), i);
        EXPECT_TRUE(byName == byRow);
    }
    // Fixed row numbers that code casting from an int depends on; reordering the enum breaks
    // these.
    EXPECT_EQ(HttpMethod::GET, 2);
    EXPECT_EQ(HttpMethod::POST, 4);
    EXPECT_EQ(HttpMethod::CONNECT, 8);
}

// A row number outside the table (a cast from a stray int) is an unknown method.
TEST(HttpMethod, RowNumbersOutsideTheTableAreUnknown) {
    // Covers -1, the first two numbers past the table, a large value and both int extremes.
    for (int row : {-1, HttpMethod::RowCount, HttpMethod::RowCount + 1, 1 << 20, INT_MIN, INT_MAX}) {
        HttpMethod byRow(static_cast<HttpMethod::E>(row));
        EXPECT_TRUE(byRow == HttpMethod::Extension) << row;
        EXPECT_STREQ(byRow.GetName(), "") << row;
        HttpMethod assigned("GET");
        // Assignment from a row is checked apart from construction, starting from GET so that a
        // leftover name would show.
        assigned = static_cast<HttpMethod::E>(row);
        EXPECT_TRUE(assigned == HttpMethod::Extension) << row;
        EXPECT_STREQ(assigned.GetName(), "") << row;
        EXPECT_STREQ(HttpMethod::RowText(static_cast<HttpMethod::E>(row)), "") << row;
    }
}

TEST(HttpMethod, ExtensionMethodsAreCaseSensitive) {
    HttpMethod get("get");
    EXPECT_TRUE(get == HttpMethod::Extension);
    EXPECT_STREQ(get.GetName(), "get");
    EXPECT_TRUE(get != HttpMethod(HttpMethod::GET));
    // Extension methods compare by exact text: the same spelling is equal, a change of case is
    // not, and an extension sorts below OPTIONS.
    EXPECT_TRUE(HttpMethod("FOO") == HttpMethod("FOO"));
    EXPECT_FALSE(HttpMethod("foo") == HttpMethod("FOO"));
    EXPECT_TRUE(HttpMethod("FOO") < HttpMethod(HttpMethod::OPTIONS));
    EXPECT_TRUE(HttpMethod("Locate") == HttpMethod::Extension);
    EXPECT_STREQ(HttpMethod("RCCOMM").GetName(), "RCCOMM");
    EXPECT_STREQ(HttpMethod().GetName(), "");
}

TEST(HttpMethod, Assignment) {
    HttpMethod m;
    m = HttpMethod::PUT;
    EXPECT_STREQ(m.GetName(), "PUT");
    m = "DELETE";
    EXPECT_TRUE(m == HttpMethod::DELETE);
}

}  // namespace
