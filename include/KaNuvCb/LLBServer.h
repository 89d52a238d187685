// The broker port in the older client's terms. The class has no usable instances:
// its constructor always throws; only its static members are of use.
#pragma once
#include "KaNuvCore/Object.h"
#include "KaPaxArray/CharArray_t.h"

namespace KaNuvHttp {

class LLBServer : public KaNuvCore::Object {
public:
    // Throws KaPaxMsg::IllegalStateError_t (message 111).
    explicit LLBServer(const char* configurationNamespace = "nuv.cb");
    ~LLBServer() override;

    static const char* LLBPort();
    static const KaPaxArray::CharArray_t LLBPort(const char* host);
    static int LLBPortNumber();
    static int LLBPortNumber(const char* host);
};

}  // namespace KaNuvHttp
