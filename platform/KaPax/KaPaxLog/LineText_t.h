// Turns a text into one line of a log or trace file: control characters are escaped
// (\n, \r, \t, \xHH), so a traced or logged text from a peer cannot forge further lines.
#pragma once
#include <string>
#include <string_view>

namespace KaPaxLog {

class LineText_t {
public:
    // The escaped text, cut at `limit` bytes on a UTF-8 character boundary and then ended with "...".
    static std::string Escape(std::string_view text, size_t limit);
};

}  // namespace KaPaxLog
