// Fuzz target for HostAddress and Address. The input is a host text,
// optionally followed by a line feed and a pattern text. Names come out lower
// case with '*' at most in front; matching terminates and needs no name
// service (the resolver is replaced by one that knows nothing).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include "KaNuvHttp/Address.h"
#include "KaNuvHttp/HostAddress.h"
#include "KaNuvHttp/Resolver.h"
#include "KaPaxMsg/Exception_t.h"
#include "fuzz/FuzzCheck.h"

namespace FuzzHostAddress_ns {

using KaNuvHttp::Address;
using KaNuvHttp::HostAddress;

constexpr size_t MaxInput = 64 * 1024;

// Every lookup by name or by address throws, so a path that would consult a name service ends in a
// RuntimeException_t instead of reaching the network; only the local host name answers, with
// "fuzz".
class NoResolver : public KaNuvHttp::Resolver {
public:
    KaPaxStr::String_t GetHostAddress(const KaPaxStr::String_t&) override { throw KaPaxMsg::RuntimeException_t("no"); }
    KaPaxStr::String_t GetHostName(const KaPaxStr::String_t&) override { throw KaPaxMsg::RuntimeException_t("no"); }
    KaPaxStr::String_t GetLocalHostName() override { return KaPaxStr::String_t("fuzz"); }
};

// Installs NoResolver for the object's lifetime and puts back the resolver that Set returned, so
// the replacement is undone even when a check throws.
class ScopedResolver {
public:
    ScopedResolver() : previous_(KaNuvHttp::Resolver::Set(std::make_shared<NoResolver>())) {}
    ~ScopedResolver() { KaNuvHttp::Resolver::Set(previous_); }

private:
    std::shared_ptr<KaNuvHttp::Resolver> previous_;
};

// Returns false only when the constructor rejects the text with message 105; any other exception
// escapes as a crash. A parsed name must be lower case, have no ':' and have '*' only at position
// 0.
bool ParseHost(const std::string& text, HostAddress& out) {
    try {
        out = HostAddress(text.c_str());
    } catch (const KaPaxMsg::IllegalArgumentError_t& e) {
        KANUV_FUZZ_CHECK(!e.GetMessageList().IsEmpty() && e.GetMessageList()[0].GetNumber() == 105);
        return false;
    }
    std::string name = out.GetHostname();
    for (size_t i = 0; i < name.size(); ++i) {
        KANUV_FUZZ_CHECK(!(name[i] >= 'A' && name[i] <= 'Z'));
        KANUV_FUZZ_CHECK(name[i] != ':');
        if (i > 0) KANUV_FUZZ_CHECK(name[i] != '*');
    }
    KANUV_FUZZ_CHECK(out.HasWildcard() == (!name.empty() && name[0] == '*'));
    KANUV_FUZZ_CHECK(out.IsMatchedBy(out));
    // A lone "*" pattern must match every host that parses.
    KANUV_FUZZ_CHECK(out.IsMatchedBy(HostAddress("*")));
    return true;
}

// A rejection must carry a message number from 105 to 109; an empty message list counts as 0 and
// so fails the check.
bool ParseAddress(const std::string& text, Address& out) {
    try {
        out = Address(text.c_str());
    } catch (const KaPaxMsg::IllegalArgumentError_t& e) {
        int n = e.GetMessageList().IsEmpty() ? 0 : e.GetMessageList()[0].GetNumber();
        KANUV_FUZZ_CHECK(n >= 105 && n <= 109);
        return false;
    }
    int v = out.GetVersion();
    KANUV_FUZZ_CHECK(v == 0 || v == 4 || v == 6);
    if (out.NamesNoHost()) {
        // Such an entry has no parts and matches nothing, itself included.
        KANUV_FUZZ_CHECK(v == 0 && out.GetSegmentCount() == 0 && out.GetPortNumber() == -1);
        KANUV_FUZZ_CHECK(!out.HasHostPart() && !out.HasIPPart());
        KANUV_FUZZ_CHECK(!out.IsMatchedBy(out));
    } else {
        // Any address that names a host must hold at least one segment.
        KANUV_FUZZ_CHECK(out.GetSegmentCount() >= 1);
    }
    return true;
}

}  // namespace FuzzHostAddress_ns

int FuzzHostAddress(const uint8_t* data, size_t size) {
    using namespace FuzzHostAddress_ns;
    ScopedResolver noDns;
    // For example "a.b\n*.b" gives host "a.b" and pattern "*.b"; without a line feed the pattern
    // is "*".
    std::string input(reinterpret_cast<const char*>(data), size < MaxInput ? size : MaxInput);
    input = input.substr(0, input.find('\0'));
    size_t nl = input.find('\n');
    std::string first = input.substr(0, nl);
    std::string second = nl == std::string::npos ? std::string("*") : input.substr(nl + 1);
    HostAddress h, p;
    // The match results are not checked; each call only has to return without a failed check.
    if (ParseHost(first, h) && ParseHost(second, p)) h.IsMatchedBy(p);
    Address a, b;
    if (ParseAddress(first, a) && ParseAddress(second, b)) {
        a.IsMatchedBy(b);
        b.IsMatchedBy(a);
    }
    return 0;
}
