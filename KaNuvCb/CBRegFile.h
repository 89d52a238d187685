// The registration file: created new in the product's temporary directory, read by
// the broker, deleted only while it still is a regular file.
#pragma once
#include <string>
#include <utility>
#include <vector>
#include "KaPaxIo/FileDescriptor_t.h"

namespace KaNuvCb {
namespace cbregfile_LNS {

using RegistrationLines = std::vector<std::pair<std::string, std::string>>;

// Registration files a sweep looks at, at most (the rest wait for a later start).
constexpr int MaxSweptEntries = 10000;

// "<root>/tmp/nuv" (made 0700 when missing; a failure is traced and left to the file's creation).
// The first call of the process sweeps it of files that a run which ended without its clean stop
// left behind (SweepAbandoned).
std::string RegistrationDirectory(const char* traceTag);
// Deletes this user's "NUVCB..." files in `directory` that no live process holds locked and that
// hold data (an empty one may be one that is being written). Returns how many it deleted.
int SweepAbandoned(const std::string& directory) noexcept;
// A new file name "NUVCB<uuid>" in `directory`.
std::string NewRegistrationPath(const std::string& directory);
// Creates `path` new (never through a link, mode 0600) with the lines "key=value" CR LF. Returns
// the file open with an exclusive flock: the caller holds it until it deletes the file, so that no
// sweep takes a file in use. Throws KaPaxIo::IOException_t when it cannot.
[[nodiscard]] KaPaxIo::FileDescriptor_t WriteRegistrationFile(const std::string& path, const RegistrationLines& lines);
// The MD5 checksum (lower-case hex) over the request's name, the path, each line's key and
// value, and the path again, joined without separators.
std::string RegistrationChecksum(const char* request, const std::string& path, const RegistrationLines& lines);
bool IsRegularFile(const std::string& path) noexcept;
// Deletes `path` when it is a regular file (a link planted in its place stays). A file that
// WriteRegistrationFile made and nobody deleted is deleted when the process exits.
void DeleteIfRegularFile(const std::string& path) noexcept;

}  // namespace cbregfile_LNS
}  // namespace KaNuvCb
