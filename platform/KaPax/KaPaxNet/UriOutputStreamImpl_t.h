// Base of the output stream implementations that URI providers create: a
// stream that knows the URI it was opened for.
#pragma once
#include "KaPaxIo/OutputStreamImpl_t.h"
#include "KaPaxNet/URI_t.h"

namespace KaPaxNet {

class UriOutputStreamImpl_t : public KaPaxIo::OutputStreamImpl_t {
public:
    explicit UriOutputStreamImpl_t(const URI_t& uri) : uri_(uri) {}
    ~UriOutputStreamImpl_t() override = default;

    const URI_t& GetURI() const noexcept { return uri_; }

private:
    URI_t uri_;
};

}  // namespace KaPaxNet
