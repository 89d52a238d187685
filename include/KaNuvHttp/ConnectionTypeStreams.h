// Six text sections into which the dispatcher's connection handlers, the servers and the client
// engine each write one line per connection, sorted by the kind of connection, for the status
// reports. Sections 4 and 5 start with their table headers.
#pragma once
#include <array>
#include <string>
#include <string_view>
#include <vector>
#include "KaPaxIo/CharArrayOutputStream_t.h"
#include "KaPaxIo/OutputStream_t.h"

namespace KaNuvHttp {

class ConnectionTypeStreams {
public:
    static constexpr int SectionCount = 6;
    // Column widths of the two headed sections.
    static constexpr int ConnectWidth = 35;
    static constexpr int RelayWidth = 26;
    enum Alignment { Left = 0, Centred = 1, Right = 2 };

    ConnectionTypeStreams();
    ConnectionTypeStreams(const ConnectionTypeStreams&) = delete;
    ConnectionTypeStreams& operator=(const ConnectionTypeStreams&) = delete;

    // The section a connection of `type` writes into: 0->1, 1->0, 2->3, 3->2, 4->4, anything else 5.
    static int SectionOf(int type) noexcept;
    // Section `index` (0 to 5).
    const KaPaxIo::CharArrayOutputStream_t& Section(int index) const { return sections.at(index); }
    std::string SectionText(int index) const;
    // Writes `line` whole into the section of a connection of `type`.
    void WriteLine(int type, std::string_view line) const;

    // Three lines: a rule, the names centred in `width` characters each, the rule again.
    static void WriteTableHeader(const KaPaxIo::OutputStream_t& out, const std::vector<std::string>& columns,
                                 int width);
    static std::string TableHeader(const std::vector<std::string>& columns, int width);
    // `text` filled with blanks to `width` (alignment 0 left, 1 centred, 2 right); a longer text
    // whole; any other alignment writes nothing.
    static void WritePadded(const KaPaxIo::OutputStream_t& out, std::string_view text, int width, int alignment);
    static std::string Padded(std::string_view text, int width, int alignment);

    // Public in section order: writers reach a section by its number.
    std::array<KaPaxIo::CharArrayOutputStream_t, SectionCount> sections;

private:
    void WriteSectionHeaders();
};

}  // namespace KaNuvHttp
