// The plain body of the order a queue worker expects to take next, read while the reply to the
// current request is awaited, so that reading and descrambling a body file costs the worker no
// time of its own. A prefetched body is only a copy: it is used for the order it was read for,
// and only while its file is still the one read, unchanged; anything else reads the file afresh.
#pragma once
#include <vector>
#include "KaNuvSnf/BodyFileReader.h"
#include "KaPaxStr/String_t.h"

namespace KaNuvSnf {

class BodyPrefetch {
public:
    // Bodies longer than this are not read ahead: they go through the forwarder's copy buffer.
    static constexpr int MaxBytes = 32768;

    BodyPrefetch() = default;
    BodyPrefetch(const BodyPrefetch&) = delete;
    BodyPrefetch& operator=(const BodyPrefetch&) = delete;

    // Reads the body file `path` + `filename` of request `rid` whole and descrambles it. False
    // (and nothing held) when it cannot be read whole or is longer than MaxBytes.
    bool Load(unsigned int rid, const KaPaxStr::String_t& path, const KaPaxStr::String_t& filename);
    // Whether the body held is the one of request `rid` in `filename`, its file unchanged since it
    // was read. Drops what is held when not.
    bool IsFor(unsigned int rid, const KaPaxStr::String_t& filename);
    const char* Data() const noexcept { return body_.data(); }
    int Length() const noexcept { return static_cast<int>(body_.size()); }
    // Drops what is held and closes its file.
    void Reset() noexcept;

private:
    BodyFileReader file_;
    std::vector<char> body_;
    KaPaxStr::String_t filename_;
    unsigned int rid_ = 0;
};

}  // namespace KaNuvSnf
