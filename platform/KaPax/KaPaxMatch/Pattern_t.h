// A glob pattern: `*` matches any run of characters, `?` any one character.
// There is no escape character, so any plain text matches itself.
#pragma once
#include <string>
#include "KaPaxStr/String_t.h"

namespace KaPaxMatch {

class Pattern_t {
public:
    // Patterns are short by nature; the cap keeps the quadratic worst case of matching bounded.
    static constexpr int MaxPatternBytes = 64 * 1024;
    class Options_t {
    public:
        explicit Options_t(bool caseSensitive = true) noexcept : caseSensitive_(caseSensitive), questionMark_(true) {}
        // Case-insensitive matching folds ASCII letters only.
        Options_t& CaseSensitive(bool on) {
            caseSensitive_ = on;
            return *this;
        }
        // When off, `?` stands for itself.
        Options_t& QuestionMarkWildcard(bool on) {
            questionMark_ = on;
            return *this;
        }
        bool IsCaseSensitive() const noexcept { return caseSensitive_; }
        bool IsQuestionMarkWildcard() const noexcept { return questionMark_; }

    private:
        bool caseSensitive_;
        bool questionMark_;
    };

    explicit Pattern_t(const KaPaxStr::String_t& pattern, const Options_t& options = Options_t());
    explicit Pattern_t(const char* pattern, const Options_t& options = Options_t())
        : Pattern_t(KaPaxStr::String_t(pattern ? pattern : ""), options) {}

    // The whole text must match; `?` takes one UTF-8 character.
    bool Matches(const KaPaxStr::String_t& text) const;
    bool Matches(const char* text) const;
    const KaPaxStr::String_t& GetPattern() const noexcept { return pattern_; }
    const Options_t& GetOptions() const noexcept { return options_; }

private:
    bool Match(std::string_view text) const;

    KaPaxStr::String_t pattern_;
    Options_t options_;
};

}  // namespace KaPaxMatch
