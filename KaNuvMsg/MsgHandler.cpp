/*
 * The default MsgHandler construction, destruction, Attach and Detach each only write a level-9
 * trace and keep no count or state.
 */
#include "KaNuvMsg/MsgHandler.h"
#include "KaNuvCore/TraceSite.h"

namespace KaNuvMsg {

MsgHandler::MsgHandler() { NUV_TRACE(GetMsgTracer, 9, "MsgHandler constructor"); }

MsgHandler::~MsgHandler() { NUV_TRACE(GetMsgTracer, 9, "MsgHandler destructor"); }

void MsgHandler::Attach() { NUV_TRACE(GetMsgTracer, 9, "MsgHandler::Attach()"); }

void MsgHandler::Detach() { NUV_TRACE(GetMsgTracer, 9, "MsgHandler::Detach()"); }

}  // namespace KaNuvMsg
