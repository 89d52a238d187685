// The targets of one request with their delivery states (see RequestStatus): a list with a cursor,
// filled by the store and read by one thread at a time.
#pragma once
#include "KaNuvSnf/CursorList.h"
#include "KaNuvSnf/SnfStatus.h"
#include "KaNuvSnf/TargetStatusInfo.h"
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxRef/RefCounted_t.h"

namespace KaNuvSnf {

inline constexpr char RequestStatusImplGetCurrentName[] = "RequestStatusImpl::GetCurrent(void)";

class RequestStatusImpl : public KaPaxRef::RefCounted_t {
public:
    RequestStatusImpl() noexcept = default;
    ~RequestStatusImpl() override;
    void DestroyThis() override { delete this; }

    // Appends a target with its state; on an empty view the cursor rests on it.
    void Append(const KaPaxArray::CharArray_t& target, const SnfStatus& status) {
        entries_.Add(TargetStatusInfo{target, status});
    }

    // The state of the first target whose text equals `target`; SNF_UNKNOWN when none does.
    SnfStatus GetStatus(const KaPaxArray::CharArray_t& target) const;
    // The summary: 9 at the first target in a state other than 0 and 1; else 1 when every
    // target (or none) is pending, 7 when some are, 0 when none is.
    SnfStatus GetStatus() const;
    int GetTargetCount() const noexcept { return entries_.GetCount(); }
    int GetStatusCount(const SnfStatus& status) const;
    // The entry under the cursor; past the end KaPaxMsg::Exception_t with message 149.
    const TargetStatusInfo* GetCurrent() const { return &entries_.GetCurrent(); }
    bool Next() noexcept { return entries_.Next(); }
    bool IsAtEnd() const noexcept { return entries_.IsAtEnd(); }
    bool Reset() noexcept {
        entries_.Reset();
        return true;
    }

private:
    CursorList<TargetStatusInfo, RequestStatusImplGetCurrentName> entries_;
};

}  // namespace KaNuvSnf
