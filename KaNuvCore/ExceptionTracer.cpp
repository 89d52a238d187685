/*
 * Writes one level-2 trace line for an exception that is about to be thrown. The line goes to the
 * trace object of the component throwing it. Messages::Throw calls this just before each throw it
 * makes through NUV_THROW.
 */
#include "KaNuvCore/ExceptionTracer.h"
#include "KaNuvCore/TraceText.h"
#include "KaNuvCore/Tracer.h"

namespace KaNuvCore {

namespace {

// Address shares the HTTP client's trace object. A value matched by no case, for example an
// integer cast out of range, falls through to the exception tracer after the switch.
KaPaxTrc::TraceObj_t& ObjectOf(ExceptionTracer::E component) {
    switch (component) {
        case ExceptionTracer::Address:
        case ExceptionTracer::HttpClient: return Tracer::GetHttpClientTracer();
        case ExceptionTracer::Cb: return Tracer::GetCbTracer();
        case ExceptionTracer::Rcp: return Tracer::GetRcpTracer();
        case ExceptionTracer::Rc: return Tracer::GetRcTracer();
        case ExceptionTracer::Http: return Tracer::GetHttpTracer();
        case ExceptionTracer::HttpDisp: return Tracer::GetHttpDispTracer();
        case ExceptionTracer::HttpServer: return Tracer::GetHttpServerTracer();
        case ExceptionTracer::Fx: return Tracer::GetFxTracer();
        case ExceptionTracer::FxClient: return Tracer::GetFxClientTracer();
        case ExceptionTracer::FxServer: return Tracer::GetFxServerTracer();
        case ExceptionTracer::Msg: return Tracer::GetMsgTracer();
        case ExceptionTracer::Rpc: return Tracer::GetRpcTracer();
        case ExceptionTracer::RpcClient: return Tracer::GetRpcClientTracer();
        case ExceptionTracer::RpcServer: return Tracer::GetRpcServerTracer();
        case ExceptionTracer::Snf: return Tracer::GetSnfTracer();
        case ExceptionTracer::SnfBuf: return Tracer::GetSnfBufTracer();
        case ExceptionTracer::SnfDelMod: return Tracer::GetSnfDelModTracer();
        case ExceptionTracer::SOAP: return Tracer::GetSOAPTracer();
    }
    return Tracer::GetExTracer();
}

}  // namespace

void ExceptionTracer::TraceThrow(E component, const char* exceptionName, const KaPaxMsg::Message_t& message,
                                 const char* file, int line) {
    // Guarded although callers throw right after: the exception they are about to
    // throw must not be replaced by one of tracing.
    try {
        KaPaxTrc::TraceObj_t& obj = ObjectOf(component);
        // Returns before any formatting when level 2 is off, so disabled tracing costs only this
        // check.
        if (!obj.IsEnabled(2)) return;
        TraceText text;
        // Gives, for example, "Throwing exception 'KaPaxIo::IOException_t': <text>", where the
        // class name is spelled as written at the NUV_THROW call.
        text << "Throwing exception '" << exceptionName << "': " << message;
        // The line number is cast because Trace takes an unsigned long. Callers pass __LINE__,
        // which is always positive.
        obj.Trace(2, text.GetMsg(), file, static_cast<unsigned long>(line));
    } catch (...) {
    }
}

}  // namespace KaNuvCore
