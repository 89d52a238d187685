// Handle on a MimeHeaderReaderImpl: the reader of one message's header block.
// Copies share the reader.
#pragma once
#include "KaNuvCore/Object.h"
#include "KaNuvHttp/MimeHeaderReaderImpl.h"
#include "KaPaxIo/InputStream_t.h"

namespace KaNuvHttp {

class MimeHeaderReader : public KaNuvCore::Object {
public:
    MimeHeaderReader() = default;
    // `limit` true: the server's bound (MimeHeaderReaderImpl::MaxHeaderBlockBytes);
    // false: the client's (MaxClientHeaderBlockBytes).
    // A `maxBytes` above 0 sets another bound.
    MimeHeaderReader(const KaPaxIo::InputStream_t& stream, bool limit, int maxBytes = 0);
    explicit MimeHeaderReader(MimeHeaderReaderImpl* implementation) : Object(implementation) {}
    MimeHeaderReader(const MimeHeaderReader&) = default;
    MimeHeaderReader& operator=(const MimeHeaderReader&) = default;
    ~MimeHeaderReader() override;

    // Unchecked: null for an empty handle.
    MimeHeaderReaderImpl* operator->() const noexcept { return static_cast<MimeHeaderReaderImpl*>(impl); }
};

}  // namespace KaNuvHttp
