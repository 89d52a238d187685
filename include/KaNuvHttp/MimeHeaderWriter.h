// Handle on a MimeHeaderWriterImpl: the writer of one message's header block.
// Copies share the writer; the last one to go ends the block if nobody closed it.
#pragma once
#include "KaNuvCore/Object.h"
#include "KaNuvHttp/MimeHeaderWriterImpl.h"
#include "KaPaxIo/OutputStream_t.h"

namespace KaNuvHttp {

class MimeHeaderWriter : public KaNuvCore::Object {
public:
    MimeHeaderWriter() = default;
    explicit MimeHeaderWriter(const KaPaxIo::OutputStream_t& stream);
    explicit MimeHeaderWriter(MimeHeaderWriterImpl* implementation) : Object(implementation) {}
    MimeHeaderWriter(const MimeHeaderWriter&) = default;
    MimeHeaderWriter& operator=(const MimeHeaderWriter&) = default;
    ~MimeHeaderWriter() override;

    // Unchecked: null for an empty handle.
    MimeHeaderWriterImpl* operator->() const noexcept { return static_cast<MimeHeaderWriterImpl*>(impl); }
};

}  // namespace KaNuvHttp
