#include "KaNuvCore/Utils.h"
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <linux/capability.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>
#include "KaNuvCore/TraceSite.h"
#include "KaPaxConfig/ConfigNamespace_t.h"
#include "KaPaxConfig/Configuration_t.h"
#include "KaPaxIo/FileDescriptor_t.h"
#include "KaPaxRuntime/App_t.h"
#include "KaPaxThread/Thread_t.h"

namespace KaNuvCore {

namespace Utils_LNS {

// strerror_r comes in two forms; overloading on its result picks the right reading.
inline const char* ErrorText(int rc, const char* buffer) { return rc == 0 ? buffer : nullptr; }  // XSI
inline const char* ErrorText(const char* text, const char* /*buffer*/) { return text; }          // GNU

// Kill by process ID, where the system has no process descriptors. 0 when the
// process is gone or killed.
int KillProcess(pid_t pid) { return ::kill(pid, SIGKILL) == 0 || errno == ESRCH ? 0 : -1; }

// Without pidfd_open: look at the process every TerminatePollMs until it ends or the time is up.
int TerminateByPid(pid_t pid, int timeout) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    while (std::chrono::steady_clock::now() < deadline) {
        KaPaxThread::Thread_t::Sleep(Utils::TerminatePollMs);
        if (::kill(pid, 0) != 0 && errno == ESRCH) return 0;
    }
    return KillProcess(pid);
}

}  // namespace Utils_LNS

using namespace Utils_LNS;

KaPaxStr::String_t Utils::GetLastErrorText(unsigned long code) {
    if (code > static_cast<unsigned long>(INT_MAX)) return "N/A ";
    // glibc makes up "Unknown error <n>" (translated in other locales) for numbers
    // it has no text for; only numbers with a name have a text of their own.
    if (!::strerrorname_np(static_cast<int>(code))) return "N/A ";
    char buffer[256] = "";
    const char* text = ErrorText(strerror_r(static_cast<int>(code), buffer, sizeof buffer), buffer);
    if (!text || !*text) return "N/A ";
    return KaPaxStr::String_t(text) + " (" + KaPaxStr::NumToStr(code) + ")";
}

int Utils::SetDebugPrivilege() {
    // Capabilities belong to the calling thread; threads it starts later inherit them.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capget, &header, data) != 0) return -1;
    data[CAP_TO_INDEX(CAP_SYS_PTRACE)].effective |= CAP_TO_MASK(CAP_SYS_PTRACE);
    return ::syscall(SYS_capset, &header, data) == 0 ? 0 : -1;
}

int Utils::TerminateApp(unsigned long processId, int timeout) {
    // 0 and negative IDs name process groups to kill(); never a single process.
    if (processId == 0 || processId > static_cast<unsigned long>(INT_MAX)) return 0;
    const pid_t pid = static_cast<pid_t>(processId);
    // A negative time-out would wait for ever.
    if (timeout < 0) timeout = 0;
#ifdef SYS_pidfd_open
    KaPaxIo::FileDescriptor_t fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!fd) return errno == ENOSYS ? TerminateByPid(pid, timeout) : 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
    for (;;) {
        pollfd p{fd.Get(), POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        int rc = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (rc > 0) return 0;
        if (rc == 0 || errno != EINTR) break;
    }
#ifdef SYS_pidfd_send_signal
    if (::syscall(SYS_pidfd_send_signal, fd.Get(), SIGKILL, nullptr, 0) == 0 || errno == ESRCH) return 0;
    return errno == ENOSYS ? KillProcess(pid) : -1;
#else
    return KillProcess(pid);
#endif
#else
    return TerminateByPid(pid, timeout);
#endif
}

KaPaxStr::String_t Utils::GetDomainName() {
    KaPaxStr::String_t group = KaPaxRuntime::App_t::GetKAResourceGroup();
    KaPaxConfig::ConfigNamespace_t ns("nuv.http", group.IsEmpty() ? nullptr : group.c_str());
    return ns.Open().GetAttrValue("DOMAIN");
}

bool Utils::IsSimilarHost(KaPaxStr::String_t host1, KaPaxStr::String_t host2) {
    if (host1 == host2) return true;
    NUV_TRACE(GetNuvTracer, 17, "Comparing the hosts:" << host1 << "," << host2);
    int dot1 = host1.Find('.');
    int dot2 = host2.Find('.');
    if (dot1 >= 0 && dot2 < 0) return host1.Left(dot1) == host2;
    if (dot1 < 0 && dot2 >= 0) return host2.Left(dot2) == host1;
    return false;
}

}  // namespace KaNuvCore
