// A path in the file system and the operations on the file or directory it names.
// The path is kept normalised: repeated '/' collapsed, "." segments and a trailing
// '/' removed. ".." segments are kept as they are (symbolic links make resolving
// them by text wrong), so callers that join untrusted names must reject "..".
#pragma once
#include <ctime>
#include "KaPaxStr/String_t.h"

namespace KaPaxIo {

class File_t {
public:
    // Longest prefix or suffix CreateTempFile takes; longer ones throw IllegalArgumentError_t.
    static constexpr int MaxAffixBytes = 200;

    // The separator of path segments; usable as a value and as a call.
    struct SeparatorChar_t {
        constexpr operator char() const noexcept { return '/'; }
        constexpr char operator()() const noexcept { return '/'; }
    };
    static constexpr SeparatorChar_t SeparatorChar{};

    File_t() = default;
    explicit File_t(const char* path);
    explicit File_t(const KaPaxStr::String_t& path);
    // `name` below `dir`; a leading '/' of `name` does not make it absolute.
    File_t(const File_t& dir, const KaPaxStr::String_t& name);
    File_t(const KaPaxStr::String_t& dir, const KaPaxStr::String_t& name);

    const KaPaxStr::String_t& GetPath() const noexcept { return path_; }
    KaPaxStr::String_t GetAbsolutePath() const;
    // The last segment ("" for "/").
    KaPaxStr::String_t GetName() const;
    // The path without its last segment; String_t::Null when there is none.
    KaPaxStr::String_t GetParent() const;
    File_t GetParentFile() const;
    bool IsAbsolute() const noexcept { return path_.StartsWith("/"); }

    bool Exists() const;
    bool IsFile() const;
    bool IsDirectory() const;
    // Size in bytes; 0 when it does not exist.
    long long Length() const;
    // Seconds since the epoch; 0 when it does not exist.
    std::time_t LastModified() const;
    // Access as the effective user has it.
    bool CanRead() const;
    bool CanWrite() const;

    // Removes the file or the empty directory.
    bool Delete() const;
    bool RenameTo(const File_t& target) const;
    // False also when it already exists.
    bool Mkdir() const;
    // Creates the directory with every missing parent; false when it already existed or could not be made.
    bool Mkdirs() const;

    // A new empty file named prefix + random text + suffix in `dir`, created with mode
    // 0600. A null suffix gives ".tmp". Prefix and suffix must not contain '/'.
    static File_t CreateTempFile(const KaPaxStr::String_t& prefix, const KaPaxStr::String_t& suffix, const File_t& dir);
    // The same with the suffix ".tmp".
    static File_t CreateTempFile(const KaPaxStr::String_t& prefix, const File_t& dir);
    // The same in $TMPDIR, or /tmp.
    static File_t CreateTempFile(const KaPaxStr::String_t& prefix,
                                 const KaPaxStr::String_t& suffix = KaPaxStr::String_t::Null);

    static KaPaxStr::String_t Normalize(std::string_view path);

    bool operator==(const File_t& o) const noexcept { return path_ == o.path_; }
    bool operator!=(const File_t& o) const noexcept { return !(path_ == o.path_); }

private:
    KaPaxStr::String_t path_;
};

}  // namespace KaPaxIo
