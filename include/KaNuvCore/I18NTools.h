// Console formatting of message texts: a prefix ("INFO:", "Usage:", ...), lines
// wrapped at 79 columns and continuation lines indented.
#pragma once
#include "KaPaxStr/String_t.h"

namespace KaNuvCore {

class I18NTools {
public:
    // Any int is a valid value: numbers outside 0 to 3 get the prefix "       *".
    enum MsgType : int { Info = 0, Note = 1, Warning = 2, Error = 3 };

    // Every console line is wrapped at this width, whatever width a caller asks for.
    static constexpr long LineWidthColumns = 79;
    // The hanging indent of FormatStdOutput: the text starts after the widest prefix.
    static constexpr int StdIndentColumns = 9;

    // The prefix, then `text` wrapped with continuation lines indented by `indent`.
    // `width` is accepted for compatibility; lines are always 79 columns.
    static KaPaxStr::String_t FormatOutput(const KaPaxStr::String_t& prefix, const KaPaxStr::String_t& text, int indent,
                                           int width);
    // `text` behind the prefix of its type, with a hanging indent of 9.
    static KaPaxStr::String_t FormatStdOutput(const KaPaxStr::String_t& text, MsgType type);
    // "Usage: <command> <first line>", further lines aligned under the command.
    static KaPaxStr::String_t FormatUsage(const KaPaxStr::String_t& command, const KaPaxStr::String_t& text, int width);
};

}  // namespace KaNuvCore
