// How the file-transfer server reads a request: the file name from the "Filename" header or
// the URI path, the upload mode from the query, and the byte range of a download from "Range".
// Each reader takes any text and gives a bounded result; none throws.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include "KaPaxNet/URI_t.h"

namespace KaNuvFx {

// The upload modes a query names (the values of FxClient::FxMode).
enum class FxUploadMode { Overwrite = 0, Create = 1, Append = 2, Resume = 3 };

// The bytes of a file a download sends: `skip` bytes are passed over, then `count` bytes
// go out, or everything to the end of the file when `count` is negative.
struct FxByteRange {
    long long skip = 0;
    long long count = -1;
};

// The longest file name a request may give, in bytes.
constexpr size_t FxMaxNameBytes = 1024;
// The most segments of a name (split at '/', empty and "." segments not counted): the depth of
// directories an upload may make, plus one.
constexpr int FxMaxNameSegments = 32;
// The longest segment of a name, in bytes: what the temporary directory adds to a segment
// (".part" to a partial upload, ".d" to its directories) stays within a file system's 255.
constexpr size_t FxMaxNameSegmentBytes = 250;

// Whether a name may be joined to a directory: valid UTF-8, no NUL, no segment equal to ".."
// when split at '/' and at '\', and within FxMaxNameBytes, FxMaxNameSegments and
// FxMaxNameSegmentBytes. "a..b" passes; a leading '/' is harmless (names are taken relative to
// their directory).
bool IsSafeFileName(std::string_view name);

// The name a "Filename" value carries (Base64 of UTF-8 bytes): false when the value is not
// Base64 or its name fails IsSafeFileName.
bool DecodeFileName(const char* value, std::string& name);

// The whole query compared with "Append", "Resume" and "Create", exactly and with case;
// anything else, or none, is an overwrite.
FxUploadMode ReadUploadMode(const KaPaxNet::URI_t& uri);

// The range a "Range" value selects of a file of `fileLength` bytes. Numbers are read as atoi
// reads them, held to the 32-bit range; a start at or past the end gives an empty range.
FxByteRange ReadRange(const char* value, long long fileLength);

}  // namespace KaNuvFx
