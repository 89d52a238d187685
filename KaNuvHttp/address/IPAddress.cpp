/*
 * Classifies address texts as IPv4 or IPv6 patterns, which may carry wildcards, "low-high" ranges,
 * brackets, a port and an IPv6 '/' prefix. It splits them into segment strings and matches an
 * address against a pattern segment by segment. Parse picks the kind through IsIP6 and then IsIP4,
 * fills every slot with "0", and lets ParseIP6 or ParseIP4 overwrite the slots the text has.
 * ComposeAndValidate then joins the slots into address_ and enforces where wildcards and ranges
 * may stand. The long, compressed and IPv6 texts are computed on first request and kept in
 * derived_.
 */
#include "KaNuvHttp/IPAddress.h"
#include <cstring>
#include "KaNuvCore/Messages.h"
#include "KaNuvHttp/AddressText.h"
#include "KaPaxMsg/Exception_t.h"

namespace KaNuvHttp {

namespace {

bool IsHex(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string NormalisedIP6Segment(std::string_view s) {
    // Two to four zeros become "0", so "0000" and "0" compose the same address_ and
    // GetCompressedIP6Address sees the segment as zero.
    if (s == "00" || s == "000" || s == "0000") return "0";
    return std::string(s);
}

// The parts of an IPv6 text around its address: a '/' prefix near the end,
// brackets and a port after them.
struct IP6Split {
    // A view into the text given to SplitIP6, valid only while that text lives.
    std::string_view address;
    bool prefix = false;
    // Stays -1 when there is no port, or when the ':' after ']' has nothing after it.
    int port = -1;
};

bool SplitIP6(std::string_view text, IP6Split& split) {
    std::string_view rest = text;
    // Only the last SubnetPrefixWindowChars characters are searched for '/'. A '/' further left
    // stays in the address and is refused at the end.
    for (size_t k = text.size(); k-- > 0 && k + IPAddress::SubnetPrefixWindowChars >= text.size();) {
        if (text[k] == '/') {
            split.prefix = true;
            rest = text.substr(0, k);
            break;
        }
    }
    if (!rest.empty() && rest[0] == '[') {
        // The last ']' closes the address: "[fe80::1]:8080" gives the address "fe80::1" and port
        // 8080. Without any ']', everything after '[' is the address.
        size_t close = rest.rfind(']');
        if (close != std::string_view::npos) {
            split.address = rest.substr(1, close - 1);
            std::string_view after = rest.substr(close + 1);
            if (!after.empty()) {
                // Text after ']' must start with ':', so "[::1]x" is refused.
                if (after[0] != ':') return false;
                if (after.size() > 1) split.port = AddressText::ToInt(after.substr(1));
            }
        } else {
            split.address = rest.substr(1);
        }
    } else {
        split.address = rest;
    }
    // Brackets or a '/' left in the address mean the text is no IPv6 form.
    return split.address.find_first_of("[]/") == std::string_view::npos;
}

// Reads the segments of an IPv6 address text: forward up to "::", then
// backward from the end up to it. Refuses (false) a text whose segments do not
// fit the eight slots or whose two sides would overlap. `segments` may be null.
bool ScanIP6(std::string_view address, std::string* segments) {
    // In "fe80::1" the forward pass puts "fe80" in slot 0 and stops at "::" with forwardEnd 1. The
    // backward pass then puts "1" in slot 7, and slots 1 to 6 keep the "0" Parse put there.
    int index = 0;
    std::string current;
    bool afterColon = false;
    int forwardEnd = -1;
    size_t i = 0;
    for (; i < address.size(); ++i) {
        char c = address[i];
        if (c != ':') {
            current += c;
            afterColon = false;
            continue;
        }
        if (afterColon) {
            // index already counts the slots before "::", so it is the first slot the forward part
            // left free.
            forwardEnd = index;
            break;
        }
        if (!current.empty()) {
            // A ninth segment before "::" is refused.
            if (index > 7) return false;
            if (segments) segments[index] = NormalisedIP6Segment(current);
            current.clear();
        }
        ++index;
        afterColon = true;
    }
    // Without "::" the segments fill slots from 0 upward in order; "1:2:3:4:5:6:7:8" ends with
    // index 7.
    if (forwardEnd < 0) {
        // A trailing single ':' would leave an empty segment that no address text has.
        if (index > 7 || current.empty()) return false;
        if (segments) segments[index] = NormalisedIP6Segment(current);
        return true;
    }
    index = 7;
    current.clear();
    afterColon = false;
    for (size_t j = address.size(); j-- > 0;) {
        char c = address[j];
        if (c != ':') {
            current += c;  // collected reversed
            afterColon = false;
            continue;
        }
        if (afterColon) break;
        if (!current.empty()) {
            // A backward segment landing before forwardEnd would overwrite the forward part.
            // "1:2:3:4:5:6:7:8::9" has forwardEnd 8 and puts "9" in slot 7, so it is refused.
            if (index < forwardEnd) return false;
            std::string segment(current.rbegin(), current.rend());
            if (segments) segments[index] = NormalisedIP6Segment(segment);
            current.clear();
        }
        --index;
        afterColon = true;
    }
    return true;
}

// A number of an IPv4 segment or range bound written with a leading zero ("010"). The
// system resolver reads such a part as octal, so a pattern decision taken on its decimal
// reading would concern another host than the one connected to: it is no address.
bool HasLeadingZero(std::string_view segment) {
    for (;;) {
        const size_t dash = segment.find('-');
        const std::string_view number = segment.substr(0, dash);
        // Each bound of a range is checked: "10-020" is refused for its upper bound, while a lone
        // "0" has no leading zero.
        if (number.size() > 1 && number[0] == '0') return true;
        if (dash == std::string_view::npos) return false;
        segment.remove_prefix(dash + 1);
    }
}

// Four segments separated by '.', then optionally ':' and a port.
bool ScanIP4(std::string_view text, std::string* segments, int* port) {
    int index = 0;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '.') {
            // A fourth '.' is refused.
            if (index >= 3) return false;
            if (HasLeadingZero(text.substr(start, i - start))) return false;
            if (segments) segments[index] = std::string(text.substr(start, i - start));
            ++index;
            start = i + 1;
        } else if (c == ':') {
            if (index != 3) return false;
            std::string_view rest = text.substr(i + 1);
            if (rest.find_first_of(".:") != std::string_view::npos) return false;
            if (HasLeadingZero(text.substr(start, i - start))) return false;
            if (segments) segments[3] = std::string(text.substr(start, i - start));
            // With no digits after ':', *port keeps its value.
            if (port && !rest.empty()) *port = AddressText::ToInt(rest);
            return true;
        }
    }
    // Fewer than four segments, as in "10.1.2", are refused.
    if (index != 3) return false;
    if (HasLeadingZero(text.substr(start))) return false;
    if (segments) segments[3] = std::string(text.substr(start));
    return true;
}

// An IPv4-mapped IPv6 text ("::ffff:10.1.2.3") names the IPv4 address it carries.
constexpr std::string_view MappedPrefix = "::ffff:";

std::string_view WithoutIP6Prefix(std::string_view text) {
    if (text.size() > MappedPrefix.size() &&
        AddressText::EqualsNoCase(text.substr(0, MappedPrefix.size()), MappedPrefix))
        return text.substr(MappedPrefix.size());
    return text.starts_with("::") ? text.substr(2) : text;
}

bool RangeBoundsValid(std::string_view segment, int base) {
    size_t dash = segment.find('-');
    if (dash == std::string_view::npos) return true;
    long value = 0;
    std::string_view low = segment.substr(0, dash), high = segment.substr(dash + 1);
    // Each bound present must be digits in base, while an empty bound, as in "-20" or "5-", is
    // allowed. The parsed value itself is not used.
    return (low.empty() || AddressText::ParseDigits(low, base, value)) &&
           (high.empty() || AddressText::ParseDigits(high, base, value));
}

// Whether `value` lies in the range segment `range` ("low-high", either bound may be empty).
bool InRange(std::string_view value, std::string_view range, int base) {
    long v = 0, low = 0, high = 0;
    // A value that is no number, such as "*", lies in no range.
    if (!AddressText::ParseDigits(value, base, v)) return false;
    size_t dash = range.find('-');
    std::string_view lowText = range.substr(0, dash), highText = range.substr(dash + 1);
    if (!lowText.empty() && !AddressText::ParseDigits(lowText, base, low)) return false;
    // An empty lower bound reads as 0, and an empty upper bound leaves the range open: "3-" covers
    // 3 and every larger value.
    if (highText.empty()) return low <= v;
    if (!AddressText::ParseDigits(highText, base, high)) return false;
    return low <= v && v <= high;
}

bool SegmentsEqual(std::string_view value, std::string_view pattern, int base) {
    if (AddressText::EqualsNoCase(value, pattern)) return true;
    long a = 0, b = 0;
    // Numbers are compared by value, so "0A" and "a" are equal in base 16.
    return AddressText::ParseDigits(value, base, a) && AddressText::ParseDigits(pattern, base, b) && a == b;
}

}  // namespace

IPAddress::IPAddress(const char* text) { Parse(text); }

IPAddress::IPAddress(const KaPaxStr::String_t& text) { Parse(text.c_str()); }

IPAddress& IPAddress::operator=(const char* text) {
    // Parsing into a temporary first leaves this object unchanged when the text throws.
    IPAddress parsed(text);
    *this = std::move(parsed);
    return *this;
}

IPAddress& IPAddress::operator=(const KaPaxStr::String_t& text) { return *this = text.c_str(); }

bool IPAddress::IsIP6(const char* text) {
    std::string_view t(text ? text : "");
    if (t.empty()) return false;
    int colons = 0, doubleColons = 0;
    for (size_t i = 0; i < t.size(); ++i) {
        char c = t[i];
        // Only hex digits and ":*-/[]" may appear, so any text with a '.' is no IPv6 here.
        if (!IsHex(c) && std::strchr(":*-/[]", c) == nullptr) return false;
        if (c == ':') {
            ++colons;
            // ":::" or a second "::" anywhere is refused.
            if (i > 0 && t[i - 1] == ':' && ++doubleColons > 1) return false;
        }
    }
    // Text with fewer than two ':' cannot be IPv6.
    if (colons < 2) return false;
    IP6Split split;
    return SplitIP6(t, split) && ScanIP6(split.address, nullptr);
}

bool IPAddress::IsIP4(const char* text) {
    std::string_view t(text ? text : "");
    if (t.empty()) return false;
    const std::string_view address = WithoutIP6Prefix(t);
    if (address.size() + MappedPrefix.size() == t.size()) t = address;
    int colons = 0, dots = 0;
    for (char c : t) {
        if (!(c >= '0' && c <= '9') && std::strchr("*.:-", c) == nullptr) return false;
        if (c == ':') ++colons;
        if (c == '.') ++dots;
    }
    if (colons > 3 || (colons >= 2 && t[0] != ':' && !(t.size() > 1 && t[1] == ':'))) return false;
    if (dots != 3) return false;
    return ScanIP4(WithoutIP6Prefix(t), nullptr, nullptr);
}

int IPAddress::GetIPVersion(const char* text) {
    // IPv6 is tried first; text of neither kind gives 0.
    if (IsIP6(text)) return 6;
    if (IsIP4(text)) return 4;
    return 0;
}

int IPAddress::GetIPVersion(const KaPaxStr::String_t& text) { return GetIPVersion(text.c_str()); }

bool IPAddress::MatchesSubnetPrefix(const char*, const char*) noexcept { return false; }

void IPAddress::Parse(const char* text) {
    std::string_view t(text ? text : "");
    // version_ stays 0 for text of neither kind.
    version_ = 0;
    if (IsIP6(text)) {
        // Slots start as "0", so the ones a "::" skips read as zero.
        for (auto& s : ip6_) s.assign(1, '0');
        ParseIP6(t);
    } else if (IsIP4(text)) {
        for (auto& s : ip4_) s.assign(1, '0');
        ParseIP4(t);
    }
    ComposeAndValidate(t);
}

void IPAddress::ParseIP4(std::string_view text) {
    version_ = 4;
    // Stripping the mapped or "::" prefix puts the four IPv4 segments in ip4_. port_ changes only
    // when a port is given.
    ScanIP4(WithoutIP6Prefix(text), ip4_, &port_);
}

void IPAddress::ParseIP6(std::string_view text) {
    IP6Split split;
    SplitIP6(text, split);
    if (split.prefix) {
        subnetPrefix_ = std::string(text);
        prefixLength_ = -1;
    }
    port_ = split.port;
    version_ = 6;
    ScanIP6(split.address, ip6_);
    // Plain text with no brackets, port or prefix is finished here.
    if (split.address.size() >= text.size()) return;

    size_t slash = subnetPrefix_.find('/');
    std::string tail = slash == std::string_view::npos ? std::string() : subnetPrefix_.substr(slash + 1);
    prefixLength_ = slash == std::string_view::npos ? 0 : AddressText::ToInt(tail);
    // Bracketed text without '/' gets prefix length 0 and is finished here.
    if (prefixLength_ == 0) return;
    // Keep the hexadecimal digits the prefix covers, whole groups of four with their colon.
    long long digits = prefixLength_ > 0 ? prefixLength_ / 4 + (prefixLength_ % 4 ? 1 : 0) : 0;
    if (digits > 0) digits += (digits - 1) / 4;
    if (digits % 5) digits += 5 - digits % 5;
    std::string prefix = LongText(true);
    if (static_cast<long long>(prefix.size()) > digits) prefix.resize(static_cast<size_t>(digits));
    prefix += (!prefix.empty() && prefix.back() == ':') ? ":/" : "/";
    subnetPrefix_ = prefix + tail;
}

void IPAddress::ComposeAndValidate(std::string_view text) {
    int count = SegmentCount();
    if (count == 0) {
        // With no segments, address_ is empty and nothing is validated.
        address_.clear();
        return;
    }
    const std::string* segments = Segments();
    char separator = version_ == 4 ? '.' : ':';
    int base = version_ == 4 ? 10 : 16;
    address_.clear();
    for (int i = 0; i < count; ++i) {
        if (i) address_ += separator;
        address_ += segments[i];
    }
    // A first segment starting with '*', such as "*", counts as one wildcard.
    if (!segments[0].empty() && segments[0][0] == '*') wildcards_ = 1;
    if (!RangeBoundsValid(segments[0], base)) ThrowInvalid(false, text);
    // After a wildcard only further "*" segments may follow, and a range may neither follow a
    // wildcard nor be the second one. "10.1.*.*" passes, "10.*.1.2" throws the after-wildcard
    // message and "10.1-5.2-3.4" throws the range message.
    for (int i = 1; i < count; ++i) {
        const std::string& s = segments[i];
        if (s == "*")
            ++wildcards_;
        else if (wildcards_ > 0)
            ThrowInvalid(true, text);
        if (s.find('-') != std::string_view::npos) {
            if (wildcards_ > 0 || range_) ThrowInvalid(false, text);
            range_ = true;
            if (!RangeBoundsValid(s, base)) ThrowInvalid(false, text);
        }
    }
}

void IPAddress::ThrowInvalid(bool afterWildcard, std::string_view text) const {
    // The message is chosen by version and by kind of error, and the offending text is appended.
    const auto& entry = version_ == 4
                            ? (afterWildcard ? KaNuvCore::Messages::IP4AfterWildcard : KaNuvCore::Messages::IP4Range)
                            : (afterWildcard ? KaNuvCore::Messages::IP6AfterWildcard : KaNuvCore::Messages::IP6Range);
    NUV_THROW(KaPaxMsg::IllegalArgumentError_t, Address, KaNuvCore::Messages::Warn(entry) << std::string(text));
}

std::string IPAddress::LongText(bool withColons) const {
    std::string out;
    for (int i = 0; i < 8; ++i) {
        if (i && withColons) out += ':';
        const std::string& s = ip6_[i];
        // Each segment is padded to four hex digits, while "*" is left as is. Slots
        // fe80,0,0,0,0,0,0,1 give "fe80:0000:0000:0000:0000:0000:0000:0001", or 32 digits without
        // colons.
        if (s != "*" && s.size() < 4) out.append(4 - s.size(), '0');
        out += s;
    }
    return out;
}

const char* IPAddress::GetIP6Address() const {
    if (!derived_.ip6) {
        if (version_ == 6) {
            derived_.ip6Text = address_;
        } else if (version_ == 4) {
            derived_.ip6Text = "::" + address_;
        }
        derived_.ip6 = true;
    }
    return derived_.ip6Text.c_str();
}

const char* IPAddress::GetCompressedIP6Address() const {
    if (!derived_.compressed) {
        if (version_ == 4) {
            derived_.compressedText = GetIP6Address();
        } else if (version_ == 6) {
            int runStart = -1, runLength = 0;
            for (int i = 0; i < 8;) {
                if (ip6_[i] != "0") {
                    ++i;
                    continue;
                }
                int j = i;
                while (j < 8 && ip6_[j] == "0") ++j;
                // The strict comparison keeps the first of equally long zero runs, and even a
                // single "0" segment counts as a run.
                if (j - i > runLength) {
                    runStart = i;
                    runLength = j - i;
                }
                i = j;
            }
            std::string out;
            for (int i = 0; i < 8; ++i) {
                // For fe80,0,0,0,0,0,0,1 the run is slots 1 to 6: "fe80:" plus ":" plus "1" gives
                // "fe80::1". A run at the start writes "::" itself. A run reaching the end keeps
                // the ':' written after the previous segment, as in "1::".
                if (i == runStart) {
                    out += i == 0 ? "::" : ":";
                    i += runLength - 1;
                    continue;
                }
                out += ip6_[i];
                if (i < 7) out += ':';
            }
            derived_.compressedText = out;
        }
        derived_.compressed = true;
    }
    return derived_.compressedText.c_str();
}

const char* IPAddress::GetLongIP6Address(bool withColons) const {
    bool& done = withColons ? derived_.longColons : derived_.longPlain;
    std::string& text = withColons ? derived_.longColonsText : derived_.longPlainText;
    if (!done) {
        // An IPv4 address leaves both long texts empty.
        if (version_ == 6) text = LongText(withColons);
        done = true;
    }
    return text.c_str();
}

bool IPAddress::IsMatchedBy(const IPAddress& pattern) const {
    if (version_ != pattern.version_) return false;
    // Two texts that are not addresses say nothing about being the same host.
    if (version_ != 4 && version_ != 6) return false;
    // Equal composed texts match, even when both hold wildcards or ranges.
    if (address_ == pattern.address_) return true;
    int base = version_ == 4 ? 10 : 16;
    const std::string* mine = Segments();
    const std::string* theirs = pattern.Segments();
    for (int i = 0, n = SegmentCount(); i < n; ++i) {
        const std::string& p = theirs[i];
        if (p.find('-') != std::string_view::npos) {
            if (!InRange(mine[i], p, base)) return false;
        } else if (p.find('*') != std::string_view::npos) {
            if (p != "*") return false;
        } else if (!SegmentsEqual(mine[i], p, base)) {
            return false;
        }
    }
    return true;
}

}  // namespace KaNuvHttp
