// Pieces that several fuzz targets share: a failure as text that two runs can compare, and a
// scratch file of the process.
#pragma once
#include <stdlib.h>
#include <string>
#include <unistd.h>

#include "KaPaxMsg/Exception_t.h"

namespace KaNuvFuzz {

// The message number and text of a failure.
inline std::string Describe(const KaPaxMsg::Exception_t& e) {
    const KaPaxMsg::MessageList_t& list = e.GetMessageList();
    return std::to_string(list.IsEmpty() ? 0 : list[0].GetNumber()) + ": " + e.what();
}

// A file in /tmp named after `tag`, removed with the object (keep it in a function-local static).
class ScratchFile_t {
public:
    explicit ScratchFile_t(const char* tag) : path_(std::string("/tmp/kanuv-fuzz-") + tag + ".XXXXXX") {
        const int fd = ::mkstemp(path_.data());
        if (fd >= 0) ::close(fd);
    }
    ~ScratchFile_t() { ::unlink(path_.c_str()); }
    ScratchFile_t(const ScratchFile_t&) = delete;
    ScratchFile_t& operator=(const ScratchFile_t&) = delete;
    const std::string& Path() const noexcept { return path_; }

private:
    std::string path_;
};

}  // namespace KaNuvFuzz
