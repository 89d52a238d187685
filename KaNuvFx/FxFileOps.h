// The file work of the file-transfer server: downloads from the base directory, the probe that
// tells how much of an upload is held, and uploads stored through the temporary directory in
// the upload directory. Every name is resolved beneath its directory by the kernel
// (KaPaxIo::BeneathDir_t): a name that leads out, also through a symbolic link, is a missing file
// for a download and a refused one (403) for an upload. Each operation writes exactly one reply.
// Two requests on one name run side by side, except on its partial upload: a resumed upload holds
// the name's partial upload for its whole run, and a probe or another resumed upload of the name
// waits for it to end (within PartialUploadWaitMs, else 409; with MaxPartialUploadWaiters waiting
// already, 409 at once), so that a probe reports only what an ended request left and two requests
// never append to one partial upload at once. An append moves its target aside and back through
// its directory held open (FxAppendAside). Each new temporary file is held locked (flock) while
// its request runs, so that a server starting on the same temporary directory removes only those
// whose server ended. A temporary directory that another user may write (or that is another
// user's) holds nothing that is moved by name: the work files, partial uploads and asides then live
// in a directory of the server's own inside it (WorkDirSuffix), which only the server's user may
// enter, held open from the start.
#pragma once
#include <string>
#include <string_view>
#include "KaNuvFx/FxServerFields.h"
#include "KaNuvHttp/HttpInputRequest.h"
#include "KaPaxIo/BeneathDir_t.h"
#include "KaPaxIo/File_t.h"
#include "KaPaxNet/URI_t.h"
#include "KaPaxStr/String_t.h"

namespace KaNuvFx {

class FxFileOps {
public:
    // Block in which a request body that is not used is read and dropped. Downloads and uploads
    // are copied in pieces of up to FxGatherBytes.
    static constexpr int BlockBytes = 8192;
    // Start of the name of every new temporary upload file.
    static constexpr const char* TempFilePrefix = "NUVFX";
    // Ending of a new temporary upload file, which a server that finds it unlocked removes.
    static constexpr const char* TempFileSuffix = ".tmp";
    // Ending of the file that holds an append's target while the request runs. A server that
    // starts puts one that a server left behind back under its name (from its record).
    static constexpr const char* AsideFileSuffix = ".aside";
    // Ending added to an aside's name for its record: which file of the upload directory it holds
    // and that file's former length, written before the file moves aside.
    static constexpr const char* AsideRecordSuffix = ".name";
    // The longest record read at start: its six fixed fields and a name of the longest length.
    static constexpr int MaxAsideRecordBytes = 6 * 17 + static_cast<int>(KaPaxIo::BeneathDir_t::MaxNameBytes) + 1;
    // Ending of the name of the server's own directory for its work files, after TempFilePrefix and
    // the server's effective user number ("NUVFX.0.own"), in a temporary directory that other users
    // may write. It is made with mode 0700; a start that finds the name taken by anything else than
    // a directory of that user with no rights for others does not start (nuv-1210).
    static constexpr const char* WorkDirSuffix = ".own";
    // Names a new temporary file may take before its creation gives up (EEXIST).
    static constexpr int MaxTempFileTries = 100;
    // The longest wait for the temporary directory's lock: a request that makes a temporary file
    // and a start that clears leftovers never hold it longer than a directory scan.
    static constexpr int TempDirLockWaitMs = 10000;
    // Step of that wait.
    static constexpr int TempDirLockPollMs = 5;
    // Entries of the temporary directory a start looks at for leftovers; the rest wait for the
    // next start.
    static constexpr int MaxLeftoverScanEntries = 100000;
    // Ending of a partial upload's name in the temporary directory.
    static constexpr const char* PartSuffix = ".part";
    // Ending of each directory of a partial upload's name in the temporary directory ("sub/c.bin"
    // keeps "sub.d/c.bin.part"): no such directory can bear the name of another name's partial
    // upload, which ends in PartSuffix.
    static constexpr const char* PartDirSuffix = ".d";
    // Tries to keep a partial upload whose directory another request removed meanwhile.
    static constexpr int MaxKeepPartialTries = 4;
    // The longest wait of a probe or a resumed upload for the resumed upload that holds the same
    // partial upload (one whose connection was cut ends as soon as it has stored what arrived).
    static constexpr int PartialUploadWaitMs = 10000;
    // The requests of one name that wait for its partial upload at once (probes, resumed uploads);
    // more are answered 409 at once, so that the probes of a name held for long occupy no more
    // than this many serving threads.
    static constexpr int MaxPartialUploadWaiters = 2;

    // Opens the three directories, and the server's own directory in the temporary one when other
    // users may write that; KaPaxIo::IOException_t when one cannot be opened or made, or when the
    // server's own directory is not its own (nuv-1210).
    FxFileOps(const KaPaxIo::File_t& base, const KaPaxIo::File_t& temp, const KaPaxIo::File_t& upload);
    FxFileOps(const FxFileOps&) = delete;
    FxFileOps& operator=(const FxFileOps&) = delete;

    // The request's file name: the decoded "Filename" when the header is there and not empty,
    // else the URI's path. False when the name is refused (answer with SendBadRequest).
    static bool FindName(const KaNuvHttp::HttpInputRequest& request, const KaPaxNet::URI_t& uri, std::string& name);
    // 400, the connection closed after it, no body.
    static void SendBadRequest(KaNuvHttp::HttpInputRequest& request);

    // The paths of the files the operations use for a name, as a permission check shows them.
    KaPaxStr::String_t DownloadPath(std::string_view name) const;
    KaPaxStr::String_t UploadPath(std::string_view name) const;

    // Downloads the file of the base directory, whole or the range "Range" selects, always as a
    // 200 with a chunked body. A failure after the reply began cuts the connection without the
    // chunked terminator, so the client sees a broken transfer.
    void GetFile(KaNuvHttp::HttpInputRequest& request, const KaPaxNet::URI_t& uri);
    // The probe: the size of the partial upload, else of the uploaded file, else of the base
    // directory's file, as "Content-Length" of a 200; 404 when none is there; 409 when a resumed
    // upload of the name still runs after PartialUploadWaitMs, or at once when
    // MaxPartialUploadWaiters requests already wait for it.
    void HeadRequest(KaNuvHttp::HttpInputRequest& request, const KaPaxNet::URI_t& uri);
    // Stores the request body under the name in the upload directory in the query's mode. A
    // create never replaces a file: of uploads to one name at once, one is stored, the others get
    // 409. A failure on the server's side is written to the application log (nuv-985).
    void PutFile(KaNuvHttp::HttpInputRequest& request, const KaPaxNet::URI_t& uri);

    // Removes the temporary upload files that no running server holds (left by a server that
    // was killed) from the temporary directory, with one log line (nuv-1060) when there were
    // any. An append's target found aside goes back under its name when that is free (nuv-1063),
    // else it is kept and both paths are reported (nuv-1064); one without a record is kept and
    // reported (nuv-1061). Returns the number removed. Never follows a link, never looks below
    // the temporary directory.
    int RemoveLeftovers() const;

    // The partial upload's name in the temporary directory for a name (PartDirSuffix, PartSuffix).
    static std::string PartialName(std::string_view name);

    const KaPaxIo::BeneathDir_t& GetBaseDirectory() const noexcept { return base_; }
    // The directory the work files live in: the temporary directory, or the server's own in it.
    const KaPaxIo::BeneathDir_t& GetTempDirectory() const noexcept { return temp_; }
    const KaPaxIo::BeneathDir_t& GetUploadDirectory() const noexcept { return upload_; }

private:
    KaPaxIo::BeneathDir_t base_;
    KaPaxIo::BeneathDir_t temp_;
    KaPaxIo::BeneathDir_t upload_;
};

}  // namespace KaNuvFx
