/*
 * Lists a directory's entries one at a time with opendir and readdir, skipping "." and ".." and
 * any name the filter rejects. The constructor already moves to the first accepted entry, so an
 * empty directory starts at the end. Reaching the end closes the directory and clears the current
 * name.
 */
#include "KaPaxIo/DirLister_t.h"
#include <cerrno>
#include <cstring>
#include "KaPaxIo/IOException_t.h"
#include "KaPaxMsg/Exception_t.h"

namespace KaPaxIo {

DirLister_t::DirLister_t(const File_t& dir, const Filter_t& filter) : dir_(dir), filter_(filter) {
    // An empty path opens nothing, so it fails like a missing directory.
    handle_.reset(dir_.GetPath().IsEmpty() ? nullptr : ::opendir(dir_.GetPath().c_str()));
    if (!handle_) {
        std::string m = "DirLister: cannot open the directory " + dir_.GetPath().Std();
        throw FileNotFoundException_t(m.c_str());
    }
    Next();
}

DirLister_t::DirLister_t(const KaPaxStr::String_t& dir, const Filter_t& filter) : DirLister_t(File_t(dir), filter) {}

File_t DirLister_t::GetCurrentFile() const {
    if (atEnd_) throw KaPaxMsg::IllegalStateError_t("DirLister::GetCurrentFile called at the end");
    return File_t(dir_, current_);
}

void DirLister_t::Next() {
    if (atEnd_) return;
    for (;;) {
        // Cleared first because readdir returns null both at the end and on error, and only errno
        // tells them apart.
        errno = 0;
        const dirent* e = ::readdir(handle_.get());
        if (!e) {
            const int err = errno;
            atEnd_ = true;
            current_ = KaPaxStr::String_t();
            handle_.reset();
            if (err != 0) throw IOException_t("DirLister: cannot read the directory");
            return;
        }
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        if (!filter_.Accepts(e->d_name)) continue;
        current_ = KaPaxStr::String_t(e->d_name);
        return;
    }
}

}  // namespace KaPaxIo
