// The common side of outgoing messages and replies: the implementation base, the options and
// the handle's forwarders.
#include "KaNuvMsg/OutputMsg.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/message/HeaderFieldRules.h"
#include "KaNuvMsg/MsgHandleSite.h"
#include "KaNuvMsg/OutputMsgImpl.h"

namespace KaNuvMsg {

OutputMsgImpl::OutputMsgImpl() { NUV_TRACE(GetMsgTracer, 1, "OutputMsgImpl constructor"); }

OutputMsgImpl::~OutputMsgImpl() { NUV_TRACE(GetMsgTracer, 1, "OutputMsgImpl destructor"); }

// Hands the property to the header-field rules with the caller's name as the place, reading a null
// name as the empty one, so outgoing messages and replies check their properties alike before
// setting them.
void OutputMsgImpl::CheckProperty(const char* where, const char* name, const KaPaxStr::String_t& value) {
    KaNuvHttp::HeaderFieldRules::CheckField(where, name ? name : "", value.c_str());
}

// Each Options owns its own OptionsImpl on the heap: copying makes a separate copy and destruction
// deletes it, so two Options never share settings.
OutputMsg::Options::Options() : impl_(new OptionsImpl) {}

OutputMsg::Options::Options(const Options& other) : impl_(new OptionsImpl(*other.impl_)) {}

// Copies the settings into the existing OptionsImpl rather than swapping pointers; the self check
// skips the copy when an object is assigned to itself.
OutputMsg::Options& OutputMsg::Options::operator=(const Options& other) {
    if (this != &other) *impl_ = *other.impl_;
    return *this;
}

OutputMsg::Options::~Options() { delete impl_; }

// Each setter returns the same Options, so settings chain, as in
// Options().KeepAlive(false).MemoryBased(true).
OutputMsg::Options& OutputMsg::Options::SetTargetID(const KaPaxStr::String_t& targetId) {
    impl_->SetTargetID(targetId);
    return *this;
}

OutputMsg::Options& OutputMsg::Options::MemoryBased(bool on) {
    impl_->MemoryBased(on);
    return *this;
}

OutputMsg::Options& OutputMsg::Options::KeepAlive(bool on) {
    impl_->KeepAlive(on);
    return *this;
}

OutputMsg::Options& OutputMsg::Options::SetNameResolutionInfo(const KaPaxArray::CharArray_t& ipAddress,
                                                              const KaPaxArray::CharArray_t& hostName) {
    impl_->SetNameResolutionInfo(ipAddress, hostName);
    return *this;
}

// Stores the implementation as the stream's own; the accessors below cast it back to
// OutputMsgImpl.
OutputMsg::OutputMsg(OutputMsgImpl* impl) : OutputStream_t(impl) {}

OutputMsg::~OutputMsg() = default;

OutputMsgImpl* OutputMsg::operator->() const { return static_cast<OutputMsgImpl*>(GetImpl()); }

KaPaxNet::URI_t OutputMsg::GetURI() const { return NUV_MSG_IMPL(OutputMsgImpl, GetImpl(), "OutputMsg")->GetURI(); }

KaPaxStr::String_t OutputMsg::GetMessageID() const {
    return NUV_MSG_IMPL(OutputMsgImpl, GetImpl(), "OutputMsg")->GetMessageID();
}

KaPaxStr::String_t OutputMsg::GetProperty(const char* name) const {
    return NUV_MSG_IMPL(OutputMsgImpl, GetImpl(), "OutputMsg")->GetProperty(name);
}

void OutputMsg::SetProperty(const char* name, const KaPaxStr::String_t& value) const {
    NUV_MSG_IMPL(OutputMsgImpl, GetImpl(), "OutputMsg")->SetProperty(name, value);
}

}  // namespace KaNuvMsg
