// The registration file: created new in the product's temporary directory, read by
// the broker, deleted only while it still is a regular file.
#pragma once
#include <string>
#include <utility>
#include <vector>

namespace KaNuvCb {
namespace cbregfile_LNS {

using RegistrationLines = std::vector<std::pair<std::string, std::string>>;

// "<root>/tmp/nuv" (made 0700 when missing; a failure is traced and left to the file's creation).
std::string RegistrationDirectory(const char* traceTag);
// A new file name "NUVCB<uuid>" in `directory`.
std::string NewRegistrationPath(const std::string& directory);
// Creates `path` new (never through a link, mode 0600) with the lines "key=value" CR LF.
// Throws KaPaxIo::IOException_t when it cannot.
void WriteRegistrationFile(const std::string& path, const RegistrationLines& lines);
// The MD5 checksum (lower-case hex) over the request's name, the path, each line's key and
// value, and the path again, joined without separators.
std::string RegistrationChecksum(const char* request, const std::string& path, const RegistrationLines& lines);
bool IsRegularFile(const std::string& path) noexcept;
// Deletes `path` when it is a regular file (a link planted in its place stays).
void DeleteIfRegularFile(const std::string& path) noexcept;

}  // namespace cbregfile_LNS
}  // namespace KaNuvCb
