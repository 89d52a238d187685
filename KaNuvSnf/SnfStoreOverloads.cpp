// The facade's operations in the forms that name the library's own classes (the output request, the
// delivery queues), handed on to the forms over the narrow interfaces those classes offer.
#include "KaNuvCore/Object.h"
#include "KaNuvSnf/DeliveryQueueHandler.h"
#include "KaNuvSnf/SnfOutputRequestImpl.h"
#include "KaNuvSnf/SnfStore.h"

namespace KaNuvSnf {

unsigned int SnfStore::AddRequest(SnfOutputRequestImpl* request, KaPaxStr::String_t& fullPath,
                                  KaPaxStr::String_t& relativePath, const SnfOutputRequest::Options& options) {
    if (request == nullptr)
        KaNuvCore::Object::ThrowNullHandle(KaNuvCore::ExceptionTracer::Snf, "SnfStore::AddRequest()", __FILE__,
                                           __LINE__);
    return AddRequest(static_cast<const ISnfRequestData&>(*request), fullPath, relativePath, options);
}

void SnfStore::FillQueues(DeliveryQueueHandler* handler) {
    FillQueues(handler == nullptr ? static_cast<IAddDeliveryOrder*>(nullptr) : handler->GetOrderSink());
}

}  // namespace KaNuvSnf
