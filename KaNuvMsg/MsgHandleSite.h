// The empty-handle failure of the messaging handles: IllegalStateError_t whose message is the
// handle's plain class name ("Messenger", "OutgoingMsg", ...), traced on the messenger's object.
//
//   IncomingReplyImpl* impl = NUV_MSG_IMPL(IncomingReplyImpl, GetImpl(), "IncomingReply");
#pragma once

namespace KaNuvMsg {

[[noreturn]] void ThrowEmptyHandle(const char* className, const char* file, int line);

template <class T, class P>
T* CheckedMsgImpl(P* impl, const char* className, const char* file, int line) {
    if (!impl) ThrowEmptyHandle(className, file, line);
    return static_cast<T*>(impl);
}

}  // namespace KaNuvMsg

#define NUV_MSG_IMPL(ImplClass, impl, className) \
    ::KaNuvMsg::CheckedMsgImpl<ImplClass>((impl), className, __FILE__, __LINE__)
