// Catalog messages of the HTTP value types, header sets, header reader and
// writer, authentication header parser and credential stores, and the
// trace-then-throw step they share.
// Keep the entries ordered by number; numbers are unique within the library.
#pragma once
#include "KaNuvCore/ExceptionTracer.h"
#include "KaNuvCore/Messages.h"

namespace KaNuvHttp {

class HttpMessageCatalog1 {
public:
    using Entry = KaNuvCore::Messages::Entry;

    static constexpr Entry AlreadyClosed{30, "%1 is already closed."};
    static constexpr Entry HeaderTooLong{
        112, "The number of characters in the headers are limited to %1 characters for security reasons. This "
             "request exceeds the maximum number and will be rejected."};
    // Refusals of header fields that would split or forge a message head.
    static constexpr Entry HeaderNameRefused{
        910, "%1: an HTTP header field name must be a non-empty token; the header field was refused."};
    static constexpr Entry HeaderValueRefused{
        911, "%1: the value of the HTTP header field '%2' contains a carriage return or line feed; the header "
             "field was refused."};

    // Traces the throw on the component's trace object, then throws Ex built from `message`.
    template <class Ex>
    [[noreturn]] static void Throw(KaNuvCore::ExceptionTracer::E component, const char* exceptionName,
                                   const KaPaxMsg::Message_t& message, const char* file, int line) {
        KaNuvCore::ExceptionTracer::TraceThrow(component, exceptionName, message, file, line);
        throw Ex(message);
    }
};

} // namespace KaNuvHttp
