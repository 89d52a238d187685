/*
 * Checks HttpStatus against a copy of its code table: each row gives its code text and reason
 * phrase, and parsing the code text returns that row. Codes not in the table, including ones with
 * spaces or a leading zero, become Unknown but keep their own text. Row numbers outside the table
 * become Unknown with empty text. It also checks the rows that are used by name, and that ordering
 * and equality follow row numbers.
 */
#include <gtest/gtest.h>
#include <climits>
#include <vector>

#include "KaNuvHttp/HttpStatus.h"

using KaNuvHttp::HttpStatus;

namespace {

// One expected row: the code as text and its reason phrase, in the same order as the HttpStatus
// rows.
struct Row {
    const char* code;
    const char* reason;
};

// 41 rows, with index i for row i; row 0 is the empty code and phrase, and the gap at 306 shows
// that row numbers are not derived from the codes.
const std::vector<Row> kTable = {
    {"", ""},
    {"100", "Continue"},
    {"101", "Switching Protocols"},
    {"200", "OK"},
    {"201", "Created"},
    {"202", "Accepted"},
    {"203", "Non-Authoritative Information"},
    {"204", "No Content"},
    {"205", "Reset Content"},
    {"206", "Partial Content"},
    {"300", "Multiple Choise"},
    {"301", "Moved Permanently"},
    {"302", "Found"},
    {"303", "See Other"},
    {"304", "Not Modified"},
    {"305", "Use Proxy"},
    {"307", "Temporary Redirect"},
    {"400", "Bad Request"},
    {"401", "Unauthorized"},
    {"402", "Payment Required"},
    {"403", "Forbidden"},
    {"404", "Not Found"},
    {"405", "Method Not Allowed"},
    {"406", "Not Acceptable"},
    {"407", "Proxy Authentication Required"},
    {"408", "Request Time-out"},
    {"409", "Conflict"},
    {"410", "Gone"},
    {"411", "Length Required"},
    {"412", "Precondition Failed"},
    {"413", "Request Entity Too Large"},
    {"414", "Request-URI Too Large"},
    {"415", "Unsupported Media Type"},
    {"416", "Requested Range not satisfiable"},
    {"417", "Expectation Failed"},
    {"500", "Internal Server Error"},
    {"501", "Not Implemented"},
    {"502", "Bad Gateway"},
    {"503", "Service Unavailable"},
    {"504", "Gateway Time-out"},
    {"505", "HTTP Version not supported"},
};

TEST(HttpStatus, EveryRowWithItsReasonPhrase) {
    // Fails fast if a row was added to HttpStatus without a matching one here.
    ASSERT_EQ(kTable.size(), static_cast<size_t>(HttpStatus::RowCount));
    for (int i = 0; i < HttpStatus::RowCount; ++i) {
        HttpStatus byRow(static_cast<HttpStatus::E>(i));
        EXPECT_STREQ(byRow.GetCode(), kTable[i].code);
        EXPECT_STREQ(byRow.GetMsg(), kTable[i].reason);
        HttpStatus byCode(kTable[i].code);
        // Parsing the code text must return the same row index, for example "201" gives row 4.
        EXPECT_EQ(static_cast<int>(static_cast<HttpStatus::E>(byCode)), i);
        EXPECT_STREQ(byCode.GetMsg(), kTable[i].reason);
    }
}

TEST(HttpStatus, NamedRowsOthersUse) {
    EXPECT_STREQ(HttpStatus(HttpStatus::OK).GetCode(), "200");
    EXPECT_STREQ(HttpStatus(HttpStatus::SeeOther).GetCode(), "303");
    EXPECT_STREQ(HttpStatus(HttpStatus::UseProxy).GetCode(), "305");
    EXPECT_STREQ(HttpStatus(HttpStatus::TemporaryRedirect).GetCode(), "307");
    EXPECT_STREQ(HttpStatus(HttpStatus::Unauthorized).GetCode(), "401");
    EXPECT_STREQ(HttpStatus(HttpStatus::Forbidden).GetCode(), "403");
    EXPECT_STREQ(HttpStatus(HttpStatus::NotFound).GetCode(), "404");
    EXPECT_STREQ(HttpStatus(HttpStatus::ProxyAuthenticationRequired).GetCode(), "407");
    EXPECT_STREQ(HttpStatus(HttpStatus::ServiceUnavailable).GetCode(), "503");
    EXPECT_STREQ(HttpStatus(HttpStatus::HttpVersionNotSupported).GetCode(), "505");
}

TEST(HttpStatus, CodesOutsideTheTable) {
    // Matching is on the exact text: " 200", "200 " and "0200" all miss the "200" row, and "306"
    // has no row at all.
    for (const char* code : {"306", "299", " 200", "200 ", "0200", ""}) {
        HttpStatus s(code);
        EXPECT_TRUE(s == HttpStatus::Unknown) << code;
        EXPECT_STREQ(s.GetMsg(), "");
        // The given text is kept as the code even though the row is Unknown.
        EXPECT_STREQ(s.GetCode(), code);
    }
    // Unknown statuses compare by their code text, not merely by being Unknown, and sort below
    // Continue, the first real row.
    EXPECT_TRUE(HttpStatus("299") == HttpStatus("299"));
    EXPECT_FALSE(HttpStatus("299") == HttpStatus("298"));
    EXPECT_FALSE(HttpStatus("299") == HttpStatus());
    EXPECT_TRUE(HttpStatus("299") < HttpStatus(HttpStatus::Continue));
}

// A row number outside the table (a cast from a stray int) is an unknown status.
TEST(HttpStatus, RowNumbersOutsideTheTableAreUnknown) {
    // With 41 rows, 41 and 42 are the first numbers past the end; -1 and the int extremes test the
    // other bounds.
    for (int row : {-1, HttpStatus::RowCount, HttpStatus::RowCount + 1, 1 << 20, INT_MIN, INT_MAX}) {
        HttpStatus byRow(static_cast<HttpStatus::E>(row));
        EXPECT_TRUE(byRow == HttpStatus::Unknown) << row;
        EXPECT_STREQ(byRow.GetCode(), "") << row;
        EXPECT_STREQ(byRow.GetMsg(), "") << row;
        HttpStatus assigned("200");
        // Assigning a bad row over a valid "200" must also clear the phrase rather than leave
        // OK's.
        assigned = static_cast<HttpStatus::E>(row);
        EXPECT_TRUE(assigned == HttpStatus::Unknown) << row;
        EXPECT_STREQ(assigned.GetMsg(), "") << row;
        EXPECT_STREQ(HttpStatus::RowText(static_cast<HttpStatus::E>(row)), "") << row;
    }
}

TEST(HttpStatus, OrderAndComparisonWithRows) {
    EXPECT_TRUE(HttpStatus(HttpStatus::OK) > HttpStatus(HttpStatus::SwitchingProtocols));
    EXPECT_TRUE(HttpStatus("200") == HttpStatus::OK);
    EXPECT_TRUE(HttpStatus("404") == HttpStatus::NotFound);
    HttpStatus s;
    s = "404";
    EXPECT_TRUE(s == HttpStatus::NotFound);
    s = HttpStatus::Conflict;
    EXPECT_STREQ(s.GetCode(), "409");
    // Conflict is row 26: rows 0 to 16 come before 400, and 400 through 409 are rows 17 to 26.
    EXPECT_EQ(static_cast<int>(static_cast<HttpStatus::E>(s)), 26);
}

}  // namespace
