#include "KaPaxMatch/Pattern_t.h"

#include "KaPaxMsg/Exception_t.h"

namespace KaPaxMatch {

namespace {

// Bytes of the UTF-8 character at `i`; 1 for a byte that does not start a valid sequence.
size_t CharLength(std::string_view s, size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    if (i + n > s.size()) return 1;
    for (size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
    return n;
}

char Fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

Pattern_t::Pattern_t(const KaPaxStr::String_t& pattern, const Options_t& options)
    : pattern_(pattern), options_(options) {
    if (pattern.GetLength() > MaxPatternBytes) throw KaPaxMsg::IllegalArgumentError_t("Pattern too long");
}

bool Pattern_t::Matches(const KaPaxStr::String_t& text) const { return text.IsNotNull() && Match(text.View()); }

bool Pattern_t::Matches(const char* text) const { return text != nullptr && Match(text); }

// Greedy scan that backtracks only to the last `*`: linear for one star, at most
// pattern × text steps otherwise, never exponential.
bool Pattern_t::Match(std::string_view text) const {
    std::string_view pat = pattern_.View();
    const bool fold = !options_.IsCaseSensitive();
    const bool anyOne = options_.IsQuestionMarkWildcard();
    size_t p = 0, t = 0;
    size_t starP = std::string_view::npos, starT = 0;
    while (t < text.size()) {
        if (p < pat.size() && pat[p] == '*') {
            starP = p++;
            starT = t;
        } else if (p < pat.size() && anyOne && pat[p] == '?') {
            t += CharLength(text, t);
            ++p;
        } else if (p < pat.size() && (pat[p] == text[t] || (fold && Fold(pat[p]) == Fold(text[t])))) {
            ++p;
            ++t;
        } else if (starP != std::string_view::npos) {
            starT += CharLength(text, starT);
            t = starT;
            p = starP + 1;
        } else {
            return false;
        }
    }
    while (p < pat.size() && pat[p] == '*') ++p;
    return p == pat.size();
}

}  // namespace KaPaxMatch
