// Walks the entries of a directory ("." and ".." left out), optionally only those
// whose names pass a filter. The order is the file system's.
#pragma once
#include <dirent.h>
#include <memory>
#include <string>
#include "KaPaxIo/File_t.h"
#include "KaPaxStr/String_t.h"

namespace KaPaxIo {

class DirLister_t {
public:
    // Accepts every name; DirLister_t::Filter_t::Prefix(text) only names that begin with text.
    class Filter_t {
    public:
        Filter_t() = default;
        class Prefix;
        bool Accepts(std::string_view name) const noexcept { return name.starts_with(prefix_); }

    protected:
        std::string prefix_;
    };

    // Throws FileNotFoundException_t when the directory cannot be opened.
    explicit DirLister_t(const File_t& dir, const Filter_t& filter = Filter_t());
    explicit DirLister_t(const KaPaxStr::String_t& dir, const Filter_t& filter = Filter_t());
    DirLister_t(DirLister_t&&) noexcept = default;
    DirLister_t& operator=(DirLister_t&&) noexcept = default;
    ~DirLister_t() = default;

    bool IsAtEnd() const noexcept { return atEnd_; }
    // The current entry as a file below the directory; throws IllegalStateError_t at the end.
    File_t GetCurrentFile() const;
    const KaPaxStr::String_t& GetCurrentName() const noexcept { return current_; }
    // Moves to the next accepted entry; throws IOException_t when the directory cannot be read.
    void Next();

private:
    struct Closer_t {
        void operator()(DIR* d) const noexcept { ::closedir(d); }
    };

    File_t dir_;
    Filter_t filter_;
    std::unique_ptr<DIR, Closer_t> handle_;
    KaPaxStr::String_t current_;
    bool atEnd_ = false;
};

class DirLister_t::Filter_t::Prefix : public DirLister_t::Filter_t {
public:
    explicit Prefix(const KaPaxStr::String_t& text) { prefix_ = text.Std(); }
};

}  // namespace KaPaxIo
