// Catalog messages of the HTTP body streams, sequencers and encoders, and the
// trace-then-throw step they all share.
// Keep the entries ordered by number; numbers are unique within the library.
#pragma once
#include "KaNuvCore/ExceptionTracer.h"
#include "KaNuvCore/Messages.h"
#include "KaPaxMsg/Exception_t.h"

namespace KaNuvHttp {

class HttpMessageCatalog2 {
public:
    using Entry = KaNuvCore::Messages::Entry;

    static constexpr Entry AlreadyClosed{30, "%1 is already closed."};
    static constexpr Entry ChunkedEndInData{
        31, "The HTTP ChunkedInputStream encountered an unexpected end of data. The peer process has unexpectedly "
            "terminated the message."};
    static constexpr Entry ChunkedEndAfterData{32, "ChunkedInputStream: Unexpected end of data."};
    static constexpr Entry Base64InvalidCharacter{34, "Encode::DecodeBase64 detected invalid character %1."};
    static constexpr Entry Base64InvalidLength{35, "Encode::DecodeBase64 detected an invalid string length %1."};
    static constexpr Entry FixedSizeTooMuch{
        36, "FixedSizeOutputStream::Write() The caller has attempted to write more bytes than was originally "
            "specified for this object."};
    static constexpr Entry FixedSizeTooLittle{
        37, "FixedSizeOutputStream::Close() The caller has attempted to close the stream before writing the number "
            "of bytes that was originally specified for this object."};
    static constexpr Entry InputSubstreamClosed{104, "InputStreamSequencer: Substream is already closed."};
    static constexpr Entry OutputSubstreamClosed{113, "OutputStreamSequencer: Substream is already closed."};
    static constexpr Entry SequencerNotOpen{114, "Sequencer::Next(): Stream is not open."};

    // Traces the throw on the component's trace object, then throws Ex built from `message`.
    template <class Ex>
    [[noreturn]] static void Throw(KaNuvCore::ExceptionTracer::E component, const char* exceptionName,
                                   const KaPaxMsg::Message_t& message, const char* file, int line) {
        KaNuvCore::ExceptionTracer::TraceThrow(component, exceptionName, message, file, line);
        throw Ex(message);
    }
};

} // namespace KaNuvHttp
