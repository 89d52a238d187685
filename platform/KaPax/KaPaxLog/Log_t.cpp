#include "KaPaxLog/Log_t.h"
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>
#include "KaPaxIo/FileDescriptor_t.h"
#include "KaPaxLog/LineText_t.h"

namespace KaPaxLog {

namespace {

const char* SeverityName(KaPaxMsg::Severity_t s) {
    switch (s) {
        case KaPaxMsg::Severity_t::Error: return "ERROR";
        case KaPaxMsg::Severity_t::Warning: return "WARNING";
        default: return "INFO";
    }
}

int SyslogPriority(KaPaxMsg::Severity_t s) {
    switch (s) {
        case KaPaxMsg::Severity_t::Error: return LOG_ERR;
        case KaPaxMsg::Severity_t::Warning: return LOG_WARNING;
        default: return LOG_INFO;
    }
}

std::string Timestamp() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm utc{};
    gmtime_r(&now.tv_sec, &utc);
    char buf[96];  // room for any int the compiler cannot rule out
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(now.tv_nsec / 1000000));
    return buf;
}

// The system log's socket; a test points it elsewhere.
std::string& SyslogSocketPath() {
    static std::string path = Log_t::DefaultSyslogSocket;
    return path;
}

// A datagram socket connected to the system log's socket, or why not (errno).
KaPaxIo::FileDescriptor_t ConnectSyslog(const std::string& path, int& error) {
    KaPaxIo::FileDescriptor_t fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (!fd || path.size() >= sizeof address.sun_path) {
        error = fd ? ENAMETOOLONG : errno;
        return KaPaxIo::FileDescriptor_t();
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        error = errno;
        return KaPaxIo::FileDescriptor_t();
    }
    return fd;
}

// One record as the local system log takes it: "<priority>Mmm dd hh:mm:ss tag[pid]: text".
std::string SyslogRecord(int priority, const std::string& text) {
    const time_t now = ::time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local);
    return "<" + std::to_string(LOG_USER | priority) + ">" + stamp + " " + program_invocation_short_name + "[" +
           std::to_string(getpid()) + "]: " + text;
}

void WriteAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        done += static_cast<size_t>(n);
    }
}

// Storage for an object that is never destroyed, so that code running during
// static destruction can still log.
template <class T>
union Immortal_t {
    T value;
    Immortal_t() : value() {}
    ~Immortal_t() {}
};

}  // namespace

struct Log_t::State_t {
    enum class Dest_t { Closed, Stderr, File, Syslog };

    std::mutex mutex;
    Dest_t dest = Dest_t::Closed;
    KaPaxIo::FileDescriptor_t fd;  // open while dest is File
    Sink_t sink;

    // Called with the mutex held.
    void Open() {
        if (dest != Dest_t::Closed) return;
        const char* name = std::getenv("KANUV_LOG");
        if (name == nullptr || *name == '\0') {
            dest = Dest_t::Stderr;
        } else if (std::strcmp(name, "syslog") == 0) {
            int err = 0;
            fd = ConnectSyslog(SyslogSocketPath(), err);
            if (fd)
                dest = Dest_t::Syslog;
            else
                FallBack("The system log '" + SyslogSocketPath() + "' cannot be reached", err);
        } else {
            fd.Reset(::open(name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0640));
            if (fd)
                dest = Dest_t::File;
            else
                FallBack("The log file '" + LineText_t::Escape(name, MaxFileNameShownBytes) + "' cannot be opened",
                         errno);
        }
    }

    // Standard error from now on (until the next Reopen), with one line there that says why.
    void FallBack(const std::string& what, int err) {
        fd.Reset();
        dest = Dest_t::Stderr;
        WriteAll(STDERR_FILENO, Timestamp() + " [" + std::to_string(getpid()) + "] ERROR " + what + " (" +
                                    std::strerror(err) + "); logging to standard error.\n");
    }

    // One line to the system log, never waiting for it (the log's lock is held, and a daemon that
    // stalls must not stall every thread that logs): a line its full queue cannot take goes to
    // standard error; a log that stopped taking lines (its daemon ended) sends this line and the
    // next ones to standard error.
    void WriteSyslog(int priority, const std::string& text, const std::string& prefix) {
        const std::string record = SyslogRecord(priority, text);
        for (;;) {
            if (::send(fd.Get(), record.data(), record.size(), MSG_NOSIGNAL | MSG_DONTWAIT) >= 0) return;
            if (errno != EINTR) break;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            FallBack("The system log '" + SyslogSocketPath() + "' stopped taking lines", errno);
        WriteAll(STDERR_FILENO, prefix + text + "\n");
    }

    void Close() {
        fd.Reset();
        dest = Dest_t::Closed;
    }
};

Log_t::Log_t() : state_(std::make_unique<State_t>()) {}

Log_t::~Log_t() { state_->Close(); }

KaPaxStr::String_t Log_t::FormatMessage(const KaPaxMsg::Message_t& m) {
    std::string line = SeverityName(m.GetSeverity());
    line += ' ';
    line +=
        LineText_t::Escape(m.Format(KaPaxMsg::FormatId).View(), static_cast<size_t>(MaxLineBytes - PrefixReserveBytes));
    return KaPaxStr::String_t(std::move(line));
}

void Log_t::Write(const KaPaxMsg::MessageList_t& list, int /*option*/) {
    if (list.IsEmpty()) return;
    std::string prefix = Timestamp() + " [" + std::to_string(getpid()) + "] ";
    std::vector<std::string> texts;
    texts.reserve(static_cast<size_t>(list.GetCount()));
    for (int i = 0; i < list.GetCount(); ++i) texts.push_back(FormatMessage(list.Get(i)).Std());

    Sink_t sink;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        sink = state_->sink;
        if (!sink) {
            state_->Open();
            for (int i = 0; i < list.GetCount(); ++i) {
                const std::string& text = texts[static_cast<size_t>(i)];
                switch (state_->dest) {
                    case State_t::Dest_t::Syslog:
                        state_->WriteSyslog(SyslogPriority(list.Get(i).GetSeverity()), text, prefix);
                        break;
                    case State_t::Dest_t::File: WriteAll(state_->fd.Get(), prefix + text + "\n"); break;
                    default: WriteAll(STDERR_FILENO, prefix + text + "\n"); break;
                }
            }
            return;
        }
    }
    for (const std::string& text : texts) sink(KaPaxStr::String_t(prefix + text));
}

void Log_t::SetSink(Sink_t sink) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->sink = std::move(sink);
}

void Log_t::SetSyslogSocket(const char* path) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    SyslogSocketPath() = path ? path : DefaultSyslogSocket;
    state_->Close();
}

void Log_t::Reopen() {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->Close();
}

Log_t& GetApplicationLog() {
    static Immortal_t<Log_t> log;
    return log.value;
}

void Log(const KaPaxMsg::MessageList_t& list) { GetApplicationLog().Write(list); }

}  // namespace KaPaxLog
