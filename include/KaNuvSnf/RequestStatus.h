// The targets of one buffered request with the delivery state of each, and the request's summary
// state, as they were when the view was made. A pointer from GetCurrent stays valid while a handle
// on the view exists.
#pragma once
#include <vector>
#include "KaNuvCore/Object.h"
#include "KaNuvSnf/SnfStatus.h"
#include "KaNuvSnf/TargetStatusInfo.h"
#include "KaPaxArray/CharArray_t.h"

namespace KaNuvSnf {

class RequestStatusImpl;

class RequestStatus : public KaNuvCore::Object {
public:
    // An empty handle; views are made by the store.
    RequestStatus() noexcept = default;
    // A view of `entries`, in their order (none: the view of an unknown request).
    explicit RequestStatus(const std::vector<TargetStatusInfo>& entries);
    ~RequestStatus() override;
    RequestStatusImpl* operator->() const;

    // The state of the first target whose text equals `target`; 8 (SNF_UNKNOWN) when none does.
    SnfStatus GetStatus(const KaPaxArray::CharArray_t& target) const;
    // The request's summary state: 0, 1, 7 or 9.
    SnfStatus GetStatus() const;
    int GetTargetCount() const;
    int GetStatusCount(const SnfStatus& status) const;
    // The entry under the cursor; past the end KaPaxMsg::Exception_t with message 149.
    const TargetStatusInfo* GetCurrent() const;
    bool Next() const;
    bool IsAtEnd() const;
    bool Reset() const;
};

}  // namespace KaNuvSnf
