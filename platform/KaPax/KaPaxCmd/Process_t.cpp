#include "KaPaxCmd/Process_t.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "KaPaxMsg/Exception_t.h"

namespace KaPaxCmd {

namespace {

using Clock = std::chrono::steady_clock;

class CapturedInput : public KaPaxIo::InputStreamImpl_t {
public:
    explicit CapturedInput(std::string data) : data_(std::move(data)) {
        rdPtr_ = data_.data();
        rdEnd_ = data_.data() + data_.size();
    }
    int Read(char* buffer, int length) override {
        if (length <= 0) return 0;
        if (rdPtr_ >= rdEnd_) return -1;
        int n = static_cast<int>(std::min<ptrdiff_t>(rdEnd_ - rdPtr_, length));
        std::copy(rdPtr_, rdPtr_ + n, buffer);
        rdPtr_ += n;
        return n;
    }
    void Close() override { rdPtr_ = rdEnd_; }

private:
    std::string data_;
};

}  // namespace

// The descriptors stay open until the Impl goes, so a thread polling them without
// the lock never sees their numbers reused; `reading` tells whether the pipe still counts.
struct Process_t::Impl {
    pid_t pid = -1;
    KaPaxIo::FileDescriptor_t outFd;
    KaPaxIo::FileDescriptor_t pidFd;
    bool reading = false;
    bool reaped = false;
    int exitCode = -1;
    bool discard = false;
    bool truncated = false;
    std::string output;
    std::mutex mutex;

    Impl(pid_t p, KaPaxIo::FileDescriptor_t out) : pid(p), outFd(std::move(out)), reading(outFd.IsOpen()) {
        if (outFd) fcntl(outFd.Get(), F_SETFL, fcntl(outFd.Get(), F_GETFL) | O_NONBLOCK);
        long r = syscall(SYS_pidfd_open, pid, 0);
        pidFd.Reset(r >= 0 ? static_cast<int>(r) : -1);
    }

    Impl(pid_t p, int out, int pfd, bool stillReading)
        : pid(p), outFd(out), pidFd(pfd), reading(stillReading), discard(true) {}

    ~Impl() {
        TryReap();
        if (reaped) {
            CloseFds();
            return;
        }
        // Still running: a detached waiter keeps draining its output and reaps it,
        // so it neither blocks on a full pipe nor stays a zombie. The numbers travel
        // bare so that, should no thread be had, the same lambda can still run here.
        pid_t p = pid;
        int out = outFd.Release(), pfd = pidFd.Release();
        bool stillReading = reading;
        auto reap = [p, out, pfd, stillReading] {
            Impl orphan(p, out, pfd, stillReading);
            std::unique_lock lock(orphan.mutex);
            orphan.Pump(lock, -1);
        };
        try {
            std::thread(reap).detach();
        } catch (...) {
            // No thread to be had: wait here rather than leave a zombie behind.
            reap();
        }
    }

    void CloseFds() {
        outFd.Reset();
        pidFd.Reset();
        reading = false;
    }

    void Keep(const char* data, size_t n) {
        if (discard) return;
        size_t room = static_cast<size_t>(MaxCapturedBytes) - output.size();
        if (n > room) {
            truncated = true;
            n = room;
        }
        output.append(data, n);
    }

    // Reads what the pipe holds now, up to `limit` bytes.
    void ReadAvailable(size_t limit) {
        char buf[65536];
        size_t total = 0;
        while (reading && total < limit) {
            ssize_t r = read(outFd.Get(), buf, sizeof buf);
            if (r > 0) {
                Keep(buf, static_cast<size_t>(r));
                total += static_cast<size_t>(r);
            } else if (r < 0 && errno == EINTR) {
                continue;
            } else {
                if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) reading = false;
                break;
            }
        }
    }

    void TryReap() {
        if (reaped) return;
        int status = 0;
        pid_t r;
        do {
            r = waitpid(pid, &status, WNOHANG);
        } while (r < 0 && errno == EINTR);
        if (r == 0) return;
        reaped = true;
        if (r < 0)
            exitCode = -1;  // reaped elsewhere, e.g. SIGCHLD ignored
        else if (WIFEXITED(status))
            exitCode = WEXITSTATUS(status);
        else if (WIFSIGNALED(status))
            exitCode = 128 + WTERMSIG(status);
        // Whatever the child wrote before it ended is in the pipe now; what comes
        // later is from children of its own, which are not waited for.
        ReadAvailable(MaxFinalDrainBytes);
        reading = false;
    }

    // Reads output and waits for the child; ms < 0 waits without limit. True once reaped.
    // The lock is let go while polling, so other calls (Kill, say) are not held up.
    bool Pump(std::unique_lock<std::mutex>& lock, int ms) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
        for (;;) {
            TryReap();
            if (reaped) return true;
            int wait = MaxPollMs;
            if (ms >= 0) {
                auto now = Clock::now();
                if (now >= deadline) return false;
                wait = static_cast<int>(
                    std::min<long long>(wait, std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count()));
            }
            if (!pidFd && wait > PollSliceMs) wait = PollSliceMs;
            pollfd fds[2];
            nfds_t n = 0;
            if (reading) fds[n++] = {outFd.Get(), POLLIN, 0};
            if (pidFd) fds[n++] = {pidFd.Get(), POLLIN, 0};
            lock.unlock();
            int r = poll(fds, n, wait);
            int err = errno;
            lock.lock();
            if (r < 0 && err != EINTR) {
                lock.unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(PollSliceMs));
                lock.lock();
                continue;
            }
            if (r > 0) ReadAvailable(MaxReadPassBytes);
        }
    }
};

Process_t::Process_t(int pid, KaPaxIo::FileDescriptor_t output)
    : impl_(std::make_shared<Impl>(pid, std::move(output))) {}

Process_t::Impl& Process_t::Checked() const {
    if (!impl_) throw KaPaxMsg::IllegalStateError_t("Process_t used while null");
    return *impl_;
}

int Process_t::GetProcessId() const { return Checked().pid; }

bool Process_t::WaitFor(int ms, int& exitCode) const {
    Impl& p = Checked();
    std::unique_lock lock(p.mutex);
    if (!p.Pump(lock, ms <= 0 ? -1 : ms)) return false;
    exitCode = p.exitCode;
    return true;
}

bool Process_t::IsRunning() const {
    Impl& p = Checked();
    std::lock_guard lock(p.mutex);
    p.TryReap();
    if (!p.reaped) p.ReadAvailable(MaxReadPassBytes);
    return !p.reaped;
}

void Process_t::Kill(int signal) const {
    Impl& p = Checked();
    std::lock_guard lock(p.mutex);
    // Until it is reaped the pid cannot have been reused by another process.
    if (!p.reaped) ::kill(p.pid, signal);
}

KaPaxIo::InputStream_t Process_t::GetStandardOutput() const {
    Impl& p = Checked();
    std::lock_guard lock(p.mutex);
    if (!p.reaped) p.ReadAvailable(MaxReadPassBytes);
    return KaPaxIo::InputStream_t(new CapturedInput(p.output));
}

KaPaxArray::CharArray_t Process_t::GetOutputText() const {
    Impl& p = Checked();
    std::lock_guard lock(p.mutex);
    if (!p.reaped) p.ReadAvailable(MaxReadPassBytes);
    return KaPaxArray::CharArray_t(p.output);
}

bool Process_t::IsOutputTruncated() const {
    Impl& p = Checked();
    std::lock_guard lock(p.mutex);
    return p.truncated;
}

}  // namespace KaPaxCmd
