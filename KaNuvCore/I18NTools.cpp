/*
 * Formats console text. FormatOutput word-wraps text after a prefix at a fixed width with a
 * hanging indent. FormatStdOutput picks a catalog prefix by message type and wraps the text at the
 * standard indent. FormatUsage wraps each line of a multi-line usage text separately, showing the
 * "Usage:" label only on the first line and spaces in its place on the rest.
 */
#include "KaNuvCore/I18NTools.h"
#include <string>
#include <string_view>
#include "KaNuvCore/Messages.h"

namespace KaNuvCore {

namespace {

// Console line width; the argument is kept for callers that pass one.
constexpr long LineWidth(int /*requested*/) { return I18NTools::LineWidthColumns; }

// Characters after which a line may be broken; each stays with the word before it.
constexpr std::string_view BreakChars(" }]>|/\\\n", 8);

}  // namespace

// Cuts the text into pieces, each ending just after a break character. A piece longer than the
// width minus the indent is split at the room left on the line, and a new line is started first if
// less than a quarter of the width remains. A piece that would pass the width moves to a fresh
// indented line.
KaPaxStr::String_t I18NTools::FormatOutput(const KaPaxStr::String_t& prefix, const KaPaxStr::String_t& text, int indent,
                                           int width) {
    if (text.IsEmpty()) return prefix;
    const long w = LineWidth(width);
    // A negative indent counts as zero.
    const long in = indent < 0 ? 0 : indent;
    const std::string& t = text.Std();
    std::string out = prefix.Std();
    long column;
    // For example, the 8-character prefix "WARNING:" with indent 10 is padded by two spaces, and
    // the text starts at column 10. A 12-character prefix ends its own line instead, and the text
    // starts on the next line.
    if (static_cast<long>(out.size()) >= in) {
        out += '\n';
        column = 0;
    } else {
        out.append(static_cast<size_t>(in) - out.size(), ' ');
        column = in;
    }
    const size_t size = t.size();
    size_t pos = 0;
    do {
        size_t brk = t.find_first_of(BreakChars, pos);
        size_t length = brk == std::string::npos ? size - pos : brk - pos + 1;
        size_t end = brk == std::string::npos ? size : brk;
        if (static_cast<long>(length) > w - in) {
            long room = w - column;
            // For example, with w=80 and column 65, room is 15, which is below 20, so the long
            // piece starts on a new line with room w-in.
            if (room < w / 4) {
                out += '\n';
                column = 0;
                room = w - in;
            }
            // Only with an indent of the whole width or more; stops instead of looping.
            if (room <= 0) break;
            length = std::min(static_cast<size_t>(room), size - pos);
            // end marks the last character taken, so the next piece begins right after the cut and
            // no character is lost.
            end = pos + static_cast<size_t>(room) - 1;
        }
        if (length == 0) break;
        if (column == 0 && in != 0) {
            out.append(static_cast<size_t>(in), ' ');
            column = in;
        }
        column += static_cast<long>(length);
        // For example, with w=80 and in=10, a 75-character piece at column 50 has room 30, not
        // below 20. It is cut to 30 characters, reaches column 80 and stays on the line.
        if (column <= w) {
            out.append(t, pos, length);
        } else {
            out += '\n';
            out.append(static_cast<size_t>(in), ' ');
            out.append(t, pos, length);
            column = in + static_cast<long>(length);
        }
        // A piece ending in a newline resets the column, so the next piece receives the indent in
        // the step above.
        if (t[pos + length - 1] == '\n') column = 0;
        // For an ordinary piece, end+1 equals pos+length, which skips past the break character
        // that was already copied.
        pos = end + 1;
    } while (pos < size);
    return KaPaxStr::String_t(std::move(out));
}

KaPaxStr::String_t I18NTools::FormatStdOutput(const KaPaxStr::String_t& text, MsgType type) {
    KaPaxStr::String_t prefix;
    switch (type) {
        case Info: prefix = Messages::Message(Messages::InfoPrefix).Format(KaPaxMsg::FormatText); break;
        case Note: prefix = Messages::Message(Messages::NotePrefix).Format(KaPaxMsg::FormatText); break;
        case Warning: prefix = Messages::Message(Messages::WarningPrefix).Format(KaPaxMsg::FormatText); break;
        case Error: prefix = Messages::Message(Messages::ErrorPrefix).Format(KaPaxMsg::FormatText); break;
        default: prefix = KaPaxMsg::Message_t("       *").Format(KaPaxMsg::FormatText); break;
    }
    // The width passed here is ignored anyway, because LineWidth always returns LineWidthColumns.
    return FormatOutput(prefix, text, StdIndentColumns, LineWidthColumns);
}

// For example, label "Usage:" and command "cmd" give "Usage: cmd" and an indent of 11. Text
// "a\nb\n" then formats "a\n" after "Usage: cmd" and "b\n" after seven spaces followed by "cmd".
KaPaxStr::String_t I18NTools::FormatUsage(const KaPaxStr::String_t& command, const KaPaxStr::String_t& text,
                                          int width) {
    std::string usage = Messages::Message(Messages::UsagePrefix).Format(KaPaxMsg::FormatText).Std() + " ";
    const size_t labelLength = usage.size();
    usage += command.Std();
    const int indent = static_cast<int>(usage.size()) + 1;
    const std::string& t = text.Std();
    size_t lf = t.find('\n');
    // Text with no newline, or whose only newline is its last character, is formatted in a single
    // call.
    if (lf == std::string::npos || lf + 1 == t.size()) return FormatOutput(usage, text, indent, width);

    std::string out = FormatOutput(usage, t.substr(0, lf + 1), indent, width).Std();
    // Further lines start under the command name.
    usage.replace(0, labelLength, labelLength, ' ');
    for (size_t pos = lf + 1; pos < t.size();) {
        size_t next = t.find('\n', pos);
        // Each slice keeps its own newline; only the last slice may lack one.
        size_t length = (next == std::string::npos ? t.size() : next + 1) - pos;
        out += FormatOutput(usage, t.substr(pos, length), indent, width).Std();
        pos += length;
    }
    return KaPaxStr::String_t(std::move(out));
}

}  // namespace KaNuvCore
