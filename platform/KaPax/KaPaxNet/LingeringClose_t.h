// The end of a connection whose peer may still be sending (a request refused before its body was
// read). Closing a socket with input unread, or input arriving after its reading direction was
// shut, makes the system answer with a reset, and a reset may destroy the answer the peer has not
// read yet (a proxy in front reports a bad gateway instead of the refusal). A lingering close shuts
// only the sending direction (the peer reads the answer and then the end), reads and drops what
// still comes while the peer keeps sending, and closes the number at the peer's end, once the peer
// has kept quiet for a while, or at a bound of the whole time. However large the body being refused,
// a peer (or a proxy) that writes it at once therefore writes it whole and reads the refusal. One
// thread serves the whole process (it starts with the first use), so no thread waits for a refused
// client.
#pragma once
#include <utility>
#include "KaPaxIo/FileDescriptor_t.h"

namespace KaPaxNet {

class LingeringClose_t {
public:
    // Sockets lingering at once in the process; one more is closed at once (a reset when input
    // was left).
    static constexpr int MaxSockets = 256;
    // How long a socket lingers at most, from the moment it was taken, however its peer sends.
    static constexpr int LingerMs = 30000;
    // How long a socket lingers after the last byte its peer sent (or after it was taken).
    static constexpr int QuietMs = 2000;

    // Takes the socket `fd`, shuts its sending direction and closes it once the peer ended, or sent
    // nothing for QuietMs, or LingerMs passed. Any thread; never waits.
    static void Take(KaPaxIo::FileDescriptor_t fd) noexcept { Take(std::move(fd), LingerMs, QuietMs); }
    // The same within bounds of the caller's (at most LingerMs and QuietMs).
    static void Take(KaPaxIo::FileDescriptor_t fd, int lingerMs, int quietMs) noexcept;
    // Sockets lingering now (taken and not yet closed).
    static int Lingering() noexcept;
};

}  // namespace KaPaxNet
