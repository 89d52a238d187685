// The values one reverse-channel operation of the client engine works with: the connection
// key ("1" for an administration channel, the proxy's key for a data channel), the server key
// (host ":" port under which a node announced itself) and the expected core ID of the peer.
// A plain value: copies are independent.
#pragma once
#include <utility>
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxStr/String_t.h"

namespace KaNuvHttp {

class RcOptions {
public:
    RcOptions() = default;
    RcOptions(KaPaxArray::CharArray_t connKey, KaPaxArray::CharArray_t serverKey, KaPaxStr::String_t coreId)
        : connKey_(std::move(connKey)), serverKey_(std::move(serverKey)), coreId_(std::move(coreId)) {}

    KaPaxArray::CharArray_t GetConnKey() const { return connKey_; }
    KaPaxArray::CharArray_t GetServerKey() const { return serverKey_; }
    KaPaxStr::String_t GetCoreId() const { return coreId_; }
    void SetConnKey(KaPaxArray::CharArray_t key) { connKey_ = std::move(key); }

private:
    KaPaxArray::CharArray_t connKey_;
    KaPaxArray::CharArray_t serverKey_;
    KaPaxStr::String_t coreId_;
};

}  // namespace KaNuvHttp
