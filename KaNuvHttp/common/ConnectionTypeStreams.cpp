/*
 * Builds text tables of connections in six sections. The constructor writes column headers into
 * sections 4 and 5, and SectionOf picks the section for each connection type. Lines, padded cells
 * and headers go out through HtmlFrame::WriteText without escaping.
 */
#include "KaNuvHttp/ConnectionTypeStreams.h"
#include "KaNuvHttp/common/DisHtmlFrame.h"

namespace KaNuvHttp {

ConnectionTypeStreams::ConnectionTypeStreams() { WriteSectionHeaders(); }

void ConnectionTypeStreams::WriteSectionHeaders() {
    WriteTableHeader(sections[4], {"Source Address", "Target Address"}, ConnectWidth);
    WriteTableHeader(sections[5], {"Source Address", "Destination Address", "Target Address"}, RelayWidth);
}

int ConnectionTypeStreams::SectionOf(int type) noexcept {
    // Types 0 and 1 swap sections, as do 2 and 3. Type 4 keeps section 4, and every other type,
    // negative ones included, falls into section 5.
    switch (type) {
        case 0: return 1;
        case 1: return 0;
        case 2: return 3;
        case 3: return 2;
        case 4: return 4;
        default: return 5;
    }
}

std::string ConnectionTypeStreams::SectionText(int index) const {
    const KaPaxIo::CharArrayOutputStream_t& section = Section(index);
    return std::string(section.GetData(), static_cast<size_t>(section.GetLength()));
}

void ConnectionTypeStreams::WriteLine(int type, std::string_view line) const {
    HtmlFrame::WriteText(sections[SectionOf(type)], line);
}

// With columns {"ab"} and width 4 the header is "+----+", "| ab |", "+----+", each line ending in
// a line feed. A width of zero or less gives rules of plus signs only.
std::string ConnectionTypeStreams::TableHeader(const std::vector<std::string>& columns, int width) {
    std::string rule = "+";
    std::string names = "|";
    for (const std::string& name : columns) {
        rule.append(static_cast<size_t>(width > 0 ? width : 0), '-').append("+");
        names.append(Padded(name, width, Centred)).append("|");
    }
    return rule + "\n" + names + "\n" + rule + "\n";
}

void ConnectionTypeStreams::WriteTableHeader(const KaPaxIo::OutputStream_t& out,
                                             const std::vector<std::string>& columns, int width) {
    HtmlFrame::WriteText(out, TableHeader(columns, width));
}

std::string ConnectionTypeStreams::Padded(std::string_view text, int width, int alignment) {
    // Text at or beyond the width is neither padded nor cut. When centring, the odd blank goes on
    // the right: "abc" in 6 becomes one blank, "abc" and two blanks.
    const size_t missing = width > 0 && text.size() < static_cast<size_t>(width) ? width - text.size() : 0;
    switch (alignment) {
        case Left: return std::string(text) + std::string(missing, ' ');
        case Centred:
            return std::string(missing / 2, ' ') + std::string(text) + std::string(missing - missing / 2, ' ');
        case Right: return std::string(missing, ' ') + std::string(text);
        // An alignment that is not Left, Centred or Right gives an empty cell.
        default: return {};
    }
}

void ConnectionTypeStreams::WritePadded(const KaPaxIo::OutputStream_t& out, std::string_view text, int width,
                                        int alignment) {
    HtmlFrame::WriteText(out, Padded(text, width, alignment));
}

}  // namespace KaNuvHttp
