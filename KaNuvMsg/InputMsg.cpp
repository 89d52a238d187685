// The common side of incoming messages and replies: the implementation base and the handle's
// forwarders.
#include "KaNuvMsg/InputMsg.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvMsg/InputMsgImpl.h"
#include "KaNuvMsg/MsgHandleSite.h"

namespace KaNuvMsg {

InputMsgImpl::InputMsgImpl() { NUV_TRACE(GetMsgTracer, 1, "InputMsgImpl constructor"); }

InputMsgImpl::~InputMsgImpl() { NUV_TRACE(GetMsgTracer, 1, "InputMsgImpl destructor"); }

// The implementation becomes the stream's own, so reads and Available on the handle go to the
// message's or reply's methods.
InputMsg::InputMsg(InputMsgImpl* impl) : InputStream_t(impl) {}

InputMsg::~InputMsg() = default;

// Every forwarder below passes its implementation and class name through NUV_MSG_IMPL before
// calling it.
InputMsgImpl* InputMsg::Checked(const char* className) const {
    return NUV_MSG_IMPL(InputMsgImpl, GetImpl(), className);
}

KaPaxNet::URI_t InputMsg::GetURI() const { return Checked("InputMsg")->GetURI(); }

KaPaxStr::String_t InputMsg::GetMessageID() const { return Checked("InputMsg")->GetMessageID(); }

KaPaxStr::String_t InputMsg::GetOriginatorID() const { return Checked("InputMsg")->GetOriginatorID(); }

bool InputMsg::Authenticated() const { return Checked("InputMsg")->Authenticated(); }

KaPaxStr::String_t InputMsg::GetProperty(const char* name) const { return Checked("InputMsg")->GetProperty(name); }

KaPaxStr::String_t InputMsg::GetMessageRoute() const { return Checked("InputMsg")->GetMessageRoute(); }

}  // namespace KaNuvMsg
