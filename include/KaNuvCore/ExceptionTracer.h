// Trace written before every exception the library throws, on the trace
// object of the throwing component.
#pragma once
#include "KaPaxMsg/Message_t.h"

namespace KaNuvCore {

class ExceptionTracer {
public:
    // Component codes; any other value traces on "nuv.exception".
    enum E : int {
        Address = 1,
        Cb = 2,
        Rcp = 3,
        Rc = 4,
        Http = 5,
        HttpClient = 6,
        HttpDisp = 7,
        HttpServer = 8,
        Fx = 9,
        FxClient = 10,
        FxServer = 11,
        Msg = 12,
        Rpc = 13,
        RpcClient = 14,
        RpcServer = 15,
        Snf = 16,
        SnfBuf = 17,
        SnfDelMod = 18,
        SOAP = 19,
    };

    // Writes "Throwing exception '<name>': <message>" with mask 2 when the
    // component's object enables it. Never writes to standard error and never throws.
    static void TraceThrow(E component, const char* exceptionName, const KaPaxMsg::Message_t& message, const char* file,
                           int line);
};

}  // namespace KaNuvCore
