// Shared shape of the HTTP value types (header key, method, status): a row of a
// constant table, or row 0 with the text kept as passed.
//
// `Table` gives the table: `enum E` of row numbers (row 0: not in the table),
// `RowCount`, `RowText(E)` (the table's text of a row) and `TextsIgnoreCase`
// (whether texts match and order without regard to ASCII case).
#pragma once
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxStr/String_t.h"

namespace KaNuvHttp {

template <class Derived, class Table>
class HttpTableValue : public Table {
public:
    using E = typename Table::E;

    HttpTableValue() = default;
    // A row number outside the table gives row 0 with an empty text, as an unknown text does.
    // A row's value points at the table's own text: making one copies nothing.
    HttpTableValue(E e) : e_(InTable(e)), row_(RowTextOf(e_)) {}
    // The text is kept as passed, whatever row it matches.
    HttpTableValue(const char* text) : e_(Lookup(text)), row_(nullptr), text_(text ? text : "") {}

    Derived& operator=(E e) {
        e_ = InTable(e);
        row_ = RowTextOf(e_);
        text_.clear();
        return static_cast<Derived&>(*this);
    }
    Derived& operator=(const char* text) {
        text_ = text ? text : "";
        row_ = nullptr;
        e_ = Lookup(text);
        return static_cast<Derived&>(*this);
    }

    // Against a bare row number only the rows count, also for row 0.
    bool operator<(const E& e) const { return e_ < e; }
    bool operator>(const E& e) const { return e_ > e; }
    bool operator==(const E& e) const { return e_ == e; }
    bool operator!=(const E& e) const { return e_ != e; }
    bool operator<=(const E& e) const { return e_ <= e; }
    bool operator>=(const E& e) const { return e_ >= e; }
    bool operator<(const Derived& o) const { return Compare(o) < 0; }
    bool operator>(const Derived& o) const { return Compare(o) > 0; }
    bool operator==(const Derived& o) const { return Compare(o) == 0; }
    bool operator!=(const Derived& o) const { return Compare(o) != 0; }
    bool operator<=(const Derived& o) const { return Compare(o) <= 0; }
    bool operator>=(const Derived& o) const { return Compare(o) >= 0; }

    operator E() const { return e_; }

    // `e` when it is a row of the table, else row 0.
    static constexpr E InTable(E e) noexcept { return e >= 0 && e < Table::RowCount ? e : E{}; }

    // The row of a text, 0 when the table does not know it (or the text is null or empty).
    static E Lookup(const char* text) {
        if (!text || !*text) return E{};
        const std::vector<Entry>& index = Index();
        auto it = std::lower_bound(index.begin(), index.end(), text,
                                   [](const Entry& a, const char* t) { return CompareTexts(a.text, t) < 0; });
        return it != index.end() && CompareTexts(it->text, text) == 0 ? it->e : E{};
    }

protected:
    const char* Text() const { return row_ ? row_ : text_.c_str(); }

private:
    struct Entry {
        const char* text;
        E e;
    };

    static const char* RowTextOf(E e) {
        const char* t = Table::RowText(e);
        return t ? t : "";
    }

    static int CompareTexts(const char* a, const char* b) {
        return Table::TextsIgnoreCase ? KaPaxStr::Compare(a, b, true) : std::strcmp(a, b);
    }

    // The rows with a text, sorted once on first use; where texts repeat the first row wins.
    static const std::vector<Entry>& Index() {
        static const std::vector<Entry> index = [] {
            std::vector<Entry> v;
            for (int i = 0; i < Table::RowCount; ++i) {
                const char* t = Table::RowText(static_cast<E>(i));
                if (t && *t) v.push_back({t, static_cast<E>(i)});
            }
            std::stable_sort(v.begin(), v.end(),
                             [](const Entry& a, const Entry& b) { return CompareTexts(a.text, b.text) < 0; });
            v.erase(std::unique(v.begin(), v.end(),
                                [](const Entry& a, const Entry& b) { return CompareTexts(a.text, b.text) == 0; }),
                    v.end());
            return v;
        }();
        return index;
    }

    // Different rows, or one table row: the row numbers decide; two row-0 values: their texts.
    int Compare(const HttpTableValue& o) const {
        if (e_ != o.e_ || e_ != E{}) return e_ < o.e_ ? -1 : (e_ > o.e_ ? 1 : 0);
        return CompareTexts(Text(), o.Text());
    }

    E e_{};
    // The table's text (static storage), or null when the value keeps its own in `text_`.
    const char* row_ = "";
    std::string text_;
};

}  // namespace KaNuvHttp
