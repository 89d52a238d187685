/*
 * Implements File_t with direct POSIX calls (stat, faccessat, unlink, rename, mkdir, mkostemps),
 * not through FileSystem_i. Every constructor runs the path through Normalize, so all queries and
 * operations see the normalised text. An empty path makes each query false or 0 without a system
 * call. CreateTempFile checks its affixes, builds an mkostemps template, closes the new descriptor
 * at once and returns only the name.
 */
#include "KaPaxIo/File_t.h"
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include "KaPaxIo/FileDescriptor_t.h"
#include "KaPaxIo/IOException_t.h"
#include "KaPaxMsg/Exception_t.h"

namespace KaPaxIo {

using KaPaxStr::String_t;

namespace {

// An empty path is refused before ::stat, so every stat-based query below reports "not there" for
// it.
bool Stat(const String_t& path, struct stat& st) { return !path.IsEmpty() && ::stat(path.c_str(), &st) == 0; }

void CheckAffix(const String_t& text, const char* what) {
    // Rejecting '/' and embedded NUL keeps the generated name a single segment inside the chosen
    // directory.
    if (text.GetLength() > File_t::MaxAffixBytes || text.Find('/') >= 0 || text.Find('\0') >= 0) {
        std::string m = std::string("File_t::CreateTempFile: invalid ") + what;
        throw KaPaxMsg::IllegalArgumentError_t(m.c_str());
    }
}

}  // namespace

// Splits on '/' and keeps non-empty segments other than "."; e.g. "a//b/./c/" gives "a/b/c", "/./"
// gives "/", "./." gives ".", and ".." passes through untouched.
String_t File_t::Normalize(std::string_view path) {
    if (path.empty()) return String_t("");
    const bool absolute = path.front() == '/';
    std::string out;
    size_t i = 0;
    while (i < path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view seg = path.substr(i, j - i);
        if (!seg.empty() && seg != ".") {
            // A relative path gets no separator before its first segment; an absolute one gets its
            // leading '/' here.
            if (!out.empty() || absolute) out += '/';
            out += seg;
        }
        i = j + 1;
    }
    if (out.empty()) return String_t(absolute ? "/" : ".");
    return String_t(std::move(out));
}

File_t::File_t(const char* path) : path_(Normalize(path ? std::string_view(path) : std::string_view())) {}

File_t::File_t(const String_t& path) : path_(Normalize(path.View())) {}

// The name's leading '/' becomes a doubled separator that Normalize collapses: dir "a", name "/b"
// gives "a/b".
File_t::File_t(const File_t& dir, const String_t& name) : File_t(dir.GetPath(), name) {}

File_t::File_t(const String_t& dir, const String_t& name) {
    // With no directory the name is normalised on its own.
    if (dir.IsEmpty())
        path_ = Normalize(name.View());
    else
        path_ = Normalize(dir.Std() + "/" + name.Std());
}

String_t File_t::GetAbsolutePath() const {
    if (IsAbsolute()) return path_;
    // getcwd fills a PATH_MAX buffer; on failure the relative path is returned unchanged, and on
    // success the buffer is cut to its NUL before joining.
    std::string cwd(PATH_MAX, '\0');
    if (!::getcwd(cwd.data(), cwd.size())) return path_;
    cwd.resize(std::char_traits<char>::length(cwd.c_str()));
    return Normalize(cwd + "/" + path_.Std());
}

String_t File_t::GetName() const {
    // "/a/b" gives "b"; "/" has its only slash at 0, so Mid(1) gives "".
    const int slash = path_.ReverseFind('/');
    return slash < 0 ? path_ : path_.Mid(slash + 1);
}

String_t File_t::GetParent() const {
    const int slash = path_.ReverseFind('/');
    // "a" (no slash), "." and "/" have no parent; "/a" has "/" and "a/b" has "a".
    if (slash < 0 || path_ == "/") return String_t::Null;
    if (slash == 0) return String_t("/");
    return path_.Left(slash);
}

File_t File_t::GetParentFile() const {
    const String_t p = GetParent();
    return p.IsNull() ? File_t() : File_t(p);
}

bool File_t::Exists() const {
    struct stat st;
    return Stat(path_, st);
}

bool File_t::IsFile() const {
    struct stat st;
    return Stat(path_, st) && S_ISREG(st.st_mode);
}

bool File_t::IsDirectory() const {
    struct stat st;
    return Stat(path_, st) && S_ISDIR(st.st_mode);
}

// 0 is returned both for a missing path and an empty file.
long long File_t::Length() const {
    struct stat st;
    return Stat(path_, st) ? static_cast<long long>(st.st_size) : 0;
}

std::time_t File_t::LastModified() const {
    struct stat st;
    return Stat(path_, st) ? st.st_mtime : 0;
}

bool File_t::CanRead() const { return !path_.IsEmpty() && ::faccessat(AT_FDCWD, path_.c_str(), R_OK, AT_EACCESS) == 0; }

bool File_t::CanWrite() const {
    return !path_.IsEmpty() && ::faccessat(AT_FDCWD, path_.c_str(), W_OK, AT_EACCESS) == 0;
}

bool File_t::Delete() const {
    if (path_.IsEmpty()) return false;
    if (::unlink(path_.c_str()) == 0) return true;
    // Linux reports EISDIR for a directory and POSIX allows EPERM; rmdir then succeeds only if the
    // directory is empty.
    return (errno == EISDIR || errno == EPERM) && ::rmdir(path_.c_str()) == 0;
}

bool File_t::RenameTo(const File_t& target) const {
    return !path_.IsEmpty() && !target.path_.IsEmpty() && ::rename(path_.c_str(), target.path_.c_str()) == 0;
}

// The 0777 mode is narrowed by the process umask.
bool File_t::Mkdir() const { return !path_.IsEmpty() && ::mkdir(path_.c_str(), 0777) == 0; }

bool File_t::Mkdirs() const {
    // The recursion below goes one level per segment.
    if (path_.IsEmpty() || path_.GetLength() > PATH_MAX || Exists()) return false;
    if (Mkdir()) return true;
    if (errno != ENOENT) return false;
    // E.g. "a/b/c" with nothing existing: Mkdir fails with ENOENT, Mkdirs("a/b") recurses to make
    // "a" and then "a/b", and "a/b/c" is made last. A single relative segment has no parent, so it
    // ends at the empty-path check.
    const File_t parent = GetParentFile();
    if (parent.GetPath().IsEmpty()) return false;
    if (!parent.IsDirectory()) {
        // The result is ignored because another creator may have made the parent; only whether it
        // is a directory afterwards matters.
        parent.Mkdirs();
        if (!parent.IsDirectory()) return false;
    }
    // Another thread may create it between the checks; what counts is that it is there.
    return Mkdir() || (errno == EEXIST && IsDirectory());
}

File_t File_t::CreateTempFile(const String_t& prefix, const String_t& suffix, const File_t& dir) {
    // Only a null suffix becomes ".tmp"; an empty non-null one stays empty.
    const String_t sfx = suffix.IsNull() ? String_t(".tmp") : suffix;
    CheckAffix(prefix, "prefix");
    CheckAffix(sfx, "suffix");
    std::string tmpl = dir.GetPath().IsEmpty() ? std::string(".") : dir.GetPath().Std();
    // tmpl is never empty here ("." or a non-empty path), so back() is valid.
    if (tmpl.back() != '/') tmpl += '/';
    tmpl += prefix.Std() + "XXXXXX" + sfx.Std();
    // mkostemps replaces, in place, the six X's found just before the last GetLength(sfx) bytes,
    // and creates the file exclusively with mode 0600.
    FileDescriptor_t created(::mkostemps(tmpl.data(), sfx.GetLength(), O_CLOEXEC));
    if (!created) {
        std::string m = "File_t::CreateTempFile: cannot create a file in " + dir.GetPath().Std();
        throw IOException_t(m.c_str());
    }
    // Only the name is wanted, so the descriptor is closed and the empty file stays on disk.
    created.Reset();
    return File_t(tmpl.c_str());
}

File_t File_t::CreateTempFile(const String_t& prefix, const File_t& dir) {
    return CreateTempFile(prefix, String_t::Null, dir);
}

File_t File_t::CreateTempFile(const String_t& prefix, const String_t& suffix) {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    return CreateTempFile(prefix, suffix, File_t(tmp && *tmp ? tmp : "/tmp"));
}

}  // namespace KaPaxIo
