#include "KaNuvHttp/common/ServerLog.h"
#include "KaNuvCore/TraceSite.h"
#include "KaPaxLog/Log_t.h"
#include "KaPaxMsg/Exception_t.h"

namespace KaNuvHttp {

void ServerLog::Log(const KaPaxMsg::MessageList_t& messages) noexcept {
    try {
        KaPaxLog::Log(messages);
    } catch (const KaPaxMsg::Exception_t& failure) {
        NUV_TRACE(GetNuvTracer, 1, "Call to KaPaxLog::Log() threw exception: " << failure);
    } catch (...) {
        NUV_TRACE(GetNuvTracer, 1, "Call to KaPaxLog::Log() threw an unknown exception.");
    }
}

void ServerLog::Write(const KaPaxMsg::MessageList_t& messages) noexcept {
    try {
        KaPaxLog::GetApplicationLog().Write(messages, ServerLogOption);
    } catch (const KaPaxMsg::Exception_t& failure) {
        NUV_TRACE(GetNuvTracer, 1, "Call to KaPaxLog::Log_t::Write() threw exception: " << failure);
    } catch (...) {
        NUV_TRACE(GetNuvTracer, 1, "Call to KaPaxLog::Log_t::Write() threw an unknown exception.");
    }
}

}  // namespace KaNuvHttp
