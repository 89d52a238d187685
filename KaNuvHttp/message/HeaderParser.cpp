/*
 * Splits an authentication header value, such as a Basic or Digest challenge or a set of
 * credentials, into key and value parts held in parts_. GetHeaderPart, IsBasic and IsDigest read
 * those parts back. Parse walks the bytes once and keeps a quoted flag. A space after a scheme
 * name stores that scheme, an '=' turns the text so far into a key, and a comma, CR or LF stores
 * the pending key with its value. Parts add to those already stored, and a key seen again keeps
 * its last value.
 */
#include "KaNuvHttp/HeaderParser.h"
#include <new>
#include <string_view>
#include "KaNuvCore/Messages.h"
#include "KaPaxMsg/Exception_t.h"

namespace KaNuvHttp {

namespace {

constexpr std::string_view BasicScheme = "Basic";
constexpr std::string_view DigestScheme = "Digest";

// Ignores case for ASCII letters only; every other byte must match exactly.
bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

}  // namespace

HeaderParser::~HeaderParser() = default;

// A key seen again replaces its earlier value.
void HeaderParser::Store(const std::string& key, const std::string& value) { parts_[key] = value; }

void HeaderParser::Parse(const KaPaxArray::CharArray_t& value) {
    try {
        const std::string_view v = value.View();
        const size_t full = v.size();
        size_t n = full;
        while (n > 0 && v[n - 1] == ' ') --n;

        std::string token, key;
        bool quoted = false;
        for (size_t i = 0; i < n; ++i) {
            const char c = v[i];
            switch (c) {
                case '\r':
                case '\n':
                    if (!key.empty()) {
                        Store(key, token);
                        key.clear();
                        token.clear();
                    }
                    break;
                // The quote itself is not kept; it only switches whether space, comma and '='
                // count as plain text.
                case '"': quoted = !quoted; break;
                case '\\':
                    // A quoted-pair: the next byte stands for itself, a quote or a comma included.
                    if (quoted && i + 1 < n) {
                        token.push_back(v[++i]);
                    } else {
                        token.push_back(c);
                    }
                    break;
                case ' ':
                    // Outside quotes a space is dropped unless the token is a scheme name. Digest
                    // then stores an empty part and sets no key. Basic also becomes the key, so
                    // the credentials that follow are stored under it.
                    if (quoted) {
                        token.push_back(c);
                    } else if (EqualsIgnoreCase(token, DigestScheme)) {
                        Store(std::string(DigestScheme), std::string());
                        token.clear();
                    } else if (EqualsIgnoreCase(token, BasicScheme)) {
                        Store(std::string(BasicScheme), std::string());
                        key = BasicScheme;
                        token.clear();
                    }
                    break;
                case ',':
                    if (quoted) {
                        token.push_back(c);
                    } else if (!key.empty()) {
                        Store(key, token);
                        key.clear();
                        token.clear();
                    } else if (!token.empty()) {
                        Store(token, std::string());
                        token.clear();
                    }
                    break;
                case '=':
                    if (quoted) {
                        token.push_back(c);
                    } else if (key == BasicScheme &&
                               (i + 1 == full || (i > 0 && v[i - 1] == '=') || (i + 1 < n && v[i + 1] == '='))) {
                        // Base64 fill at the end of Basic credentials, not a key separator.
                        token.push_back(c);
                    } else {
                        // The text so far becomes the key; a pending key whose value was not yet
                        // stored is dropped.
                        key.swap(token);
                        token.clear();
                    }
                    break;
                default: token.push_back(c); break;
            }
        }
        // A last value with no comma or line break after it is stored here; a pending key with an
        // empty value is not.
        if (!token.empty() && !key.empty()) Store(key, token);
    } catch (const std::bad_alloc&) {
        NUV_THROW(KaPaxMsg::RuntimeException_t, Http,
                  KaNuvCore::Messages::Warn(KaNuvCore::Messages::MemoryAllocation) << "HeaderParser::Parse");
    }
}

KaPaxArray::CharArray_t HeaderParser::GetHeaderPart(const KaPaxArray::CharArray_t& key) const {
    auto it = parts_.find(key.View());
    // A key that is not present gives an empty array, not an error.
    return it == parts_.end() ? KaPaxArray::CharArray_t() : KaPaxArray::CharArray_t(it->second);
}

// Scheme parts are stored under the exact spellings Basic and Digest, whatever their case in the
// input.
bool HeaderParser::IsBasic() const { return parts_.find(BasicScheme) != parts_.end(); }

bool HeaderParser::IsDigest() const { return parts_.find(DigestScheme) != parts_.end(); }

}  // namespace KaNuvHttp
