/*
 * Tests the owning wrapper for a POSIX file descriptor: holding nothing, closing on destruction,
 * moves, Release, Reset, and Close's result. Real descriptors come from pipes, and fcntl shows
 * whether a number is still open after the wrapper has done its work.
 */
#include <gtest/gtest.h>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>
#include <utility>
#include "KaPaxIo/FileDescriptor_t.h"

using KaPaxIo::FileDescriptor_t;

namespace {

// fcntl with F_GETFD fails with -1 on a number that is not open.
bool IsOpenNumber(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Two fresh descriptors, closed by the test itself where it does not hand them over.
struct Pipe_t {
    int read = -1;
    int write = -1;
    Pipe_t() {
        int fds[2];
        // O_CLOEXEC keeps these descriptors from being inherited across exec.
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read = fds[0];
        write = fds[1];
    }
};

// A number no descriptor of this process uses, for provoking close's EBADF.
int UnusedNumber() {
    // errno must be EBADF, so a number counts as unused only when it is not open, not when fcntl
    // fails for another reason.
    for (int fd = 900; fd < 1000; ++fd)
        if (!IsOpenNumber(fd) && errno == EBADF) return fd;
    ADD_FAILURE() << "no unused descriptor number";
    // 999 is returned after the failure is recorded, so the caller still gets a number.
    return 999;
}

TEST(FileDescriptor_t, DefaultHoldsNothing) {
    FileDescriptor_t fd;
    EXPECT_EQ(fd.Get(), -1);
    EXPECT_FALSE(fd.IsOpen());
    EXPECT_FALSE(static_cast<bool>(fd));
    // Closing when nothing is held reports success.
    EXPECT_EQ(fd.Close(), 0);
}

TEST(FileDescriptor_t, NegativeNumberHoldsNothing) {
    // Any negative number becomes -1, the value that holds nothing.
    FileDescriptor_t fd(-7);
    EXPECT_EQ(fd.Get(), -1);
    EXPECT_FALSE(fd);
}

TEST(FileDescriptor_t, DestructorCloses) {
    Pipe_t p;
    {
        FileDescriptor_t fd(p.read);
        EXPECT_TRUE(fd);
        EXPECT_EQ(fd.Get(), p.read);
    }
    // The wrapper closed the read end; the write end is closed by the test.
    EXPECT_FALSE(IsOpenNumber(p.read));
    ::close(p.write);
}

TEST(FileDescriptor_t, MoveConstructionTransfersOwnership) {
    Pipe_t p;
    FileDescriptor_t from(p.read);
    {
        FileDescriptor_t to(std::move(from));
        EXPECT_EQ(to.Get(), p.read);
        // The moved-from wrapper holds -1, so it will not close the descriptor a second time.
        EXPECT_EQ(from.Get(), -1);
        EXPECT_FALSE(from);
    }
    EXPECT_FALSE(IsOpenNumber(p.read));
    ::close(p.write);
}

TEST(FileDescriptor_t, MoveAssignmentClosesWhatTheTargetHeld) {
    Pipe_t p;
    FileDescriptor_t a(p.read);
    FileDescriptor_t b(p.write);
    b = std::move(a);
    // Assignment closed b's write end, and the read end now lives on in b.
    EXPECT_FALSE(IsOpenNumber(p.write));
    EXPECT_TRUE(IsOpenNumber(p.read));
    EXPECT_EQ(b.Get(), p.read);
    EXPECT_FALSE(a);
}

TEST(FileDescriptor_t, SelfMoveAssignmentKeepsTheDescriptor) {
    Pipe_t p;
    FileDescriptor_t a(p.read);
    FileDescriptor_t& alias = a;
    // Moving through a reference to itself must leave the descriptor held and open.
    a = std::move(alias);
    EXPECT_EQ(a.Get(), p.read);
    EXPECT_TRUE(IsOpenNumber(p.read));
    ::close(p.write);
}

TEST(FileDescriptor_t, ReleaseGivesUpWithoutClosing) {
    Pipe_t p;
    int released = -1;
    {
        FileDescriptor_t fd(p.read);
        released = fd.Release();
        EXPECT_FALSE(fd);
        // A second Release has nothing left to give.
        EXPECT_EQ(fd.Release(), -1);
    }
    EXPECT_EQ(released, p.read);
    // After Release the caller owns the number and closes it itself.
    EXPECT_TRUE(IsOpenNumber(p.read));
    ::close(p.read);
    ::close(p.write);
}

TEST(FileDescriptor_t, ResetClosesTheOldAndTakesTheNew) {
    Pipe_t p;
    FileDescriptor_t fd(p.read);
    fd.Reset(p.write);
    EXPECT_FALSE(IsOpenNumber(p.read));
    EXPECT_EQ(fd.Get(), p.write);
    // Reset with no argument closes what is held and leaves nothing.
    fd.Reset();
    EXPECT_FALSE(IsOpenNumber(p.write));
    EXPECT_FALSE(fd);
}

TEST(FileDescriptor_t, CloseReportsSuccessAndLeavesNothingHeld) {
    Pipe_t p;
    FileDescriptor_t fd(p.read);
    EXPECT_EQ(fd.Close(), 0);
    EXPECT_FALSE(fd);
    EXPECT_FALSE(IsOpenNumber(p.read));
    // A second Close finds nothing to close and reports success.
    EXPECT_EQ(fd.Close(), 0);
    ::close(p.write);
}

TEST(FileDescriptor_t, CloseReportsTheErrorOfClose) {
    FileDescriptor_t fd(UnusedNumber());
    // Close returns close's errno value, here EBADF, rather than -1.
    EXPECT_EQ(fd.Close(), EBADF);
    // Counted as closed all the same: no second close of a number that may be reused.
    EXPECT_FALSE(fd);
    EXPECT_EQ(fd.Close(), 0);
}

}  // namespace
