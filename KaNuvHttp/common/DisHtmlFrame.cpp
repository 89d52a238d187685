/*
 * Builds the HTML pieces of a page as strings; each Write method writes the matching string
 * through WriteText. Title and information tables come closed. ColumnTableHeader leaves its table
 * open, so its caller follows it with DataRow calls and then TableEnd. Values passed in go through
 * Escape, while the fixed markup, ProductTitle included, does not.
 */
#include "KaNuvHttp/common/DisHtmlFrame.h"

namespace KaNuvHttp {

namespace {

// Shared by every table so that all of them get the same width and borders.
constexpr std::string_view TableStart = "<table width=700 border=1 rules=none cellspacing=0 cellpadding=0>\n";
constexpr std::string_view TableClose = "</table>\n<br>\n\n";
constexpr std::string_view Font = "<font size=\"-1\" face=\"Tahoma,Verdana,Arial,Helvetica\"";
constexpr std::string_view Spaces = "&nbsp;&nbsp;";

}  // namespace

std::string HtmlFrame::Escape(std::string_view value) {
    std::string escaped;
    // The escaped text is never shorter than the input, so this one reserve covers text with no
    // special characters.
    escaped.reserve(value.size());
    for (char c : value) {
        switch (c) {
            case '&': escaped += "&amp;"; break;
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            case '"': escaped += "&quot;"; break;
            case '\'': escaped += "&#39;"; break;
            // For example "a<b" becomes "a&lt;b"; every other byte, non-ASCII ones included, is
            // copied unchanged.
            default: escaped += c;
        }
    }
    return escaped;
}

std::string HtmlFrame::PageHead(std::string_view pageName) {
    std::string text =
        "<html>\n<head>\n"
        "  <meta http-equiv=\"expires\" content=\"0\">\n"
        "  <meta http-equiv=\"pragma\" content=\"no-cache\">\n"
        "  <meta http-equiv=\"cache-control\" content=\"no-cache\">\n"
        "  <title>";
    // ProductTitle is the frame's own text and goes in unescaped; only the page name is escaped.
    text.append(ProductTitle).append(" ").append(Escape(pageName));
    text +=
        "</title>\n</head>\n"
        "<body text=\"#000000\" bgcolor=\"#FFFFFF\" link=\"#003366\" vlink=\"#660066\" alink=\"003366\">\n\n";
    return text;
}

std::string HtmlFrame::TitleTable(std::string_view title) {
    std::string text(TableStart);
    text.append("  <tr height=30 bgcolor=\"#DBDBDB\" align=\"left\">\n    <td>").append(Font).append("><b>");
    // The table is closed here, so a title needs no TableEnd.
    text.append(Spaces).append(Escape(title)).append("</b></font></td>\n  </tr>\n").append(TableClose);
    return text;
}

std::string HtmlFrame::InfoTable(const std::vector<InfoRow>& rows) {
    std::string text(TableStart);
    for (const InfoRow& row : rows) {
        text += "  <tr height=25 bgcolor=\"#000080\" align=\"left\">\n";
        text.append("    <td width=\"22%\">").append(Font).append(" color=\"#FFFFFF\"><b>").append(Spaces);
        text.append(Escape(row.label)).append("</b></font></td>\n");
        text.append("    <td>").append(Font).append(" color=\"#FFFFFF\">").append(Spaces);
        text.append(Escape(row.value)).append("</font></td>\n  </tr>\n");
    }
    text.append(TableClose);
    return text;
}

std::string HtmlFrame::ColumnTableHeader(const std::vector<Column>& columns, bool trailingSpaces) {
    std::string text(TableStart);
    text += "  <tr height=30 bgcolor=\"#000080\" align=\"left\">\n";
    for (size_t i = 0; i < columns.size(); ++i) {
        text += "    <th";
        // A column with an empty width gets no width attribute at all.
        if (!columns[i].width.empty()) text.append(" width=\"").append(Escape(columns[i].width)).append("\"");
        text.append(">").append(Font).append(" color=\"#FFFFFF\"><b>");
        // Two non-breaking spaces lead only the first cell; DataRow does the same, so header and
        // data cells line up.
        if (i == 0) text.append(Spaces);
        text.append(Escape(columns[i].name));
        if (trailingSpaces && i + 1 == columns.size()) text.append(Spaces);
        text += "</b></font></th>\n";
    }
    text += "  </tr>\n";
    return text;
}

std::string HtmlFrame::DataRow(int rowIndex, const std::vector<std::string>& cells) {
    // Even indexes, zero included, are grey and odd ones light grey; a negative odd index gives -1
    // here and is light grey as well.
    std::string text = rowIndex % 2 == 0 ? "  <tr height=25 bgcolor=\"#DBDBDB\" align=\"left\">\n"
                                         : "  <tr height=25 bgcolor=\"#F3F3F3\" align=\"left\">\n";
    for (size_t i = 0; i < cells.size(); ++i) {
        text.append("    <td>").append(Font).append(">");
        if (i == 0) text.append(Spaces);
        text.append(Escape(cells[i])).append("</font></td>\n");
    }
    text += "  </tr>\n";
    return text;
}

// Copied into a string because the constant is only a view.
std::string HtmlFrame::TableEnd() { return std::string(TableClose); }

// Text mode has no markup to close, so it ends with two line feeds instead.
std::string HtmlFrame::Footer(bool html) { return html ? "  </body>\n</html>" : "\n\n"; }

void HtmlFrame::WritePageHead(const KaPaxIo::OutputStream_t& out, std::string_view pageName) {
    WriteText(out, PageHead(pageName));
}

void HtmlFrame::WriteTitleTable(const KaPaxIo::OutputStream_t& out, std::string_view title) {
    WriteText(out, TitleTable(title));
}

void HtmlFrame::WriteInfoTable(const KaPaxIo::OutputStream_t& out, const std::vector<InfoRow>& rows) {
    WriteText(out, InfoTable(rows));
}

void HtmlFrame::WriteColumnTableHeader(const KaPaxIo::OutputStream_t& out, const std::vector<Column>& columns,
                                       bool trailingSpaces) {
    WriteText(out, ColumnTableHeader(columns, trailingSpaces));
}

void HtmlFrame::WriteDataRow(const KaPaxIo::OutputStream_t& out, int rowIndex, const std::vector<std::string>& cells) {
    WriteText(out, DataRow(rowIndex, cells));
}

void HtmlFrame::WriteTableEnd(const KaPaxIo::OutputStream_t& out) { WriteText(out, TableEnd()); }

void HtmlFrame::WriteFooter(const KaPaxIo::OutputStream_t& out, bool html) { WriteText(out, Footer(html)); }

void HtmlFrame::WriteText(const KaPaxIo::OutputStream_t& out, std::string_view text) {
    // An empty text makes no Write call at all.
    if (!text.empty()) out.Write(text.data(), static_cast<int>(text.size()));
}

}  // namespace KaNuvHttp
