// The two shapes of trace site used throughout the library.
//
//   NUV_METHOD_TRACE(GetHttpProcTracer, "HttpClientImpl::Send()");
//       entry and exit of the enclosing scope, mask 25, on a method-entry object.
//   NUV_TRACE(GetNuvTracer, 17, "Comparing the hosts:" << host1 << "," << host2);
//       a trace point: copied to standard error when KANUV_TRACE is set, and
//       written to the object when it enables the mask. The text is built only for
//       an output that happens; a disabled point costs a load of the cached switch,
//       a load of the object's enabled word and a mask test. Exceptions are swallowed.
//   NUV_TRACE_NOSTDERR(GetHttpOutputTracer, 17, ...);
//       a trace point without the standard-error copy (raw bytes on a connection).
#pragma once
#include <atomic>
#include "KaNuvCore/NUVTrace.h"
#include "KaNuvCore/TraceText.h"
#include "KaNuvCore/Tracer.h"
#include "KaPaxTrc/BlockTrace_t.h"

#define NUV_TRACE_CAT2(a, b) a##b
#define NUV_TRACE_CAT(a, b) NUV_TRACE_CAT2(a, b)

#define NUV_METHOD_TRACE(getter, text)                                                                          \
    ::KaPaxTrc::BlockTrace_t NUV_TRACE_CAT(nuvMethodTrace_, __LINE__)(::KaNuvCore::Tracer::getter(), text, 25u, \
                                                                      __FILE__, __LINE__)

#define NUV_TRACE_TO_OBJECT_(getter, mask, parts)                                                      \
    {                                                                                                  \
        ::KaPaxTrc::TraceObj_t& nuvTraceObj_ = ::KaNuvCore::Tracer::getter();                          \
        const unsigned nuvTraceMask_ = (mask);                                                         \
        if ((nuvTraceObj_.enabled.load(std::memory_order_relaxed) & nuvTraceMask_) == nuvTraceMask_) { \
            ::KaNuvCore::TraceText nuvTraceText_;                                                      \
            nuvTraceText_ << parts;                                                                    \
            nuvTraceObj_.Trace(nuvTraceMask_, nuvTraceText_.GetMsg(), __FILE__, __LINE__);             \
        }                                                                                              \
    }

#define NUV_TRACE(getter, mask, parts)                                                                        \
    do {                                                                                                      \
        try {                                                                                                 \
            if (::KaNuvCore::NUVTrace::doNUVTrace()) {                                                        \
                ::KaNuvCore::TraceText nuvTraceText_;                                                         \
                nuvTraceText_ << parts;                                                                       \
                ::KaNuvCore::NUVTrace::doNUVTrace("KaNuvCore::Tracer::" #getter "()", nuvTraceText_.GetMsg(), \
                                                  __FILE__, __LINE__);                                        \
            }                                                                                                 \
            NUV_TRACE_TO_OBJECT_(getter, mask, parts)                                                         \
        } catch (...) {                                                                                       \
        }                                                                                                     \
    } while (0)

#define NUV_TRACE_NOSTDERR(getter, mask, parts)                      \
    do {                                                             \
        try NUV_TRACE_TO_OBJECT_(getter, mask, parts) catch (...) {} \
    } while (0)
