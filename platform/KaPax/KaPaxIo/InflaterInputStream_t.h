// Handle on a decompressing input stream (see InflaterInputStreamImpl_t).
#pragma once
#include "KaPaxIo/FilterInputStream_t.h"
#include "KaPaxIo/InflaterInputStreamImpl_t.h"

namespace KaPaxIo {

class InflaterInputStream_t : public FilterInputStream_t {
public:
    InflaterInputStream_t() = default;
    explicit InflaterInputStream_t(const InputStream_t& in);
    ~InflaterInputStream_t() override = default;
};

}  // namespace KaPaxIo
