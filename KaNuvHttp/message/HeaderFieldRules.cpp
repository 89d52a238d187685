/*
 * Builds the two byte tables behind HeaderFieldRules at start-up from one token test, and uses
 * them to check header names and values, escape quoted text and blank out credential values in
 * header lines. IsValidName reads TokenBytes, and LowerTokenByte reads LowerTokenBytes. CheckField
 * puts the name and value checks together and throws on the first that fails. RedactLines walks
 * the text line by line and uses IsCredentialField to pick which values to replace.
 */
#include "KaNuvHttp/message/HeaderFieldRules.h"
#include "KaNuvCore/Messages.h"
#include "KaPaxMsg/Exception_t.h"

namespace KaNuvHttp {

namespace {

// True for printable ASCII (0x21 to 0x7E) other than a separator: 'a' (0x61) is a token byte, but
// ' ' (0x20), ':' and any byte from 0x80 up are not.
constexpr bool IsToken(int c) {
    if (c <= 0x20 || c >= 0x7F) return false;
    switch (c) {
        case '(':
        case ')':
        case '<':
        case '>':
        case '@':
        case ',':
        case ';':
        case ':':
        case '\\':
        case '"':
        case '/':
        case '[':
        case ']':
        case '?':
        case '=':
        case '{':
        case '}': return false;
        default: return true;
    }
}

// Only a is lowered, so lowerB must already be in lower case; an upper-case letter in lowerB never
// matches.
bool EqualsIgnoreCase(std::string_view a, std::string_view lowerB) {
    if (a.size() != lowerB.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (HeaderFieldRules::ToLower(static_cast<unsigned char>(a[i])) != lowerB[i]) return false;
    return true;
}

}  // namespace

// Each row macro gives 16 entries, so the 16 rows fill all 256 slots, indexed by the unsigned byte
// value.
const bool HeaderFieldRules::TokenBytes[256] = {
#define KANUV_TOKEN_ROW(b)                                                                                      \
    IsToken(b), IsToken(b + 1), IsToken(b + 2), IsToken(b + 3), IsToken(b + 4), IsToken(b + 5), IsToken(b + 6), \
        IsToken(b + 7), IsToken(b + 8), IsToken(b + 9), IsToken(b + 10), IsToken(b + 11), IsToken(b + 12),      \
        IsToken(b + 13), IsToken(b + 14), IsToken(b + 15)
    KANUV_TOKEN_ROW(0x00), KANUV_TOKEN_ROW(0x10), KANUV_TOKEN_ROW(0x20), KANUV_TOKEN_ROW(0x30),
    KANUV_TOKEN_ROW(0x40), KANUV_TOKEN_ROW(0x50), KANUV_TOKEN_ROW(0x60), KANUV_TOKEN_ROW(0x70),
    KANUV_TOKEN_ROW(0x80), KANUV_TOKEN_ROW(0x90), KANUV_TOKEN_ROW(0xA0), KANUV_TOKEN_ROW(0xB0),
    KANUV_TOKEN_ROW(0xC0), KANUV_TOKEN_ROW(0xD0), KANUV_TOKEN_ROW(0xE0), KANUV_TOKEN_ROW(0xF0),
#undef KANUV_TOKEN_ROW
};

// A token byte maps to its lower-case form and any other byte to 0: 'A' (0x41) gives 'a', and '('
// gives 0. Because no token byte is 0, a result of 0 alone marks a refused byte.
const unsigned char HeaderFieldRules::LowerTokenBytes[256] = {
#define KANUV_LOWER_TOKEN(c) static_cast<unsigned char>(IsToken(c) ? ToLower(c) : 0)
#define KANUV_LOWER_TOKEN_ROW(b)                                                                                  \
    KANUV_LOWER_TOKEN(b), KANUV_LOWER_TOKEN(b + 1), KANUV_LOWER_TOKEN(b + 2), KANUV_LOWER_TOKEN(b + 3),           \
        KANUV_LOWER_TOKEN(b + 4), KANUV_LOWER_TOKEN(b + 5), KANUV_LOWER_TOKEN(b + 6), KANUV_LOWER_TOKEN(b + 7),   \
        KANUV_LOWER_TOKEN(b + 8), KANUV_LOWER_TOKEN(b + 9), KANUV_LOWER_TOKEN(b + 10), KANUV_LOWER_TOKEN(b + 11), \
        KANUV_LOWER_TOKEN(b + 12), KANUV_LOWER_TOKEN(b + 13), KANUV_LOWER_TOKEN(b + 14), KANUV_LOWER_TOKEN(b + 15)
    KANUV_LOWER_TOKEN_ROW(0x00), KANUV_LOWER_TOKEN_ROW(0x10), KANUV_LOWER_TOKEN_ROW(0x20), KANUV_LOWER_TOKEN_ROW(0x30),
    KANUV_LOWER_TOKEN_ROW(0x40), KANUV_LOWER_TOKEN_ROW(0x50), KANUV_LOWER_TOKEN_ROW(0x60), KANUV_LOWER_TOKEN_ROW(0x70),
    KANUV_LOWER_TOKEN_ROW(0x80), KANUV_LOWER_TOKEN_ROW(0x90), KANUV_LOWER_TOKEN_ROW(0xA0), KANUV_LOWER_TOKEN_ROW(0xB0),
    KANUV_LOWER_TOKEN_ROW(0xC0), KANUV_LOWER_TOKEN_ROW(0xD0), KANUV_LOWER_TOKEN_ROW(0xE0), KANUV_LOWER_TOKEN_ROW(0xF0),
#undef KANUV_LOWER_TOKEN_ROW
#undef KANUV_LOWER_TOKEN
};

bool HeaderFieldRules::IsValidName(std::string_view name) noexcept {
    // An empty name is refused, although it has no byte that would fail.
    if (name.empty()) return false;
    for (char c : name)
        if (!TokenBytes[static_cast<unsigned char>(c)]) return false;
    return true;
}

std::string HeaderFieldRules::QuotedText(std::string_view text) {
    std::string out;
    // The reserve covers only the unescaped size; each quote or backslash adds one byte, so a"b (3
    // bytes) becomes a\"b (4 bytes).
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

bool HeaderFieldRules::IsValidValue(std::string_view value) noexcept {
    // An empty value passes, because the loop finds no byte to refuse.
    for (char c : value)
        if (!IsValueByte(static_cast<unsigned char>(c))) return false;
    return true;
}

void HeaderFieldRules::CheckField(const char* where, const char* name, const char* value) {
    // A null name is checked as an empty one, so it is refused.
    std::string_view n = name ? name : "";
    if (!IsValidName(n)) {
        // The refused name is left out of the message: it may hold line breaks of its own.
        NUV_THROW(KaPaxMsg::IllegalArgumentError_t, Http,
                  KaNuvCore::Messages::Warn(KaNuvCore::Messages::HeaderNameRefused) << where);
    }
    // A null value is checked as empty and so passes; only a null name makes CheckField throw.
    if (!IsValidValue(value ? value : "")) {
        NUV_THROW(KaPaxMsg::IllegalArgumentError_t, Http,
                  KaNuvCore::Messages::Warn(KaNuvCore::Messages::HeaderValueRefused) << where << name);
    }
}

bool HeaderFieldRules::IsCredentialField(std::string_view name) noexcept {
    return EqualsIgnoreCase(name, "authorization") || EqualsIgnoreCase(name, "proxy-authorization");
}

std::string HeaderFieldRules::RedactLines(std::string_view lines) {
    std::string out;
    out.reserve(lines.size());
    while (!lines.empty()) {
        // Each line is taken with its '\n', and a last line without one is taken whole. Lines are
        // rebuilt byte for byte except for redacted values: "Authorization: Basic x\r\nHost: h"
        // becomes "Authorization: <redacted>\r\nHost: h".
        size_t end = lines.find('\n');
        std::string_view line = end == std::string_view::npos ? lines : lines.substr(0, end + 1);
        lines.remove_prefix(line.size());
        size_t colon = line.find(':');
        // The name is the text before the first colon and must match exactly apart from case, so a
        // space before the colon keeps the line from being redacted.
        if (colon != std::string_view::npos && IsCredentialField(line.substr(0, colon))) {
            out.append(line.substr(0, colon)).append(": ").append(Redacted);
            // The line keeps its own ending: CRLF, a bare LF, or none on a last line.
            if (line.ends_with("\r\n"))
                out.append("\r\n");
            else if (line.ends_with('\n'))
                out.push_back('\n');
        } else {
            out.append(line);
        }
    }
    return out;
}

}  // namespace KaNuvHttp
