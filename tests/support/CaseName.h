// Names for the cases of parameterised tests: short, made of what GoogleTest and
// CTest accept, and unique within a table however alike two cases read.
#pragma once
#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

namespace KaNuvTest {

// The case's place in its table, then `text` with every run of other characters
// made one '_', cut to 40 characters: "3_fe80_1" for case 3, "fe80::1".
inline std::string CaseName(size_t index, std::string_view text) {
    constexpr size_t MaxTextChars = 40;
    std::string name = std::to_string(index);
    bool gap = true;
    size_t kept = 0;
    for (char ch : text) {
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

inline std::string CaseName(size_t index, const char* text) {
    return CaseName(index, text == nullptr ? std::string_view("null") : std::string_view(text));
}

}  // namespace KaNuvTest
