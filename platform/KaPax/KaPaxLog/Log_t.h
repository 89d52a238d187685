// The application log: warnings and errors an operator must see, one line per
// message with time (UTC), severity, process, catalog id and text. Where the
// lines go is chosen by the environment variable KANUV_LOG: a file path
// (appended to), "syslog", or standard error when unset or empty. A file that
// cannot be opened, or a system log that cannot be reached or stops taking
// lines, sends the lines to standard error after one line there that says why.
#pragma once
#include <functional>
#include <memory>
#include "KaPaxMsg/MessageList_t.h"
#include "KaPaxStr/String_t.h"

namespace KaPaxLog {

enum LogOption_t : int { LogDefault = 0 };

class Log_t {
public:
    // Receives each finished line (without its line feed) instead of the destination.
    using Sink_t = std::function<void(const KaPaxStr::String_t& line)>;

    // Longest line written, in bytes; longer texts are cut.
    static constexpr int MaxLineBytes = 16 * 1024;
    // Room kept in a line for the time stamp, process and severity before the text.
    static constexpr int PrefixReserveBytes = 64;
    // Longest piece of a KANUV_LOG path quoted when the file cannot be opened.
    static constexpr size_t MaxFileNameShownBytes = 1024;
    // The local system log's datagram socket, written to for KANUV_LOG=syslog.
    static constexpr const char* DefaultSyslogSocket = "/dev/log";

    Log_t();
    ~Log_t();
    Log_t(const Log_t&) = delete;
    Log_t& operator=(const Log_t&) = delete;

    // Writes one line per message of the list. `option` is accepted for the
    // callers' log options and does not change the output. Never throws for a
    // destination that cannot be written; the line then goes to standard error.
    void Write(const KaPaxMsg::MessageList_t& list, int option = LogDefault);

    // Test hook: while a sink is set, lines go to it and nowhere else; an empty
    // function restores the destination. The sink is called without the log's
    // lock held, so it may itself log.
    void SetSink(Sink_t sink);
    // Test hook: the system log's socket for this process (nullptr: the default);
    // closes the destination like Reopen.
    void SetSyslogSocket(const char* path);
    // Closes the destination; the next write reads KANUV_LOG again.
    void Reopen();

    // The line for one message, without time stamp and process id:
    // "<SEVERITY> <catalog>-<number>: <text>", control characters escaped.
    static KaPaxStr::String_t FormatMessage(const KaPaxMsg::Message_t& m);

private:
    struct State_t;
    std::unique_ptr<State_t> state_;
};

// The process's application log.
Log_t& GetApplicationLog();
// GetApplicationLog().Write(list).
void Log(const KaPaxMsg::MessageList_t& list);

}  // namespace KaPaxLog
