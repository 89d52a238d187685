// A started child process; copies share it. Captured output is read while waiting,
// so the child never blocks on a full pipe, and is kept up to MaxCapturedBytes.
// The last copy reaps the child, or leaves a background reaper waiting for it.
#pragma once
#include <memory>
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxIo/FileDescriptor_t.h"
#include "KaPaxIo/InputStream_t.h"

namespace KaPaxCmd {

class Process_t {
public:
    // A chatty grandchild may keep the pipe filled after the child is gone: bound the final drain.
    static constexpr size_t MaxFinalDrainBytes = 4 * 1024 * 1024;
    // Without a process descriptor, how often to look whether the child has ended.
    static constexpr int PollSliceMs = 10;
    // Longest unlocked poll: another waiter may have reaped the child meanwhile.
    static constexpr int MaxPollMs = 100;
    // One read pass of a caller that does not wait takes at most this much from the pipe.
    static constexpr size_t MaxReadPassBytes = 1024 * 1024;
    static constexpr int MaxCapturedBytes = 16 * 1024 * 1024;

    // A null process (IsNull); its operations throw IllegalStateError_t.
    Process_t() = default;

    bool IsNull() const noexcept { return !impl_; }
    int GetProcessId() const;

    // Waits up to `ms` milliseconds (0 or negative: until the child exits). True when
    // it has exited, with exitCode set (128 + signal for a child killed by a signal,
    // -1 when the status could not be had); false on time-out, exitCode untouched.
    bool WaitFor(int ms, int& exitCode) const;
    bool IsRunning() const;
    // Sends a signal to the child unless it has already been reaped.
    void Kill(int signal) const;

    // What was captured so far (all of it once WaitFor returned true), as a stream
    // and as bytes; empty when output was not redirected.
    KaPaxIo::InputStream_t GetStandardOutput() const;
    KaPaxArray::CharArray_t GetOutputText() const;
    // True when the child wrote more than MaxCapturedBytes; the rest was dropped.
    bool IsOutputTruncated() const;

private:
    friend class Command_t;
    struct Impl;
    // Takes over a started child and the read end of its output pipe (none when not redirected).
    Process_t(int pid, KaPaxIo::FileDescriptor_t output);
    Impl& Checked() const;
    std::shared_ptr<Impl> impl_;
};

}  // namespace KaPaxCmd
