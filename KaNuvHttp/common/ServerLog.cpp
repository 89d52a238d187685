/*
 * Passes server messages to the application log in a way that no failure of the logging library
 * can leave these noexcept calls. Each call catches the library's Exception_t and any other
 * exception and traces it at level 1 on the tracer from GetNuvTracer. WriteAndPrint builds on
 * Write: it adds a trace of the message and a console-formatted copy on standard error.
 */
#include "KaNuvHttp/common/ServerLog.h"
#include <cstdio>
#include "KaNuvCore/I18NTools.h"
#include "KaNuvCore/TraceSite.h"
#include "KaPaxLog/Log_t.h"
#include "KaPaxMsg/Exception_t.h"

namespace KaNuvHttp {

void ServerLog::Log(const KaPaxMsg::MessageList_t& messages) noexcept {
    try {
        // Used for connection, request and response messages; Write below goes through the
        // application log with the server's own option instead.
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

void ServerLog::WriteAndPrint(const KaPaxMsg::Message_t& message) noexcept {
    // Write swallows its own failures, so the trace and the standard error copy still follow a
    // failed log write.
    Write(KaPaxMsg::MessageList_t(message));
    NUV_TRACE(GetNuvTracer, 1, message);
    try {
        // The message is formatted for the console and then as error output; an exception from
        // formatting or printing is dropped, because the log and the trace have already been
        // tried.
        const KaPaxStr::MBS_t out(KaNuvCore::I18NTools::FormatStdOutput(message.Format(KaPaxMsg::FormatConsole),
                                                                        KaNuvCore::I18NTools::Error));
        std::fprintf(stderr, "%s", out.c_str());
        std::fflush(stderr);
    } catch (...) {
        // Standard error is the last of the outputs; the others carry the message.
    }
}

}  // namespace KaNuvHttp
