// Fuzz target for IPAddress. The input is an address or pattern text,
// optionally followed by a line feed and a second text used as the pattern it
// is matched against. Parsing either accepts the text (a consistent value that
// parses back to itself) or refuses it with one of the address messages.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include "KaNuvHttp/IPAddress.h"
#include "KaPaxMsg/Exception_t.h"
#include "fuzz/FuzzCheck.h"

namespace FuzzIPAddress_ns {

using KaNuvHttp::IPAddress;

constexpr size_t MaxInput = 64 * 1024;

// Returns true and assigns out only when the text parses; on a refusal out keeps whatever it held
// before.
bool Parse(const std::string& text, IPAddress& out) {
    try {
        out = IPAddress(text.c_str());
        return true;
    } catch (const KaPaxMsg::IllegalArgumentError_t& e) {
        // An exception with an empty message list gives 0, which fails the check just like any
        // number outside 106 to 109.
        int n = e.GetMessageList().IsEmpty() ? 0 : e.GetMessageList()[0].GetNumber();
        KANUV_FUZZ_CHECK(n >= 106 && n <= 109);
        return false;
    }
}

void CheckValue(const std::string& text, const IPAddress& ip) {
    int v = ip.GetIPVersion();
    KANUV_FUZZ_CHECK(v == 0 || v == 4 || v == 6);
    KANUV_FUZZ_CHECK(IPAddress::GetIPVersion(text.c_str()) == v);
    std::string address = ip.GetIPAddress();
    // Version 0 is the empty value: its text must be empty and it must not match even itself.
    if (v == 0) {
        KANUV_FUZZ_CHECK(address.empty());
        KANUV_FUZZ_CHECK(!ip.IsMatchedBy(ip));
        return;
    }
    size_t separators = 0;
    for (char c : address) separators += (c == (v == 4 ? '.' : ':'));
    KANUV_FUZZ_CHECK(separators == (v == 4 ? 3u : 7u));
    // Parsing the written text again must give the same text, wildcard count and range flag.
    IPAddress again(address.c_str());
    KANUV_FUZZ_CHECK(again.GetIPVersion() == v);
    KANUV_FUZZ_CHECK(std::string(again.GetIPAddress()) == address);
    KANUV_FUZZ_CHECK(again.GetWildcardCount() == ip.GetWildcardCount());
    KANUV_FUZZ_CHECK(again.HasRange() == ip.HasRange());
    KANUV_FUZZ_CHECK(ip.IsMatchedBy(ip));
    std::string compressed = ip.GetCompressedIP6Address();
    std::string longForm = ip.GetLongIP6Address(true);
    std::string plain = ip.GetLongIP6Address(false);
    if (v == 6) {
        KANUV_FUZZ_CHECK(longForm.size() >= plain.size() + 7);
        bool simple = !ip.HasWildcard() && address.find("::") == std::string::npos && address.front() != ':' &&
                      address.back() != ':';
        // The compressed form is parsed back only when there is no wildcard, no "::" and no
        // leading or trailing colon.
        if (simple) KANUV_FUZZ_CHECK(std::string(IPAddress(compressed.c_str()).GetIPAddress()) == address);
    } else {
        KANUV_FUZZ_CHECK(longForm.empty() && plain.empty());
        KANUV_FUZZ_CHECK(compressed == "::" + address);
    }
    // The result is discarded; the call only has to run without failing.
    ip.GetSubnetPrefix();
}

}  // namespace FuzzIPAddress_ns

int FuzzIPAddress(const uint8_t* data, size_t size) {
    using namespace FuzzIPAddress_ns;
    std::string input(reinterpret_cast<const char*>(data), size < MaxInput ? size : MaxInput);
    // Cutting at the first NUL matches what c_str() hands the parser: "a\0b" becomes "a".
    input = input.substr(0, input.find('\0'));
    size_t nl = input.find('\n');
    std::string first = input.substr(0, nl);
    // If the first text is refused, value stays default-constructed and is still matched against
    // the pattern below.
    IPAddress value;
    if (Parse(first, value)) CheckValue(first, value);
    if (nl != std::string::npos) {
        std::string second = input.substr(nl + 1);
        IPAddress pattern;
        if (Parse(second, pattern)) {
            CheckValue(second, pattern);
            bool matched = value.IsMatchedBy(pattern);
            if (matched) KANUV_FUZZ_CHECK(value.GetIPVersion() == pattern.GetIPVersion());
        }
    }
    return 0;
}
