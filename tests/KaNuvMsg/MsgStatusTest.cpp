/*
 * Tests that MsgStatus holds a row of the HTTP status table together with a text. Built from a
 * table code such as "200", it finds that row. Built from a row, it takes the row's code. Any
 * other text is kept as given, with row zero. A compile-time check ties the message and HTTP
 * enumerators to one numbering, and the tests then walk every row both ways and check reason
 * phrases, comparison, copying, and conversion to and from HttpStatus.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <utility>

#include "KaNuvHttp/HttpStatus.h"
#include "KaNuvMsg/MsgStatus.h"
#include "KaNuvMsg/MsgStatusHttp.h"

using KaNuvHttp::HttpStatus;
using KaNuvHttp::HttpStatusTable;
using KaNuvMsg::MsgStatus;

namespace {

// Every enumerator names the row the HTTP status table gives it.
constexpr std::pair<MsgStatus::Type, HttpStatusTable::E> kRows[] = {
    {MsgStatus::Unlisted, HttpStatusTable::Unknown},
    {MsgStatus::Continue, HttpStatusTable::Continue},
    {MsgStatus::SwitchingProtocols, HttpStatusTable::SwitchingProtocols},
    {MsgStatus::Ok, HttpStatusTable::OK},
    {MsgStatus::Created, HttpStatusTable::Created},
    {MsgStatus::Accepted, HttpStatusTable::Accepted},
    {MsgStatus::NonAuthoritativeInformation, HttpStatusTable::NonAuthoritativeInformation},
    {MsgStatus::NoContent, HttpStatusTable::NoContent},
    {MsgStatus::ResetContent, HttpStatusTable::ResetContent},
    {MsgStatus::PartialContent, HttpStatusTable::PartialContent},
    {MsgStatus::MultipleChoices, HttpStatusTable::MultipleChoices},
    {MsgStatus::MovedPermanently, HttpStatusTable::MovedPermanently},
    {MsgStatus::Found, HttpStatusTable::Found},
    {MsgStatus::SeeOther, HttpStatusTable::SeeOther},
    {MsgStatus::NotModified, HttpStatusTable::NotModified},
    {MsgStatus::UseProxy, HttpStatusTable::UseProxy},
    {MsgStatus::TemporaryRedirect, HttpStatusTable::TemporaryRedirect},
    {MsgStatus::BadRequest, HttpStatusTable::BadRequest},
    {MsgStatus::Unauthorized, HttpStatusTable::Unauthorized},
    {MsgStatus::PaymentRequired, HttpStatusTable::PaymentRequired},
    {MsgStatus::Forbidden, HttpStatusTable::Forbidden},
    {MsgStatus::NotFound, HttpStatusTable::NotFound},
    {MsgStatus::MethodNotAllowed, HttpStatusTable::MethodNotAllowed},
    {MsgStatus::NotAcceptable, HttpStatusTable::NotAcceptable},
    {MsgStatus::ProxyAuthenticationRequired, HttpStatusTable::ProxyAuthenticationRequired},
    {MsgStatus::RequestTimeOut, HttpStatusTable::RequestTimeOut},
    {MsgStatus::Conflict, HttpStatusTable::Conflict},
    {MsgStatus::Gone, HttpStatusTable::Gone},
    {MsgStatus::LengthRequired, HttpStatusTable::LengthRequired},
    {MsgStatus::PreconditionFailed, HttpStatusTable::PreconditionFailed},
    {MsgStatus::RequestEntityTooLarge, HttpStatusTable::RequestEntityTooLarge},
    {MsgStatus::RequestUriTooLarge, HttpStatusTable::RequestURITooLarge},
    {MsgStatus::UnsupportedMediaType, HttpStatusTable::UnsupportedMediaType},
    {MsgStatus::RequestedRangeNotSatisfiable, HttpStatusTable::RequestedRangeNotSatisfiable},
    {MsgStatus::ExpectationFailed, HttpStatusTable::ExpectationFailed},
    {MsgStatus::InternalServerError, HttpStatusTable::InternalServerError},
    {MsgStatus::NotImplemented, HttpStatusTable::NotImplemented},
    {MsgStatus::BadGateway, HttpStatusTable::BadGateway},
    {MsgStatus::ServiceUnavailable, HttpStatusTable::ServiceUnavailable},
    {MsgStatus::GatewayTimeOut, HttpStatusTable::GatewayTimeOut},
    {MsgStatus::HttpVersionNotSupported, HttpStatusTable::HttpVersionNotSupported},
};

// Walks kRows in order and returns true only when the i-th pair holds i on both sides and the walk
// stops exactly at RowCount. A dropped, reordered or added enumerator on either side fails the
// build: with a row dropped, i would end at RowCount - 1.
constexpr bool RowsAgree() {
    int i = 0;
    for (const auto& [m, h] : kRows) {
        if (static_cast<int>(m) != i || static_cast<int>(h) != i) return false;
        ++i;
    }
    return i == HttpStatusTable::RowCount;
}
// The casts from a plain int to MsgStatus::Type and HttpStatusTable::E in the tests below rely on
// this numbering: 41 rows, 0 through 40.
static_assert(RowsAgree(), "message and HTTP status rows are numbered alike");

TEST(MsgStatus, EveryRowConvertsBetweenCodeAndType) {
    // Row zero is skipped because a status built from it has an empty code, as the empty-text test
    // shows, so the three-character check below would not hold.
    for (int i = 1; i < HttpStatusTable::RowCount; ++i) {
        auto t = static_cast<MsgStatus::Type>(i);
        const char* code = HttpStatusTable::RowText(static_cast<HttpStatusTable::E>(i));
        SCOPED_TRACE(code);
        ASSERT_EQ(3u, std::strlen(code));
        MsgStatus fromCode(code);
        EXPECT_EQ(t, static_cast<MsgStatus::Type>(fromCode));
        EXPECT_STREQ(code, fromCode.GetCode());
        MsgStatus fromType(t);
        EXPECT_STREQ(code, fromType.GetCode());
        EXPECT_EQ(t, static_cast<MsgStatus::Type>(fromType));
        EXPECT_STREQ(HttpStatus(static_cast<HttpStatusTable::E>(i)).GetMsg(), fromType.GetMsg());
        EXPECT_STREQ(fromType.GetMsg(), fromCode.GetMsg());
        EXPECT_TRUE(fromType == fromCode);
        // Assignment gives the same as construction, both ways.
        MsgStatus assigned("299");
        assigned = t;
        EXPECT_STREQ(code, assigned.GetCode());
        EXPECT_EQ(t, static_cast<MsgStatus::Type>(assigned));
        // Resetting to row zero first means the row read at 214 comes from parsing the code text,
        // not from the assignment at 209.
        assigned = MsgStatus::Unlisted;
        assigned = code;
        EXPECT_EQ(t, static_cast<MsgStatus::Type>(assigned));
        EXPECT_STREQ(code, assigned.GetCode());
    }
}

TEST(MsgStatus, ReasonPhrasesAsTheTableWritesThem) {
    EXPECT_STREQ("OK", MsgStatus(MsgStatus::Ok).GetMsg());
    // Phrases are compared letter for letter with the table's text, so any change to the table's
    // spelling shows up here.
    EXPECT_STREQ("Multiple Choise", MsgStatus(MsgStatus::MultipleChoices).GetMsg());
    EXPECT_STREQ("Request-URI Too Large", MsgStatus(MsgStatus::RequestUriTooLarge).GetMsg());
    EXPECT_STREQ("414", MsgStatus(MsgStatus::RequestUriTooLarge).GetCode());
    EXPECT_STREQ("HTTP Version not supported", MsgStatus(MsgStatus::HttpVersionNotSupported).GetMsg());
    EXPECT_STREQ("505", MsgStatus(MsgStatus::HttpVersionNotSupported).GetCode());
    EXPECT_STREQ("307", MsgStatus(MsgStatus::TemporaryRedirect).GetCode());
}

TEST(MsgStatus, CodeOfTheTable) {
    MsgStatus s("200");
    EXPECT_EQ(MsgStatus::Ok, static_cast<MsgStatus::Type>(s));
    EXPECT_STREQ("200", s.GetCode());
    EXPECT_STREQ("OK", s.GetMsg());
}

TEST(MsgStatus, TextOutsideTheTableIsKeptAsItIs) {
    // Matching is exact. A leading or trailing space, too few or too many digits, "306" (which has
    // no row) and non-digit text all give row zero. Both the code and the message then return the
    // text unchanged.
    for (const char* text : {"299", " 200", "200 ", "20", "2000", "306", "abc", "OK", "\xff"}) {
        SCOPED_TRACE(text);
        MsgStatus s(text);
        EXPECT_EQ(MsgStatus::Unlisted, static_cast<MsgStatus::Type>(s));
        EXPECT_STREQ(text, s.GetCode());
        EXPECT_STREQ(text, s.GetMsg());
    }
}

TEST(MsgStatus, EmptyAndNullTextsFindNoRow) {
    EXPECT_EQ(MsgStatus::Unlisted, static_cast<MsgStatus::Type>(MsgStatus("")));
    // A null pointer is taken as empty text, so the code reads as "" rather than null.
    EXPECT_EQ(MsgStatus::Unlisted, static_cast<MsgStatus::Type>(MsgStatus(static_cast<const char*>(nullptr))));
    EXPECT_STREQ("", MsgStatus(static_cast<const char*>(nullptr)).GetCode());
    EXPECT_TRUE(MsgStatus() == MsgStatus(""));
    EXPECT_STREQ("", MsgStatus().GetCode());
    EXPECT_STREQ("", MsgStatus().GetMsg());
    EXPECT_STREQ("", MsgStatus(MsgStatus::Unlisted).GetCode());
}

TEST(MsgStatus, RowNumberOutsideTheTableReadsAsRowZero) {
    // 41 is one past the last row (HttpVersionNotSupported is 40, as RowsAgree fixes) and -1 is
    // below zero. Both read back as Unlisted, with an empty message.
    MsgStatus s(static_cast<MsgStatus::Type>(41));
    EXPECT_EQ(MsgStatus::Unlisted, static_cast<MsgStatus::Type>(s));
    EXPECT_STREQ("", s.GetMsg());
    s = static_cast<MsgStatus::Type>(-1);
    EXPECT_EQ(MsgStatus::Unlisted, static_cast<MsgStatus::Type>(s));
}

TEST(MsgStatus, ComparisonExamples) {
    // Statuses compare by row first. " 200" is row zero and "200" is row Ok, so "200" is greater,
    // and "abc" and "zzz" stay below Continue whatever their text. Within row zero, texts compare
    // without regard to case, so "abc" equals "ABC" and "ABD" is above "abc".
    EXPECT_TRUE(MsgStatus("200") == MsgStatus(MsgStatus::Ok));
    EXPECT_FALSE(MsgStatus("200") == MsgStatus(" 200"));
    EXPECT_TRUE(MsgStatus("200") > MsgStatus(" 200"));
    EXPECT_TRUE(MsgStatus("abc") == MsgStatus("ABC"));
    EXPECT_TRUE(MsgStatus("abc") < MsgStatus(MsgStatus::Continue));
    EXPECT_TRUE(MsgStatus("zzz") < MsgStatus(MsgStatus::Continue));
    EXPECT_TRUE(MsgStatus("abc") < MsgStatus("abd"));
    EXPECT_TRUE(MsgStatus("ABD") > MsgStatus("abc"));
    EXPECT_TRUE(MsgStatus("abc") <= MsgStatus("ABC"));
    EXPECT_TRUE(MsgStatus("abc") >= MsgStatus("ABC"));
    EXPECT_FALSE(MsgStatus("abc") != MsgStatus("ABC"));
    EXPECT_TRUE(MsgStatus(MsgStatus::NotFound) > MsgStatus(MsgStatus::Forbidden));
    EXPECT_TRUE(MsgStatus(MsgStatus::NotFound) != MsgStatus(MsgStatus::Forbidden));
    EXPECT_FALSE(MsgStatus(MsgStatus::NotFound) <= MsgStatus(MsgStatus::Forbidden));
}

TEST(MsgStatus, ComparisonWithARowIgnoresTheText) {
    MsgStatus s("200");
    // Against a bare row only the row counts, so "abc" and "xyz" both equal Unlisted even though
    // their texts differ.
    EXPECT_TRUE(s == MsgStatus::Ok);
    EXPECT_TRUE(s != MsgStatus::Created);
    EXPECT_TRUE(s < MsgStatus::Created);
    EXPECT_TRUE(s > MsgStatus::SwitchingProtocols);
    EXPECT_TRUE(s <= MsgStatus::Ok);
    EXPECT_TRUE(s >= MsgStatus::Ok);
    EXPECT_TRUE(MsgStatus("abc") == MsgStatus::Unlisted);
    EXPECT_TRUE(MsgStatus("xyz") == MsgStatus::Unlisted);
}

TEST(MsgStatus, CopiesKeepTheirOwnText) {
    // b must keep its own copy of "299" after a is given new text, and must take "abc" only when
    // assigned from a.
    MsgStatus a("299");
    MsgStatus b = a;
    a = "abc";
    EXPECT_STREQ("299", b.GetCode());
    EXPECT_STREQ("abc", a.GetCode());
    b = a;
    EXPECT_STREQ("abc", b.GetCode());
}

TEST(MsgStatus, GoesOutAsTheHttpStatusOfItsRow) {
    // ToHttpStatus carries the row over. For row zero the HttpStatus is Unknown but keeps "299" as
    // its code.
    HttpStatus created = KaNuvMsg::ToHttpStatus(MsgStatus(MsgStatus::Created));
    EXPECT_TRUE(created == HttpStatusTable::Created);
    EXPECT_STREQ("201", created.GetCode());
    HttpStatus own = KaNuvMsg::ToHttpStatus(MsgStatus("299"));
    EXPECT_TRUE(own == HttpStatusTable::Unknown);
    EXPECT_STREQ("299", own.GetCode());
}

TEST(MsgStatus, ReadFromAnHttpStatusByItsReasonPhrase) {
    // FromHttpStatus reads the HttpStatus's reason phrase as if it were a code, so "OK" finds no
    // row. The result is Unlisted with "OK" as both code and message. It equals "ok" by the
    // caseless text rule and differs from the Ok row. An HttpStatus made from "299" yields an
    // empty message.
    MsgStatus ok = KaNuvMsg::FromHttpStatus(HttpStatus(HttpStatusTable::OK));
    EXPECT_EQ(MsgStatus::Unlisted, static_cast<MsgStatus::Type>(ok));
    EXPECT_STREQ("OK", ok.GetMsg());
    EXPECT_STREQ("OK", ok.GetCode());
    EXPECT_TRUE(ok == MsgStatus("ok"));
    EXPECT_FALSE(ok == MsgStatus(MsgStatus::Ok));
    EXPECT_STREQ("Not Found", KaNuvMsg::FromHttpStatus(HttpStatus(HttpStatusTable::NotFound)).GetMsg());
    EXPECT_STREQ("", KaNuvMsg::FromHttpStatus(HttpStatus("299")).GetMsg());
}

}  // namespace
