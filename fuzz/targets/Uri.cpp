// Fuzz target for URI_t. The input is a URI text, optionally followed by a
// line feed and a reference that is resolved against it. Every URI that is
// accepted must print to a text that parses back to the same components.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include "KaPaxNet/URI_t.h"
#include "fuzz/FuzzCheck.h"

namespace FuzzUri_ns {

using KaPaxNet::MalformedURIException_t;
using KaPaxNet::URI_t;

void CheckRoundTrip(const URI_t& u) {
    KANUV_FUZZ_CHECK(u.ToString().GetLength() <= URI_t::MaxLength);
    URI_t v(u.ToString());
    KANUV_FUZZ_CHECK(v.ToString() == u.ToString());
    KANUV_FUZZ_CHECK(v.GetScheme() == u.GetScheme());
    KANUV_FUZZ_CHECK(v.GetUserInfo() == u.GetUserInfo());
    KANUV_FUZZ_CHECK(v.GetHost() == u.GetHost());
    KANUV_FUZZ_CHECK(v.GetPort() == u.GetPort());
    KANUV_FUZZ_CHECK(v.GetPath() == u.GetPath());
    KANUV_FUZZ_CHECK(v.GetQuery() == u.GetQuery());
    KANUV_FUZZ_CHECK(v.GetFragment() == u.GetFragment());
    KANUV_FUZZ_CHECK(v.HasAuthority() == u.HasAuthority());
    KANUV_FUZZ_CHECK(v.HasQuery() == u.HasQuery());
    KANUV_FUZZ_CHECK(v.HasFragment() == u.HasFragment());
    KANUV_FUZZ_CHECK(v.ToCharArray() == u.ToCharArray());
    if (!u.GetPort().IsEmpty()) KANUV_FUZZ_CHECK(u.GetPortNumber() >= 0 && u.GetPortNumber() <= 65535);
}

bool HasDotSegment(std::string_view path) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view segment = path.substr(start, end - start);
        if (segment == "." || segment == "..") return true;
        start = end + 1;
    }
    return false;
}

void CheckCoding(std::string_view bytes) {
    KaPaxStr::String_t encoded = URI_t::Encode(bytes);
    KANUV_FUZZ_CHECK(URI_t::Decode(encoded.View()).View() == bytes);
    if (encoded.GetLength() + 8 <= URI_t::MaxLength) {
        URI_t u(KaPaxStr::String_t("http://h/" + encoded.Std()));
        KANUV_FUZZ_CHECK(URI_t::Decode(u.GetPath().View().substr(1)).View() == bytes);
    }
    try {
        URI_t::Decode(bytes);
    } catch (const MalformedURIException_t&) {
    }
}

}  // namespace FuzzUri_ns

int FuzzUri(const uint8_t* data, size_t size) {
    using namespace FuzzUri_ns;
    std::string_view in(reinterpret_cast<const char*>(data), size);
    size_t lf = in.find('\n');
    std::string_view baseText = in.substr(0, lf);

    CheckCoding(baseText);

    URI_t base;
    try {
        base = URI_t(KaPaxStr::String_t(baseText));
    } catch (const MalformedURIException_t&) {
        return 0;
    }
    CheckRoundTrip(base);
    if (lf == std::string_view::npos) return 0;

    URI_t ref;
    try {
        ref = URI_t(KaPaxStr::String_t(in.substr(lf + 1)));
    } catch (const MalformedURIException_t&) {
        return 0;
    }
    CheckRoundTrip(ref);
    URI_t target;
    try {
        target = base.Resolve(ref);
    } catch (const MalformedURIException_t&) {
        // Only a result longer than the bound may be refused.
        KANUV_FUZZ_CHECK(base.ToString().GetLength() + ref.ToString().GetLength() > URI_t::MaxLength / 2);
        return 0;
    }
    CheckRoundTrip(target);
    KANUV_FUZZ_CHECK(target.GetFragment() == ref.GetFragment());
    if (base.IsAbsolute()) {
        KANUV_FUZZ_CHECK(target.IsAbsolute());
        // Dot segments are removed unless the base path is taken over unchanged
        // (an empty reference path); "/." only guards a path starting with "//".
        if (!ref.GetPath().IsEmpty() || ref.HasAuthority() || ref.IsAbsolute()) {
            std::string_view path = target.GetPath().View();
            KANUV_FUZZ_CHECK(!HasDotSegment(path.starts_with("/.//") ? path.substr(2) : path));
        }
        URI_t again = base.Resolve(target);
        KANUV_FUZZ_CHECK(base.Resolve(again) == again);
    }
    return 0;
}
