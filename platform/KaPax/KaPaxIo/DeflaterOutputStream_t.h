// Handle on a compressing output stream (see DeflaterOutputStreamImpl_t).
#pragma once
#include "KaPaxIo/DeflaterOutputStreamImpl_t.h"
#include "KaPaxIo/FilterOutputStream_t.h"

namespace KaPaxIo {

// Handle whose implementation is a DeflaterOutputStreamImpl_t when built from a stream.
class DeflaterOutputStream_t : public FilterOutputStream_t {
public:
    using Format_t = DeflaterOutputStreamImpl_t::Format_t;

    // An empty handle with no implementation.
    DeflaterOutputStream_t() = default;
    // Level -1 is zlib's default, and the format defaults to gzip.
    explicit DeflaterOutputStream_t(const OutputStream_t& out, int level = -1,
                                    Format_t format = DeflaterOutputStreamImpl_t::Gzip);
    ~DeflaterOutputStream_t() override = default;
};

}  // namespace KaPaxIo
