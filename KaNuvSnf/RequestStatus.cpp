/*
 * Holds one status per target and answers questions about them. RequestStatusImpl can look up one
 * target, fold all entries into an overall status, or count entries that have a given status.
 * RequestStatus is a handle that fills the implementation once at construction and forwards each
 * query, including cursor movement, to it.
 */
#include "KaNuvSnf/RequestStatus.h"
#include "KaNuvCore/HandleSite.h"
#include "KaNuvSnf/RequestStatusImpl.h"
#include "KaPaxStr/String_t.h"

namespace KaNuvSnf {

RequestStatusImpl::~RequestStatusImpl() = default;

// Compares targets as String_t and keeps the first match. A target that is not listed yields a
// default-constructed SnfStatus.
SnfStatus RequestStatusImpl::GetStatus(const KaPaxArray::CharArray_t& target) const {
    const KaPaxStr::String_t wanted(target);
    SnfStatus found;
    bool seen = false;
    entries_.ForEach([&](const TargetStatusInfo& e) {
        if (!seen && KaPaxStr::String_t(e.target) == wanted) {
            found = e.status;
            seen = true;
        }
    });
    return found;
}

// Any status other than delivered or pending makes the whole request failed. For example, 1
// pending and 2 delivered give PARTLY_DELIVERED.
SnfStatus RequestStatusImpl::GetStatus() const {
    int pending = 0;
    bool failed = false;
    entries_.ForEach([&](const TargetStatusInfo& e) {
        const SnfStatus::Type s = e.status;
        failed = failed || (s != SnfStatus::SNF_DELIVERED && s != SnfStatus::SNF_PENDING);
        if (s == SnfStatus::SNF_PENDING) ++pending;
    });
    if (failed) return SnfStatus::SNF_FAILED;
    // An empty list also lands here, since 0 pending equals 0 entries, and reports PENDING.
    if (pending == entries_.GetCount()) return SnfStatus::SNF_PENDING;
    return pending > 0 ? SnfStatus::SNF_PARTLY_DELIVERED : SnfStatus::SNF_DELIVERED;
}

int RequestStatusImpl::GetStatusCount(const SnfStatus& status) const {
    int n = 0;
    entries_.ForEach([&](const TargetStatusInfo& e) {
        // Both sides are compared as SnfStatus::Type values.
        if (static_cast<SnfStatus::Type>(e.status) == static_cast<SnfStatus::Type>(status)) ++n;
    });
    return n;
}

// Entries are appended in vector order, so a duplicate target's first entry is the one
// GetStatus(target) finds. Reset is called once the list is complete.
RequestStatus::RequestStatus(const std::vector<TargetStatusInfo>& entries) {
    NUV_CREATE_IMPL(RequestStatusImpl, Snf, "RequestStatus::RequestStatus");
    RequestStatusImpl* view = static_cast<RequestStatusImpl*>(impl);
    for (const TargetStatusInfo& e : entries) view->Append(e.target, e.status);
    view->Reset();
}

RequestStatus::~RequestStatus() = default;

RequestStatusImpl* RequestStatus::operator->() const {
    return NUV_IMPL(RequestStatusImpl, Snf, "RequestStatus::operator->()");
}

SnfStatus RequestStatus::GetStatus(const KaPaxArray::CharArray_t& target) const {
    return NUV_IMPL(RequestStatusImpl, Snf, "RequestStatus::GetStatus()")->GetStatus(target);
}
SnfStatus RequestStatus::GetStatus() const {
    return NUV_IMPL(RequestStatusImpl, Snf, "RequestStatus::GetStatus()")->GetStatus();
}
int RequestStatus::GetTargetCount() const {
    return NUV_IMPL(RequestStatusImpl, Snf, "RequestStatus::GetTargetCount()")->GetTargetCount();
}
int RequestStatus::GetStatusCount(const SnfStatus& status) const {
    return NUV_IMPL(RequestStatusImpl, Snf, "RequestStatus::GetStatusCount()")->GetStatusCount(status);
}
const TargetStatusInfo* RequestStatus::GetCurrent() const {
    return NUV_IMPL(RequestStatusImpl, Snf, "RequestStatus::GetCurrent()")->GetCurrent();
}
bool RequestStatus::Next() const { return NUV_IMPL(RequestStatusImpl, Snf, "RequestStatus::Next()")->Next(); }
bool RequestStatus::IsAtEnd() const { return NUV_IMPL(RequestStatusImpl, Snf, "RequestStatus::IsAtEnd()")->IsAtEnd(); }
bool RequestStatus::Reset() const { return NUV_IMPL(RequestStatusImpl, Snf, "RequestStatus::Reset()")->Reset(); }

}  // namespace KaNuvSnf
