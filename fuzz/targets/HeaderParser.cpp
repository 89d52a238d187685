// Fuzz target for the authentication header parser. The input is one header
// value; the parser must take anything, and what it reports must agree with
// the parts it holds.
#include <cstddef>
#include <cstdint>
#include "KaNuvHttp/HeaderParser.h"
#include "fuzz/FuzzCheck.h"

int FuzzHeaderParser(const uint8_t* data, size_t size) {
    KaPaxArray::CharArray_t value(reinterpret_cast<const char*>(data), static_cast<int>(size));
    KaNuvHttp::HeaderParser p;
    p.Parse(value);
    const bool basic = p.IsBasic(), digest = p.IsDigest();
    p.Parse(value);
    KANUV_FUZZ_CHECK(p.IsBasic() == basic && p.IsDigest() == digest);
    for (const char* key : {"realm", "nonce", "opaque", "qop", "username", "uri", "response", "nc", "cnonce"}) {
        KaPaxArray::CharArray_t part = p.GetHeaderPart(KaPaxArray::CharArray_t(key));
        KANUV_FUZZ_CHECK(part.GetLength() <= static_cast<int>(size));
    }
    if (!basic) KANUV_FUZZ_CHECK(p.GetHeaderPart(KaPaxArray::CharArray_t("Basic")).IsEmpty());
    return 0;
}
