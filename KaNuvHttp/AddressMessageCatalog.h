// Catalog messages of host and IP address patterns, address tables and the
// subnet configuration mapping, and the trace-then-throw step they share.
// Keep the entries ordered by number; numbers are unique within the library.
#pragma once
#include "KaNuvCore/ExceptionTracer.h"
#include "KaNuvCore/Messages.h"

namespace KaNuvHttp {

// Messages for address and host configuration errors. Callers fill the %1 and %2 placeholders, and
// each number must stay unique across the library.
class AddressMessageCatalog {
public:
    using Entry = KaNuvCore::Messages::Entry;

    // Number 105 is for host names where '*' appears anywhere but as the first label.
    static constexpr Entry HostWildcard{
        105, "The specified value '%1' is not valid for this configuration parameter. The '*' wildcard character is "
             "only allowed as the first character for domain names. For example *.sales.corp.lan and *.corp.lan are "
             "allowed, but alpha.*.corp.lan, *.sales.corp.*, and *.*.corp.lan are not. This value will be ignored. "
             "Please correct the invalid value in the configuration database."};
    // Numbers 106 and 108 cover IPv4 and IPv6 addresses with a value or range after a '*'.
    static constexpr Entry IP4AfterWildcard{
        106, "The specified value '%1' is not valid for this configuration parameter. IP values or ranges are not "
             "allowed once a '*' wildcard character has been specified in an IP address. For example 15.10.*.* is "
             "allowed, but 15.*.110.* and 15.*.0-248.* are not. This value will be ignored. Please correct the "
             "invalid value in the configuration database."};
    // Numbers 107 and 109 cover more than one range, or a range after a '*'.
    static constexpr Entry IP4Range{
        107, "The specified value '%1' is not valid for this configuration parameter. Only one range is allowed per "
             "IP address and this range must come before any '*' wildcard characters in the specified IP address. "
             "For example 15.10.0-248.* is allowed, but 15.*.0-248.* and 15.0-10.0-248.* are not. This value will be "
             "ignored. Please correct the invalid value in the configuration database."};
    static constexpr Entry IP6AfterWildcard{
        108, "The specified value '%1' is not valid for this configuration parameter. IP values or ranges are not "
             "allowed once a '*' wildcard character has been specified in an IP address. For example "
             "15:10:30:56:20:35:*:* is allowed, but 15:*:30:56:20:35:*:* and 15:*:0-56:30:20:35:*:* are not. This "
             "value will be ignored. Please correct the invalid value in the configuration database."};
    static constexpr Entry IP6Range{
        109, "The specified value '%1' is not valid for this configuration parameter. Only one range is allowed per "
             "IP address and this range must come before any '*' wildcard characters in the specified IP address. "
             "For example 15:10:30:35:55:22:0-56:* is allowed, but 15:10:30:35:55:*:0-56:* and "
             "15:10:30:35:55:0-22:0-56:* are not. This value will be ignored. Please correct the invalid value in "
             "the configuration database."};
    // Number 110 is for the [cb.ports] namespace; its single placeholder carries the details.
    static constexpr Entry InvalidHostEntry{
        110, "An invalid host entry has been detected in the [cb.ports] namespace. Check the following details for "
             "further information on how to correct the problem. %1"};
    // Number 421 takes two placeholders: the parameter name first, then the details.
    static constexpr Entry InvalidServerEntry{
        421, "An invalid server entry has been detected in the parameter  %1. Check the following details for "
             "further information on how to correct the problem: %2"};

    // Traces the throw on the component's trace object, then throws Ex built from `message`.
    template <class Ex>
    [[noreturn]] static void Throw(KaNuvCore::ExceptionTracer::E component, const char* exceptionName,
                                   const KaPaxMsg::Message_t& message, const char* file, int line) {
        // The trace is written before the throw, so the event is recorded even when a caller
        // catches the exception silently.
        KaNuvCore::ExceptionTracer::TraceThrow(component, exceptionName, message, file, line);
        // Ex must be constructible from a Message_t; the function never returns.
        throw Ex(message);
    }
};

} // namespace KaNuvHttp
