// A program built only against the installed library, the way an application uses it: a header set,
// Base64 and the version text. Exits 0 only when every result is right.
//
// Usage: kanuv_consumer [package-version]
// The library's version text must match the package version: the argument (e.g. 1.0.0), else the one
// the build defined as KANUV_PACKAGE_VERSION, if any.
#include <cstdio>
#include <cstring>
#include <string>
#include "KaNuvCore/NuvVersion.h"
#include "KaNuvHttp/Encode.h"
#include "KaNuvHttp/HttpHeader.h"
#include "KaPaxMsg/Exception_t.h"

namespace {

int failures = 0;

void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
}

// The library's version text ("01.00.000") from a package version ("1.0.0").
std::string VersionText(const char* packageVersion) {
    int major = -1, minor = -1, patch = -1;
    if (std::sscanf(packageVersion, "%d.%d.%d", &major, &minor, &patch) != 3) return {};
    char text[32];
    std::snprintf(text, sizeof text, "%02d.%02d.%03d", major, minor, patch);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    using KaNuvHttp::HttpHeader;
    using KaNuvHttp::HttpHeaderKey;

    const char* version = KaNuvCore::NuvVersion::Version();
    std::printf("KaNuv %s\n", version);
    Check(version != nullptr && std::strlen(version) == 9, "version text has the form NN.NN.NNN");
    const char* packageVersion = argc > 1 ? argv[1] : nullptr;
#ifdef KANUV_PACKAGE_VERSION
    if (!packageVersion) packageVersion = KANUV_PACKAGE_VERSION;
#endif
    if (packageVersion) {
        std::printf("package version %s\n", packageVersion);
        Check(VersionText(packageVersion) == version, "version text matches the package version");
    }

    HttpHeader header;
    header.SetHeader(HttpHeaderKey(HttpHeaderKey::Host), "example.test:8080");
    header.SetHeader(HttpHeaderKey("content-length"), 42);
    header.SetHeader(HttpHeaderKey("X-Trace"), "a");
    header.SetHeader(HttpHeaderKey("X-Trace"), "b");
    Check(header.GetHeaderCount() == 3, "three header fields");
    const char* host = header.GetHeader(HttpHeaderKey("HOST"));
    Check(host && std::strcmp(host, "example.test:8080") == 0, "Host found whatever the case");
    const char* length = header.GetHeader(HttpHeaderKey(HttpHeaderKey::ContentLength));
    Check(length && std::strcmp(length, "42") == 0, "Content-Length as text");
    const char* trace = header.GetHeader(HttpHeaderKey("x-trace"));
    Check(trace && std::strcmp(trace, "a,b") == 0, "repeated unknown field joined");
    // An exception thrown inside the library must be catchable by its type here.
    bool refused = false;
    try {
        header.SetHeader(HttpHeaderKey("X-Bad"), "one\r\ntwo");
    } catch (const KaPaxMsg::IllegalArgumentError_t&) {
        refused = true;
    }
    Check(refused, "value with CR LF refused with IllegalArgumentError_t");

    const KaPaxArray::CharArray_t encoded = KaNuvHttp::Encode::Base64Encode("Aladdin:open sesame");
    std::printf("Base64: %s\n", encoded.c_str());
    Check(encoded == "QWxhZGRpbjpvcGVuIHNlc2FtZQ==", "Base64 of a known text");
    Check(KaNuvHttp::Encode::Base64Decode(encoded.c_str()) == "Aladdin:open sesame", "Base64 round trip");

    if (failures) {
        std::fprintf(stderr, "%d check(s) failed\n", failures);
        return 1;
    }
    std::printf("all checks passed\n");
    return 0;
}
