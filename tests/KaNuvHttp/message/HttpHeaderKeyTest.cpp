/*
 * Checks HttpHeaderKey, which names a header field either by a row number in a fixed table of
 * known names or by text. kTable lists each row in enum order, with whether values for that key
 * may be joined. The tests check lookup in both directions with case-insensitive names, pin the
 * numbers of named rows, and cover unknown text and out-of-range row numbers. They also check
 * ordering and equality, and show that a name given as text is owned by the key through copies,
 * moves and assignments.
 */
#include <gtest/gtest.h>
#include <string>
#include <climits>
#include <vector>

#include "KaNuvHttp/HttpHeaderKey.h"

using KaNuvHttp::HttpHeaderKey;

namespace {

// One expected row: the table's spelling and whether the key is multiple-valued.
struct Row {
    const char* name;
    bool multiple;
};

// Row 0 is the empty name, which is also what unknown keys compare equal to, and it counts as
// multiple. Row i is compared with E(i), so this order must follow the enum.
const std::vector<Row> kTable = {
    {"", true},
    {"Accept", true},
    {"Accept-Charset", true},
    {"Accept-Encoding", true},
    {"Accept-Language", true},
    {"Accept-Ranges", true},
    {"Age", false},
    {"Allow", true},
    {"Authorization", true},
    {"Cache-Control", true},
    {"Connection", true},
    {"Content-Encoding", true},
    {"Content-Language", true},
    {"Content-Length", false},
    {"Content-Location", false},
    {"Content-MD5", false},
    {"Content-Range", false},
    {"Content-Type", false},
    {"Date", false},
    {"ETag", false},
    {"Expect", true},
    {"Expires", false},
    {"From", false},
    {"Host", false},
    {"If-Match", true},
    {"If-Modified-Since", false},
    {"If-None-Match", true},
    {"If-Range", false},
    {"If-Unmodified-Since", false},
    {"Last-Modified", false},
    {"Location", false},
    {"Max-Forwards", false},
    {"Pragma", true},
    {"Proxy-Authenticate", true},
    {"Proxy-Authorization", false},
    {"Range", true},
    {"Referer", false},
    {"Retry-After", false},
    {"Server", false},
    {"TE", true},
    {"Trailer", true},
    {"Transfer-Encoding", true},
    {"Upgrade", true},
    {"User-Agent", false},
    {"Vary", true},
    {"Via", true},
    {"WWW-Authenticate", true},
    {"Warning", true},
};

TEST(HttpHeaderKey, EveryRowByNumberAndByName) {
    // The table length must equal RowCount, so a row added on only one side fails here before any
    // lookup.
    ASSERT_EQ(kTable.size(), static_cast<size_t>(HttpHeaderKey::RowCount));
    for (int i = 0; i < HttpHeaderKey::RowCount; ++i) {
        HttpHeaderKey byRow(static_cast<HttpHeaderKey::E>(i));
        EXPECT_STREQ(byRow.GetName(), kTable[i].name) << i;
        EXPECT_EQ(byRow.IsMultipleKey(), kTable[i].multiple) << i;
        // Row 0's empty name is not looked up by text.
        if (i == 0) continue;
        std::string upper = kTable[i].name, lower = kTable[i].name;
        for (char& c : upper) c = static_cast<char>(toupper(c));
        for (char& c : lower) c = static_cast<char>(tolower(c));
        // The original, upper and lower case spellings must all map to row i. GetName still
        // returns the text as given, so "ACCEPT" reads back as "ACCEPT" and equals the row-1 key.
        for (const std::string& n : {std::string(kTable[i].name), upper, lower}) {
            HttpHeaderKey byName(n.c_str());
            EXPECT_EQ(static_cast<int>(static_cast<HttpHeaderKey::E>(byName)), i) << n;
            EXPECT_EQ(std::string(byName.GetName()), n);
            EXPECT_TRUE(byName == byRow);
        }
    }
}

TEST(HttpHeaderKey, NamedRowsOthersUse) {
    // Pins these row numbers, so inserting a row before any of them fails here.
    EXPECT_EQ(HttpHeaderKey::Authorization, 8);
    EXPECT_EQ(HttpHeaderKey::ContentLength, 13);
    EXPECT_EQ(HttpHeaderKey::ContentType, 17);
    EXPECT_EQ(HttpHeaderKey::ProxyAuthorization, 34);
    EXPECT_EQ(HttpHeaderKey::Range, 35);
    EXPECT_EQ(HttpHeaderKey::TransferEncoding, 41);
    EXPECT_EQ(HttpHeaderKey::Via, 45);
    EXPECT_EQ(HttpHeaderKey::WWWAuthenticate, 46);
}

TEST(HttpHeaderKey, UnknownNames) {
    HttpHeaderKey x("X-Custom");
    EXPECT_TRUE(x == HttpHeaderKey::Unknown);
    // Unknown names count as multiple-valued, like row 0.
    EXPECT_TRUE(x.IsMultipleKey());
    // Unknown keys compare by their text ignoring case; here "X-A" also sorts before the known key
    // Accept.
    EXPECT_TRUE(HttpHeaderKey("x-custom") == HttpHeaderKey("X-CUSTOM"));
    EXPECT_TRUE(HttpHeaderKey("X-A") < HttpHeaderKey("x-b"));
    EXPECT_TRUE(HttpHeaderKey("X-A") < HttpHeaderKey::Accept);
    // Leading spaces are not trimmed, so " Host" is unknown.
    EXPECT_TRUE(HttpHeaderKey(" Host") == HttpHeaderKey::Unknown);
    EXPECT_TRUE(HttpHeaderKey("") == HttpHeaderKey());
    // Empty and null text both give the default key.
    EXPECT_TRUE(HttpHeaderKey(static_cast<const char*>(nullptr)) == HttpHeaderKey());
}

// A row number outside the table (a cast from a stray int) is an unknown name.
TEST(HttpHeaderKey, RowNumbersOutsideTheTableAreUnknown) {
    // Stray numbers, including both ends of int, must give Unknown with an empty name through
    // construction, assignment and RowText alike.
    for (int row : {-1, HttpHeaderKey::RowCount, HttpHeaderKey::RowCount + 1, 1 << 20, INT_MIN, INT_MAX}) {
        HttpHeaderKey byRow(static_cast<HttpHeaderKey::E>(row));
        EXPECT_TRUE(byRow == HttpHeaderKey::Unknown) << row;
        EXPECT_STREQ(byRow.GetName(), "") << row;
        EXPECT_TRUE(byRow.IsMultipleKey()) << row;
        HttpHeaderKey assigned("Host");
        // Assigning a stray number over a known key must also turn it unknown.
        assigned = static_cast<HttpHeaderKey::E>(row);
        EXPECT_TRUE(assigned == HttpHeaderKey::Unknown) << row;
        EXPECT_TRUE(assigned.IsMultipleKey()) << row;
        EXPECT_STREQ(HttpHeaderKey::RowText(static_cast<HttpHeaderKey::E>(row)), "") << row;
    }
}

TEST(HttpHeaderKey, AssignmentAndCopies) {
    HttpHeaderKey k("content-type");
    EXPECT_TRUE(k == HttpHeaderKey::ContentType);
    // A key made from text keeps the text's case; after assigning Host, the key takes the table's
    // spelling instead.
    EXPECT_STREQ(k.GetName(), "content-type");
    k = HttpHeaderKey::Host;
    EXPECT_STREQ(k.GetName(), "Host");
    k = "X-Y";
    EXPECT_TRUE(k == HttpHeaderKey::Unknown);
    HttpHeaderKey copy = k;
    EXPECT_STREQ(copy.GetName(), "X-Y");
    // The ordering operators agree with equality for a copy.
    EXPECT_TRUE(copy >= k && copy <= k && !(copy != k));
}

// A name given as text is the key's own copy, short or long, through copies, moves and
// assignments; a row's name is the table's and needs none.
TEST(HttpHeaderKey, TextIsTheKeysOwnCopy) {
    // The lengths give names of 5, 17, 18 and 42 bytes.
    for (size_t length : {3u, 15u, 16u, 40u}) {
        std::string text = "X-" + std::string(length, 'q');
        HttpHeaderKey k(text.c_str());
        const std::string expected = text;
        // The source text is overwritten after construction; reading the old name back proves the
        // key holds its own copy.
        text.assign(text.size(), 'Z');
        EXPECT_EQ(std::string(k.GetName()), expected);
        HttpHeaderKey copy(k);
        // After the move only copy and moved are read; k is not used again.
        HttpHeaderKey moved(std::move(k));
        EXPECT_EQ(std::string(copy.GetName()), expected);
        EXPECT_EQ(std::string(moved.GetName()), expected);
        HttpHeaderKey assigned(HttpHeaderKey::Host);
        assigned = copy;
        EXPECT_EQ(std::string(assigned.GetName()), expected);
        assigned = HttpHeaderKey::Date;
        EXPECT_STREQ(assigned.GetName(), "Date");
        EXPECT_TRUE(assigned == HttpHeaderKey::Date);
        // Assigning text after a row must switch the key back to owned text, and the key becomes
        // Unknown.
        assigned = expected.c_str();
        EXPECT_EQ(std::string(assigned.GetName()), expected);
        EXPECT_TRUE(assigned == HttpHeaderKey::Unknown);
    }
    HttpHeaderKey row(HttpHeaderKey::ContentLength);
    // Pointer equality: a key made from a row hands out the table's own text.
    EXPECT_EQ(row.GetName(), HttpHeaderKey::RowText(HttpHeaderKey::ContentLength));
    HttpHeaderKey none(static_cast<const char*>(nullptr));
    EXPECT_STREQ(none.GetName(), "");
    // Assigning null text gives the empty name, as construction from null does.
    none = static_cast<const char*>(nullptr);
    EXPECT_STREQ(none.GetName(), "");
}

}  // namespace
