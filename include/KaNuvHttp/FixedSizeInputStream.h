// Reads a message body of announced length: exactly that many bytes of the
// wrapped stream, then the end of the body.
//
// Close drains the unread rest of the body and then closes the wrapped stream
// too, as every filter does. Over a connection's own stream that ends the
// connection; to keep a connection for the next message, put the body stream
// over a sub-stream of the connection's InputStreamSequencer, whose Close only
// passes the turn on and leaves the connection positioned after the body.
#pragma once
#include "KaPaxIo/FilterInputStream_t.h"

namespace KaNuvHttp {

class FixedSizeInputStream : public KaPaxIo::FilterInputStream_t {
public:
    FixedSizeInputStream() = default;
    FixedSizeInputStream(const KaPaxIo::InputStream_t& stream, int length);
    ~FixedSizeInputStream() override;
};

}  // namespace KaNuvHttp
