// Writes the field lines of an HTTP header block, one whole line per write,
// and ends the block with the empty line when it is closed.
#pragma once
#include <string>
#include "KaPaxIo/OutputStream_t.h"
#include "KaPaxRef/RefCounted_t.h"

namespace KaNuvHttp {

class MimeHeaderWriterImpl : public KaPaxRef::RefCounted_t {
public:
    explicit MimeHeaderWriterImpl(const KaPaxIo::OutputStream_t& stream);
    // Closes (ending the block unless it was abandoned); failures are swallowed.
    ~MimeHeaderWriterImpl() override;
    void DestroyThis() override { delete this; }

    // Writes "name: value\r\n". A name that is not a token, or a value holding CR
    // or LF, is refused with KaPaxMsg::IllegalArgumentError_t and abandons the
    // block. After Close or Abandon: KaPaxIo::IOException_t (message 30).
    void WriteField(const char* name, const char* value);
    // Ends the block with the empty line (once) and lets go of the stream, which
    // stays open; the caller flushes it. An abandoned block is not ended.
    void Close();
    // Marks the block as cut short: no further field is written and Close does not
    // write the empty line, so an incomplete head can never pass for a complete one.
    void Abandon() noexcept { abandoned_ = true; }
    bool IsAbandoned() const noexcept { return abandoned_; }

private:
    void Flush();

    KaPaxIo::OutputStream_t stream_;
    std::string line_;
    bool open_ = true;
    bool abandoned_ = false;
};

}  // namespace KaNuvHttp
