// The HTML frame shared by the information pages and the status reports: page head, title table,
// information table, column tables and footer, byte for byte the same on every page.
// Every value handed to these writers is HTML-escaped here; the frame's own markup and entities are not.
#pragma once
#include <string>
#include <string_view>
#include <vector>
#include "KaPaxIo/OutputStream_t.h"

namespace KaNuvHttp {

class HtmlFrame {
public:
    // Prefix of every page title and report heading.
    static constexpr const char* ProductTitle = "QX Kavelin HTTP Communication";

    struct InfoRow {
        std::string label;  // ends with a colon, as "Node:"
        std::string value;
    };
    struct Column {
        std::string name;
        std::string width;  // as "50%"; empty: none
    };

    // `value` with &, <, >, " and ' replaced by their entities, so that no value a peer or an
    // operator chose can open markup on the page.
    static std::string Escape(std::string_view value);

    // The html element up to and including the opened body; the title is ProductTitle, a blank, `pageName`.
    static void WritePageHead(const KaPaxIo::OutputStream_t& out, std::string_view pageName);
    // The grey one-row table with `title` in bold.
    static void WriteTitleTable(const KaPaxIo::OutputStream_t& out, std::string_view title);
    // The navy label/value table, closed.
    static void WriteInfoTable(const KaPaxIo::OutputStream_t& out, const std::vector<InfoRow>& rows);
    // Opens a column table with its navy header row; `trailingSpaces` adds two non-breaking spaces
    // after the last name (the server table).
    static void WriteColumnTableHeader(const KaPaxIo::OutputStream_t& out, const std::vector<Column>& columns,
                                       bool trailingSpaces = false);
    // One data row; rows alternate grey (even `rowIndex`) and light grey (odd).
    static void WriteDataRow(const KaPaxIo::OutputStream_t& out, int rowIndex, const std::vector<std::string>& cells);
    static void WriteTableEnd(const KaPaxIo::OutputStream_t& out);
    // Closes body and document in HTML; two line feeds in text.
    static void WriteFooter(const KaPaxIo::OutputStream_t& out, bool html);
    // Writes `text` as it is (a page collected in pieces, or markup already escaped).
    static void WriteText(const KaPaxIo::OutputStream_t& out, std::string_view text);

    // The same pieces as text, for writers that collect a whole page before writing it.
    static std::string PageHead(std::string_view pageName);
    static std::string TitleTable(std::string_view title);
    static std::string InfoTable(const std::vector<InfoRow>& rows);
    static std::string ColumnTableHeader(const std::vector<Column>& columns, bool trailingSpaces = false);
    static std::string DataRow(int rowIndex, const std::vector<std::string>& cells);
    static std::string TableEnd();
    static std::string Footer(bool html);
};

}  // namespace KaNuvHttp
