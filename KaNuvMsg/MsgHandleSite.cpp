// The empty-handle failure of the messaging handles.
#include "KaNuvMsg/MsgHandleSite.h"
#include "KaNuvCore/ExceptionTracer.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxMsg/Message_t.h"

namespace KaNuvMsg {

// Builds a Warning-severity message that holds only the class name, records the throw with
// ExceptionTracer under Msg, then throws IllegalStateError_t carrying that message.
void ThrowEmptyHandle(const char* className, const char* file, int line) {
    const KaPaxMsg::Message_t message(className, KaPaxMsg::Severity_t::Warning);
    KaNuvCore::ExceptionTracer::TraceThrow(KaNuvCore::ExceptionTracer::Msg, "IllegalStateError_t", message, file, line);
    throw KaPaxMsg::IllegalStateError_t(message);
}

}  // namespace KaNuvMsg
