// A shared library loaded with dlopen; copies share it, the last one unloads it.
// An absolute path is loaded as given. A bare name is looked for only in the
// product's library directory (as given, then with ".so", then as "lib<name>.so"),
// never along the process's search path; other names (relative paths, "..") are refused.
#pragma once
#include <memory>
#include "KaPaxLib/Function_t.h"
#include "KaPaxStr/String_t.h"

namespace KaPaxLib {

class Library_t {
public:
    // Never throws for a library that cannot be loaded: IsLoaded tells, GetError says why.
    explicit Library_t(const KaPaxStr::String_t& name);
    explicit Library_t(const char* name) : Library_t(KaPaxStr::String_t(name ? name : "")) {}

    bool IsLoaded() const noexcept { return handle_ != nullptr; }
    // A null Function_t when the library is not loaded or does not export `name`.
    Function_t GetFunction(const KaPaxStr::String_t& name) const;
    Function_t GetFunction(const char* name) const { return GetFunction(KaPaxStr::String_t(name ? name : "")); }

    const KaPaxStr::String_t& GetName() const noexcept { return name_; }
    // The file that was loaded; empty when none was.
    const KaPaxStr::String_t& GetPath() const noexcept { return path_; }
    const KaPaxStr::String_t& GetError() const noexcept { return error_; }

private:
    KaPaxStr::String_t name_;
    KaPaxStr::String_t path_;
    KaPaxStr::String_t error_;
    std::shared_ptr<void> handle_;
};

}  // namespace KaPaxLib
