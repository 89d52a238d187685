/*
 * Pins the exact HTML that the frame writer emits for a status page: a head with caching turned
 * off, a grey title table, navy information and column-header rows, data rows whose colour follows
 * the row index, and the closing footer. The expected strings are built from the shared font and
 * table openings, so each test states only what differs. The last two tests check that Escape
 * replaces the markup characters, and that every value passed in is escaped while the frame's own
 * entities, such as &nbsp;, are written once and never escaped again.
 */
#include <gtest/gtest.h>
#include <string>
#include "KaNuvHttp/common/DisHtmlFrame.h"
#include "KaPaxIo/CharArrayOutputStream_t.h"

namespace {

using KaNuvHttp::HtmlFrame;

std::string Text(const KaPaxIo::CharArrayOutputStream_t& out) {
    return std::string(out.GetData(), static_cast<size_t>(out.GetLength()));
}

// The font tag is left open, without its closing bracket, so each use appends either a colour
// attribute or just the bracket.
const std::string Font = "<font size=\"-1\" face=\"Tahoma,Verdana,Arial,Helvetica\"";
const std::string TableStart = "<table width=700 border=1 rules=none cellspacing=0 cellpadding=0>\n";

TEST(HtmlFrameTest, PageHeadForbidsCachingAndNamesThePage) {
    KaPaxIo::CharArrayOutputStream_t out;
    HtmlFrame::WritePageHead(out, "Status Report");
    EXPECT_EQ(Text(out),
              "<html>\n<head>\n"
              "  <meta http-equiv=\"expires\" content=\"0\">\n"
              "  <meta http-equiv=\"pragma\" content=\"no-cache\">\n"
              "  <meta http-equiv=\"cache-control\" content=\"no-cache\">\n"
              "  <title>QX Kavelin HTTP Communication Status Report</title>\n</head>\n"
              "<body text=\"#000000\" bgcolor=\"#FFFFFF\" link=\"#003366\" vlink=\"#660066\" alink=\"003366\">\n\n");
}

TEST(HtmlFrameTest, TitleTableIsOneGreyRowInBold) {
    KaPaxIo::CharArrayOutputStream_t out;
    HtmlFrame::WriteTitleTable(out, "QX Kavelin HTTP Communication Outgoing Connections");
    // The client engine's dump writes the same bytes.
    EXPECT_EQ(Text(out),
              "<table width=700 border=1 rules=none cellspacing=0 cellpadding=0>\n  <tr height=30 bgcolor=\"#DBDBDB\" "
              "align=\"left\">\n    <td><font size=\"-1\" face=\"Tahoma,Verdana,Arial,Helvetica\"><b>&nbsp;&nbsp;QX "
              "Kavelin HTTP Communication Outgoing Connections</b></font></td>\n  </tr>\n</table>\n<br>\n\n");
}

TEST(HtmlFrameTest, InformationTableHasANavyRowPerItem) {
    KaPaxIo::CharArrayOutputStream_t out;
    // An empty value still gets its full row, with only the two leading blanks in its cell.
    HtmlFrame::WriteInfoTable(out, {{"Node:", "host1"}, {"EndWS:", ""}});
    const std::string row1 = "  <tr height=25 bgcolor=\"#000080\" align=\"left\">\n    <td width=\"22%\">" + Font +
                             " color=\"#FFFFFF\"><b>&nbsp;&nbsp;Node:</b></font></td>\n    <td>" + Font +
                             " color=\"#FFFFFF\">&nbsp;&nbsp;host1</font></td>\n  </tr>\n";
    const std::string row2 = "  <tr height=25 bgcolor=\"#000080\" align=\"left\">\n    <td width=\"22%\">" + Font +
                             " color=\"#FFFFFF\"><b>&nbsp;&nbsp;EndWS:</b></font></td>\n    <td>" + Font +
                             " color=\"#FFFFFF\">&nbsp;&nbsp;</font></td>\n  </tr>\n";
    EXPECT_EQ(Text(out), TableStart + row1 + row2 + "</table>\n<br>\n\n");
}

TEST(HtmlFrameTest, ColumnHeaderPadsTheFirstNameAndOnRequestTheLast) {
    KaPaxIo::CharArrayOutputStream_t out;
    // With true, the last header also gets two trailing blanks; the first header is padded in
    // front either way.
    HtmlFrame::WriteColumnTableHeader(out, {{"Resource Group", ""}, {"Open Connections", ""}}, true);
    const std::string th = "    <th>" + Font + " color=\"#FFFFFF\"><b>";
    EXPECT_EQ(Text(out), TableStart + "  <tr height=30 bgcolor=\"#000080\" align=\"left\">\n" + th +
                             "&nbsp;&nbsp;Resource Group</b></font></th>\n" + th +
                             "Open Connections&nbsp;&nbsp;</b></font></th>\n  </tr>\n");
    KaPaxIo::CharArrayOutputStream_t widths;
    // A non-empty second member becomes the header's width attribute; without the flag, the last
    // name has no trailing blanks.
    HtmlFrame::WriteColumnTableHeader(widths, {{"Source Application", "50%"}, {"Target IP", "25%"}});
    EXPECT_EQ(Text(widths), TableStart + "  <tr height=30 bgcolor=\"#000080\" align=\"left\">\n" +
                                "    <th width=\"50%\">" + Font + " color=\"#FFFFFF\"><b>&nbsp;&nbsp;Source " +
                                "Application</b></font></th>\n    <th width=\"25%\">" + Font +
                                " color=\"#FFFFFF\"><b>Target IP</b></font></th>\n  </tr>\n");
}

TEST(HtmlFrameTest, DataRowsAlternateGreys) {
    KaPaxIo::CharArrayOutputStream_t out;
    // The row index picks the colour by parity, so rows 0 and 2 are grey and row 1 is light; only
    // the first cell gets the leading blanks.
    for (int i = 0; i < 3; ++i) HtmlFrame::WriteDataRow(out, i, {"a", "b"});
    const std::string cells =
        "    <td>" + Font + ">&nbsp;&nbsp;a</font></td>\n    <td>" + Font + ">b</font></td>\n  </tr>\n";
    const std::string grey = "  <tr height=25 bgcolor=\"#DBDBDB\" align=\"left\">\n";
    const std::string light = "  <tr height=25 bgcolor=\"#F3F3F3\" align=\"left\">\n";
    EXPECT_EQ(Text(out), grey + cells + light + cells + grey + cells);
}

TEST(HtmlFrameTest, TableEndAndFooters) {
    KaPaxIo::CharArrayOutputStream_t html;
    HtmlFrame::WriteTableEnd(html);
    // The HTML footer closes body and html with no trailing newline, while the text footer is just
    // two newlines.
    HtmlFrame::WriteFooter(html, true);
    EXPECT_EQ(Text(html), "</table>\n<br>\n\n  </body>\n</html>");
    KaPaxIo::CharArrayOutputStream_t text;
    HtmlFrame::WriteFooter(text, false);
    EXPECT_EQ(Text(text), "\n\n");
}

TEST(HtmlFrameTest, EscapeTurnsMarkupCharactersIntoEntities) {
    // Ampersand, both angle brackets and both kinds of quote are replaced; the apostrophe becomes
    // the numeric entity &#39;.
    EXPECT_EQ(HtmlFrame::Escape("<script>alert(\"x\" & 'y')</script>"),
              "&lt;script&gt;alert(&quot;x&quot; &amp; &#39;y&#39;)&lt;/script&gt;");
    EXPECT_EQ(HtmlFrame::Escape("plain text 1.2"), "plain text 1.2");
    EXPECT_EQ(HtmlFrame::Escape(""), "");
}

TEST(HtmlFrameTest, HostileValuesAreEscapedButTheFramesEntitiesAreNot) {
    KaPaxIo::CharArrayOutputStream_t out;
    HtmlFrame::WritePageHead(out, "</title><script>x()</script>");
    HtmlFrame::WriteInfoTable(out, {{"Application:", "<img src=x onerror=y>"}});
    HtmlFrame::WriteDataRow(out, 0, {"<default>", "a&b"});
    const std::string text = Text(out);
    EXPECT_EQ(text.find("<script>"), std::string::npos);
    EXPECT_EQ(text.find("<img"), std::string::npos);
    EXPECT_NE(text.find("&lt;/title&gt;&lt;script&gt;x()&lt;/script&gt;</title>"), std::string::npos);
    EXPECT_NE(text.find("&nbsp;&nbsp;&lt;img src=x onerror=y&gt;</font>"), std::string::npos);
    // Raw "<default>" comes out as the page's own "&lt;default&gt;", once.
    EXPECT_NE(text.find(">&nbsp;&nbsp;&lt;default&gt;</font>"), std::string::npos);
    EXPECT_NE(text.find(">a&amp;b</font>"), std::string::npos);
    // Finding no &amp;lt; or &amp;nbsp; anywhere shows that no entity was escaped a second time.
    EXPECT_EQ(text.find("&amp;lt;"), std::string::npos);
    EXPECT_EQ(text.find("&amp;nbsp;"), std::string::npos);
}

}  // namespace
