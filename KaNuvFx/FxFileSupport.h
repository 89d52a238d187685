// Pieces the file-transfer server's file work shares: a move between two directories held open,
// the waits for a flock, a whole write and the identity of a directory.
#pragma once
#include <cerrno>
#include <string>
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/common/ServerLog.h"
#include "KaPaxIo/BeneathDir_t.h"
#include "KaPaxIo/FileDescriptor_t.h"
#include "KaPaxMsg/MessageList_t.h"

namespace KaNuvFx::FxFileSupport {

// The error of a move whose two directories were reached but lie on different file systems (the
// system's EXDEV of the move itself): the server's setting, unlike an EXDEV of a name that leads
// out of its directory, which is the client's.
constexpr int AcrossFileSystems = -EXDEV;

// Moves the file `fromLast` of the directory `fromDir` to `toLast` of `toDir` (the last segments
// are not followed), with RENAME_NOREPLACE in `flags` never replacing what has that name (false
// with errno EEXIST then: of two moves to one name, one fails). False with errno set, and
// AcrossFileSystems for the two directories on different file systems.
bool MoveAt(int fromDir, const char* fromLast, int toDir, const char* toLast, unsigned flags);

// Takes the flock `how` on the descriptor, waiting at most FxFileOps::TempDirLockWaitMs (the other
// holders keep it for moments only). False when it is not had.
bool LockWithin(const KaPaxIo::FileDescriptor_t& fd, int how);

// The temporary directory's lock (flock on the directory itself): shared while a request makes a
// temporary file and locks it, exclusive while a start looks for leftovers, so that a start never
// takes a new file for a leftover before its request has locked it. An empty descriptor when the
// lock is not had within FxFileOps::TempDirLockWaitMs.
KaPaxIo::FileDescriptor_t LockDirectory(const KaPaxIo::BeneathDir_t& dir, int how);

// The directory where the work files of a server on the temporary directory `temp` live: `temp`
// itself when only the server's user may write it and it is that user's; else the directory of the
// server's own in it (FxFileOps::WorkDirSuffix), made with mode 0700 when missing. Another user
// can then neither rename nor replace a work file, a partial upload or an aside, since none is in
// a directory that user may write; the server's own directory is held open, so a rename of it
// changes nothing either. KaPaxIo::IOException_t when a directory cannot be opened or made, and
// when the name of the server's own is taken by anything else than a directory of the server's
// user with no rights for others (nuv-1210).
KaPaxIo::BeneathDir_t OpenWorkDirectory(const KaPaxIo::File_t& temp);

// Writes all `n` bytes; 0, or the errno of the write that failed.
int WriteAll(int fd, const char* data, int n);

// The identity (device, inode) of a directory held open; false when it cannot be taken.
bool IdentityOf(int dir, unsigned long long& device, unsigned long long& inode);

// What failed and the system's reason (errno, or AcrossFileSystems).
std::string Cause(const std::string& what, int err);

// A message for the operator, made and written in the application log; a failure of either is
// only traced.
template <class Make>
void LogQuietly(Make&& make) noexcept {
    try {
        KaNuvHttp::ServerLog::Log(KaPaxMsg::MessageList_t(KaPaxMsg::Message_t(make())));
    } catch (...) {
        NUV_TRACE(GetFxServerTracer, 1, "FxFileOps: a message could not be logged");
    }
}

}  // namespace KaNuvFx::FxFileSupport
