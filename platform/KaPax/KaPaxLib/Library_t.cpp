/*
 * Loads a shared library by turning its name into candidate files and opening the first one that
 * exists and loads, then records that path or a reason. Candidates refuses empty, overlong and
 * NUL-holding names, names with a ".." segment, and relative paths, and it places a bare name in
 * the library directory. The dlopen handle sits in a shared_ptr whose deleter calls dlclose, and
 * each Function_t that GetFunction finds shares that handle.
 */
#include "KaPaxLib/Library_t.h"

#include <climits>
#include <dlfcn.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "KaPaxMsg/Exception_t.h"
#include "KaPaxRuntime/Dir_t.h"

namespace KaPaxLib {

namespace {

// Splits on '/' and looks for a whole segment equal to "..", so "a..b" passes while "x/../y" and
// ".." do not.
bool HasDotDotSegment(std::string_view path) {
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

// The files a name may stand for; empty with `why` set when the name is refused.
std::vector<std::string> Candidates(std::string_view name, std::string& why) {
    if (name.empty()) {
        why = "empty library name";
        return {};
    }
    if (name.size() >= PATH_MAX || name.find('\0') != std::string_view::npos) {
        why = "invalid library name";
        return {};
    }
    if (HasDotDotSegment(name)) {
        why = "a library name must not contain \"..\"";
        return {};
    }
    if (name.front() == '/') return {std::string(name)};
    if (name.find('/') != std::string_view::npos) {
        why = "a library is given by a bare name or an absolute path";
        return {};
    }
    std::string dir;
    try {
        dir = KaPaxRuntime::Dir_t::Path(KaPaxRuntime::Dir_t::Lib).Std();
    } catch (const std::exception& e) {
        why = std::string("no library directory: ") + e.what();
        return {};
    }
    // Only the product's own directory: a bare name must never pick up a library
    // from wherever the process's search path happens to point.
    std::vector<std::string> files{dir + "/" + std::string(name)};
    // A name ending in .so or holding a version such as .so.1 is tried only as given; "foo" tries
    // foo, then foo.so, then libfoo.so.
    if (!name.ends_with(".so") && name.find(".so.") == std::string_view::npos) {
        files.push_back(dir + "/" + std::string(name) + ".so");
        if (!name.starts_with("lib")) files.push_back(dir + "/lib" + std::string(name) + ".so");
    }
    return files;
}

}  // namespace

Library_t::Library_t(const KaPaxStr::String_t& name) : name_(name) {
    std::string why;
    std::vector<std::string> files = Candidates(name.View(), why);
    for (const std::string& file : files) {
        // A missing file is skipped without setting `why`, so only a file that exists but does not
        // load gives a dlerror reason.
        if (access(file.c_str(), F_OK) != 0) continue;
        void* h = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (h) {
            handle_ = std::shared_ptr<void>(h, [](void* p) { dlclose(p); });
            path_ = file;
            error_ = "";
            return;
        }
        // The first load failure's reason is kept; a refusal from Candidates leaves no file to
        // try.
        if (why.empty()) {
            const char* e = dlerror();
            why = e ? e : "cannot be loaded";
        }
    }
    if (why.empty()) why = "not found";
    error_ = "Library '" + name.Std() + "': " + why;
}

Function_t Library_t::GetFunction(const KaPaxStr::String_t& name) const {
    if (!handle_ || name.IsEmpty() || name.View().find('\0') != std::string_view::npos) return Function_t();
    dlerror();
    void* address = dlsym(handle_.get(), name.c_str());
    if (!address) return Function_t();
    return Function_t(address, name, handle_);
}

}  // namespace KaPaxLib
