// Names for the cases of parameterised tests: short, made of what GoogleTest and
// CTest accept, and unique within a table however alike two cases read.
#pragma once
#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

namespace KaNuvTest {

inline std::string_view CaseText(const char* text) { return text == nullptr ? "null" : text; }
inline std::string_view CaseText(std::string_view text) { return text; }

// The case's place in its table, then the texts with every run of other
// characters made one '_', cut to 40 letters and digits: "3_fe80_1" for case 3, "fe80::1".
template <class... Texts>
std::string CaseName(size_t index, const Texts&... texts) {
    constexpr size_t MaxTextChars = 40;
    std::string joined;
    ((joined += CaseText(texts), joined += ' '), ...);
    std::string name = std::to_string(index);
    bool gap = true;
    size_t kept = 0;
    for (char ch : joined) {
        if (kept >= MaxTextChars) break;
        if (std::isalnum(static_cast<unsigned char>(ch))) {
            if (gap) name += '_';
            name += ch;
            gap = false;
            ++kept;
        } else {
            gap = true;
        }
    }
    return name;
}

}  // namespace KaNuvTest
