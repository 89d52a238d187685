/*
 * Escapes control bytes in one pass and stops when the output would pass `limit`, dropping the
 * last piece and adding "...".
 */
#include "KaPaxLog/LineText_t.h"

namespace KaPaxLog {

std::string LineText_t::Escape(std::string_view text, size_t limit) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() < limit ? text.size() : limit);
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t before = out.size();
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        } else {
            out += static_cast<char>(c);
        }
        if (out.size() > limit) {
            // The whole overflowing piece goes, then trailing continuation bytes and their lead
            // byte, so no character is split: limit 3 on "ab\tc" keeps "ab" and returns "ab...".
            out.resize(before);
            while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xC0) == 0x80) out.pop_back();
            if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xC0) out.pop_back();
            out += "...";
            break;
        }
    }
    return out;
}

}  // namespace KaPaxLog
