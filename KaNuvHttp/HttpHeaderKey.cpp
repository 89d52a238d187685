/*
 * Maps header field names to rows of a fixed table that holds each name's canonical spelling and
 * whether the field may be repeated. Lookup searches, ignoring case, a vector sorted once on first
 * use. A key built from an enum takes the table spelling, while a key built from text keeps the
 * caller's spelling alongside the looked-up enum. Compare orders keys by enum and falls back to a
 * case-insensitive name comparison only when both keys are Unknown.
 */
#include "KaNuvHttp/HttpHeaderKey.h"
#include <algorithm>
#include <array>
#include <string_view>
#include <vector>
#include "KaPaxStr/String_t.h"

namespace KaNuvHttp {

namespace HttpHeaderKey_LNS {

// One table row: its index is the enum value, and multiple tells IsMultipleKey whether values may
// be comma-joined.
struct Row {
    const char* name;
    bool multiple;
};

// Row 0 is flagged multiple so that every unknown name may be repeated.
constexpr std::array<Row, HttpHeaderKey::RowCount> kRows = {{
    {"", true},
    {"Accept", true},
    {"Accept-Charset", true},
    {"Accept-Encoding", true},
    {"Accept-Language", true},
    {"Accept-Ranges", true},
    {"Age", false},
    {"Allow", true},
    {"Authorization", true},
    {"Cache-Control", true},
    {"Connection", true},
    {"Content-Encoding", true},
    {"Content-Language", true},
    {"Content-Length", false},
    {"Content-Location", false},
    {"Content-MD5", false},
    {"Content-Range", false},
    {"Content-Type", false},
    {"Date", false},
    {"ETag", false},
    {"Expect", true},
    {"Expires", false},
    {"From", false},
    {"Host", false},
    {"If-Match", true},
    {"If-Modified-Since", false},
    {"If-None-Match", true},
    {"If-Range", false},
    {"If-Unmodified-Since", false},
    {"Last-Modified", false},
    {"Location", false},
    {"Max-Forwards", false},
    {"Pragma", true},
    {"Proxy-Authenticate", true},
    {"Proxy-Authorization", false},
    {"Range", true},
    {"Referer", false},
    {"Retry-After", false},
    {"Server", false},
    {"TE", true},
    {"Trailer", true},
    {"Transfer-Encoding", true},
    {"Upgrade", true},
    {"User-Agent", false},
    {"Vary", true},
    {"Via", true},
    {"WWW-Authenticate", true},
    {"Warning", true},
}};

// Pairs a table spelling with its enum so the sorted vector can answer Lookup.
struct Entry {
    const char* name;
    HttpHeaderKey::E e;
};

// Ordering that ignores case, used for both the sort and the binary search so that they agree.
bool LessIgnoreCase(const char* a, const char* b) { return KaPaxStr::Compare(a, b, true) < 0; }

// Sorted once on first use; the first row of a name wins.
const std::vector<Entry>& Map() {
    // A function-local static is built once, and the language makes that first initialisation
    // thread-safe.
    static const std::vector<Entry> map = [] {
        std::vector<Entry> m;
        for (int i = 0; i < HttpHeaderKey::RowCount; ++i) {
            const char* n = kRows[static_cast<size_t>(i)].name;
            // The empty row 0 is left out, so no name can resolve to it through the search.
            if (n && *n) m.push_back({n, static_cast<HttpHeaderKey::E>(i)});
        }
        std::stable_sort(m.begin(), m.end(), [](const Entry& a, const Entry& b) { return LessIgnoreCase(a.name, b.name); });
        m.erase(std::unique(m.begin(), m.end(),
                            [](const Entry& a, const Entry& b) { return KaPaxStr::Compare(a.name, b.name, true) == 0; }),
                m.end());
        return m;
    }();
    return map;
}

} // namespace HttpHeaderKey_LNS

using namespace HttpHeaderKey_LNS;

HttpHeaderKey::E HttpHeaderKey::Lookup(const char* name) {
    // Null and empty names resolve to Unknown without a search.
    if (!name || !*name) return Unknown;
    const auto& m = Map();
    // lower_bound finds the first entry not less than the name, and the equality check confirms a
    // match. For example, "content-length" finds Content-Length, while "X-Foo" yields Unknown.
    auto it = std::lower_bound(m.begin(), m.end(), name, [](const Entry& a, const char* n) { return LessIgnoreCase(a.name, n); });
    if (it != m.end() && KaPaxStr::Compare(it->name, name, true) == 0) return it->e;
    return Unknown;
}

// The enum must be a valid row index, since it indexes kRows unchecked; the key takes the table
// spelling.
HttpHeaderKey::HttpHeaderKey(E e) : e_(e), name_(kRows[static_cast<size_t>(e)].name) {}

// Keeps the caller's spelling. For example, "content-type" gives the Content-Type enum with name
// "content-type".
HttpHeaderKey::HttpHeaderKey(const char* name) : e_(Lookup(name)), name_(name) {}

HttpHeaderKey& HttpHeaderKey::operator=(E e) {
    name_ = KaPaxArray::CharArray_t(kRows[static_cast<size_t>(e)].name);
    e_ = e;
    return *this;
}

HttpHeaderKey& HttpHeaderKey::operator=(const char* name) {
    name_ = KaPaxArray::CharArray_t(name);
    e_ = Lookup(name);
    return *this;
}

// Unknown names read row 0, which is flagged repeatable.
bool HttpHeaderKey::IsMultipleKey() const { return kRows[static_cast<size_t>(e_)].multiple; }

int HttpHeaderKey::Compare(const HttpHeaderKey& o) const {
    // Keys with different enums, or the same known enum, compare by enum, so "accept" equals
    // "Accept"; only two Unknown keys reach the name comparison, where "X-A" equals "x-a".
    if (e_ != o.e_ || e_ != Unknown) return e_ < o.e_ ? -1 : (e_ > o.e_ ? 1 : 0);
    return KaPaxStr::Compare(name_.c_str(), o.name_.c_str(), true);
}

} // namespace KaNuvHttp
