/*
 * Builds absolute paths of the product's directories below one root, taken from a process-wide
 * override, else KANUV_HOME, else the built-in default. Path validates the sub-path first, then
 * joins root, leaf and sub. For Temp it also creates the directory and its parents, and checks
 * that it is a directory owned by the effective user and closed to others. Bad arguments raise
 * IllegalArgumentError_t and file-system errors raise IOException_t.
 */
#include "KaPaxRuntime/Dir_t.h"
#include <cerrno>
#include <mutex>
#include <new>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include "KaPaxIo/IOException_t.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxRuntime/Env_t.h"

namespace KaPaxRuntime {

namespace {

constexpr const char* DefaultRoot = "/var/opt/kanuv";

struct DirState_t {
    std::mutex mutex;
    std::string root;  // empty: not overridden
};

DirState_t& State() {
    // Never destroyed: destructors of other static objects may still resolve paths.
    alignas(DirState_t) static unsigned char storage[sizeof(DirState_t)];
    static DirState_t* state = new (storage) DirState_t();
    return *state;
}

// A lone "/" is kept: "/opt/k//" becomes "/opt/k", while "/" stays "/".
std::string WithoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

[[noreturn]] void ThrowIo(const std::string& text) { throw KaPaxIo::IOException_t(text.c_str()); }

// Creates the missing directories of `path` (mode 0755), not `path` itself.
void MakeParents(const std::string& path) {
    // Starts after the leading slash and stops before the last segment: for "/a/b/tmp" it makes
    // "/a" and "/a/b". A directory that already exists (EEXIST) is passed over.
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        std::string part = path.substr(0, pos);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            ThrowIo("Cannot create directory " + part + ": " + std::system_category().message(errno));
    }
}

// The temporary directory holds files of this user only, so it must be ours and closed to others.
void EnsurePrivateDir(const std::string& path) {
    MakeParents(path);
    if (::mkdir(path.c_str(), 0700) == 0) return;
    int err = errno;
    if (err != EEXIST) ThrowIo("Cannot create directory " + path + ": " + std::system_category().message(err));
    struct stat st;
    // lstat does not follow links, so a symlink in the temp directory's place fails the directory
    // check below.
    if (::lstat(path.c_str(), &st) != 0)
        ThrowIo("Cannot access directory " + path + ": " + std::system_category().message(errno));
    if (!S_ISDIR(st.st_mode)) ThrowIo("Temporary directory " + path + " is not a directory");
    if (st.st_uid != ::geteuid()) ThrowIo("Temporary directory " + path + " belongs to another user");
    // Group or other bits on an existing directory are cleared rather than refused.
    if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0)
        ThrowIo("Cannot make directory " + path + " private: " + std::system_category().message(errno));
}

void CheckSub(std::string_view sub) {
    if (sub.size() > Dir_t::MaxSubPathBytes) throw KaPaxMsg::IllegalArgumentError_t("Dir_t::Path: sub-path too long");
    size_t start = 0;
    // The <= also visits the segment after a trailing separator. Both "/" and "\" split segments,
    // so "a\..\b" throws while "a..b" passes.
    while (start <= sub.size()) {
        size_t end = sub.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = sub.size();
        if (sub.substr(start, end - start) == "..")
            throw KaPaxMsg::IllegalArgumentError_t("Dir_t::Path: sub-path must not contain \"..\"");
        start = end + 1;
    }
}

}  // namespace

// The lock is held only while the override is read; the environment is read outside it, on every
// call.
KaPaxStr::String_t Dir_t::GetRoot() {
    {
        DirState_t& s = State();
        std::lock_guard lock(s.mutex);
        if (!s.root.empty()) return KaPaxStr::String_t(s.root);
    }
    KaPaxStr::String_t env = Env_t::Get("KANUV_HOME");
    if (env.IsNull() || env.IsEmpty()) return KaPaxStr::String_t(DefaultRoot);
    return KaPaxStr::String_t(WithoutTrailingSlashes(env.Std()));
}

void Dir_t::SetRoot(const char* root) {
    DirState_t& s = State();
    std::lock_guard lock(s.mutex);
    s.root = WithoutTrailingSlashes(root ? root : "");
}

KaPaxStr::String_t Dir_t::Path(int key, const char* sub) {
    const char* leaf = nullptr;
    switch (key) {
        case Bin: leaf = "bin"; break;
        case Lib: leaf = "lib"; break;
        case Data: leaf = "data"; break;
        case Conf: leaf = "conf"; break;
        case ConfigDb: leaf = "conf/db"; break;
        case Temp: leaf = "tmp"; break;
        default: {
            std::string text = "Dir_t::Path: unknown directory key " + std::to_string(key);
            throw KaPaxMsg::IllegalArgumentError_t(text.c_str());
        }
    }
    std::string_view subText = sub ? std::string_view(sub) : std::string_view();
    CheckSub(subText);
    std::string root = GetRoot().Std();
    // Root "/" gives "/bin", not "//bin".
    std::string path = (root == "/" ? std::string() : root) + "/" + leaf;
    // Only the tmp directory itself is created; the sub-path is appended afterwards and is not
    // created.
    if (key == Temp) EnsurePrivateDir(path);
    if (!subText.empty()) {
        // Path(Conf, "x.ini") and Path(Conf, "/x.ini") both give "<root>/conf/x.ini".
        if (subText.front() != '/') path += '/';
        path += subText;
    }
    return KaPaxStr::String_t(path);
}

KaPaxStr::String_t Dir_t::Path(int key, const KaPaxStr::String_t& sub) {
    return Path(key, sub.IsNull() ? nullptr : sub.c_str());
}

}  // namespace KaPaxRuntime
