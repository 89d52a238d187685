// Warnings and errors of the server side for the operator: written to the application
// log; a failing log write is traced on "nuv" and never reaches the caller.
#pragma once
#include "KaPaxMsg/MessageList_t.h"

namespace KaNuvHttp {

class ServerLog {
public:
    // The log option of the server's own writes (the server, the admission checks).
    static constexpr int ServerLogOption = 128;

    ServerLog() = delete;
    // Through KaPaxLog::Log (connections, requests, responses).
    static void Log(const KaPaxMsg::MessageList_t& messages) noexcept;
    // Through the application log's Write with ServerLogOption (the server itself).
    static void Write(const KaPaxMsg::MessageList_t& messages) noexcept;
    // An error the operator must see even without the log: Write, the trace, and standard error
    // (formatted for the console as an error).
    static void WriteAndPrint(const KaPaxMsg::Message_t& message) noexcept;
};

}  // namespace KaNuvHttp
