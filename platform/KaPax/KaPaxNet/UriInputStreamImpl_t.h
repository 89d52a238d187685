// Base of the input stream implementations that URI providers create: a
// stream that knows the URI it was opened for.
#pragma once
#include "KaPaxIo/InputStreamImpl_t.h"
#include "KaPaxNet/URI_t.h"

namespace KaPaxNet {

class UriInputStreamImpl_t : public KaPaxIo::InputStreamImpl_t {
public:
    explicit UriInputStreamImpl_t(const URI_t& uri) : uri_(uri) {}
    ~UriInputStreamImpl_t() override = default;

    const URI_t& GetURI() const noexcept { return uri_; }

private:
    URI_t uri_;
};

}  // namespace KaPaxNet
