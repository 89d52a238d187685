// What may stand in a header field on the wire, and which fields carry
// credentials that must never reach a trace.
#pragma once
#include <string>
#include <string_view>

namespace KaNuvHttp {

class HeaderFieldRules {
public:
    static constexpr const char* Redacted = "<redacted>";

    // A token byte of RFC 2616: printable ASCII other than the separators.
    static bool IsTokenByte(int c) noexcept { return c >= 0 && c < 256 && TokenBytes[c]; }
    static constexpr char ToLower(int c) noexcept {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    }
    // A token byte in lower case, 0 for any other byte (no token byte is 0): a name is
    // checked and lowered with one look-up a byte.
    static unsigned char LowerTokenByte(unsigned char c) noexcept { return LowerTokenBytes[c]; }

    // A non-empty token.
    static bool IsValidName(std::string_view name) noexcept;
    // A byte a field value may hold: HTAB, or anything but the ASCII controls (0x00 to
    // 0x1F and 0x7F). CR and LF would end the line and let the rest pass as a field of
    // its own; a NUL ends the value for a C-text reader but not for others.
    static bool IsValueByte(int c) noexcept { return c == '\t' || (c >= 0x20 && c != 0x7F && c < 256); }
    // Every byte a value byte.
    static bool IsValidValue(std::string_view value) noexcept;

    // Throws KaPaxMsg::IllegalArgumentError_t (messages 910, 911) for a field that
    // must not be written; `where` names the refusing operation.
    static void CheckField(const char* where, const char* name, const char* value);

    // "Authorization" and "Proxy-Authorization", whatever the case.
    static bool IsCredentialField(std::string_view name) noexcept;
    // The value as a trace may show it.
    static const char* TraceValue(std::string_view name, const char* value) noexcept {
        return IsCredentialField(name) ? Redacted : value;
    }
    // Header lines ("name: value\r\n") with the values of credential fields replaced.
    static std::string RedactLines(std::string_view lines);
    // The text between the double quotes of a quoted-string: '"' and '\\' escaped with a
    // backslash, so that the reader takes back the text as it was.
    static std::string QuotedText(std::string_view text);

private:
    static const bool TokenBytes[256];
    static const unsigned char LowerTokenBytes[256];
};

}  // namespace KaNuvHttp
