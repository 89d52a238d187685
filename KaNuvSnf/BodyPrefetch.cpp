/*
 * Reads one request's body whole into memory ahead of its delivery; IsFor hands it out only on an
 * exact match with an unchanged file, and drops it otherwise.
 */
#include "KaNuvSnf/BodyPrefetch.h"

namespace KaNuvSnf {

bool BodyPrefetch::Load(unsigned int rid, const KaPaxStr::String_t& path, const KaPaxStr::String_t& filename) {
    Reset();
    try {
        // Request id 0 is what rid_ holds when nothing is held, so it cannot be loaded.
        if (rid == 0 || !file_.Open(path + filename, filename) || file_.Length() > MaxBytes) {
            Reset();
            return false;
        }
        body_.resize(static_cast<size_t>(file_.Length()));
        for (int got = 0; got < file_.Length();) {
            const int n = file_.Read(body_.data() + got, file_.Length() - got);
            // A read that ends early (0) or fails would leave a partial body, so it is dropped.
            if (n <= 0) {
                Reset();
                return false;
            }
            got += n;
        }
        filename_ = filename;
    } catch (...) {
        Reset();
        return false;
    }
    // Set last: until the body is whole, IsFor matches nothing.
    rid_ = rid;
    return true;
}

bool BodyPrefetch::IsFor(unsigned int rid, const KaPaxStr::String_t& filename) {
    if (rid_ != 0 && rid_ == rid && filename_ == filename && file_.Unchanged()) return true;
    Reset();
    return false;
}

void BodyPrefetch::Reset() noexcept {
    rid_ = 0;
    body_.clear();
    file_.Close();
}

}  // namespace KaNuvSnf
