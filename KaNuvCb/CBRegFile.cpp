#include "KaNuvCb/CBRegFile.h"
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include "KaNuvCore/Messages.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/Encode.h"
#include "KaPaxIo/FileDescriptor_t.h"
#include "KaPaxIo/IOException_t.h"
#include "KaPaxRuntime/Dir_t.h"
#include "KaSecCore/Uuid.h"

namespace KaNuvCb {
namespace cbregfile_LNS {

using KaNuvCore::Messages;

namespace {

// The registration files this process made and has not deleted yet.
struct LiveFiles {
    std::mutex mutex;
    std::set<std::string> paths;
};

LiveFiles& Live() {
    // Never freed: threads of this process may still delete files while it ends.
    static LiveFiles* live = new LiveFiles;
    return *live;
}

// At exit no thread of this process sends a file to the broker any more: a file still here is one
// no broker took (a registration still retried, or one whose first try was on the wire).
void DeleteLiveFiles() {
    std::set<std::string> paths;
    {
        std::lock_guard<std::mutex> lock(Live().mutex);
        paths.swap(Live().paths);
    }
    for (const std::string& path : paths) DeleteIfRegularFile(path);
}

void AddLive(const std::string& path) {
    // Both ways out: exit, and quick_exit (a program that must not run static destructors).
    static const bool exitCleanup = std::atexit(DeleteLiveFiles) == 0 && std::at_quick_exit(DeleteLiveFiles) == 0;
    (void)exitCleanup;
    std::lock_guard<std::mutex> lock(Live().mutex);
    Live().paths.insert(path);
}

}  // namespace

std::string RegistrationDirectory(const char* traceTag) {
    const std::string directory = KaPaxRuntime::Dir_t::Path(KaPaxRuntime::Dir_t::Temp, "nuv").Std();
    NUV_TRACE(GetCbTracer, 9, traceTag << ": TmpDir: " << directory.c_str());
    struct stat info {};
    if (::lstat(directory.c_str(), &info) != 0 && ::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST)
        NUV_TRACE(GetCbTracer, 1, traceTag << ": could not create temporary directory: " << directory.c_str());
    static std::once_flag swept;
    std::call_once(swept, [&] {
        const int deleted = SweepAbandoned(directory);
        if (deleted > 0) NUV_TRACE(GetCbTracer, 9, traceTag << ": deleted abandoned registration files: " << deleted);
    });
    return directory;
}

int SweepAbandoned(const std::string& directory) noexcept {
    static constexpr const char Prefix[] = "NUVCB";
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory.c_str()), &::closedir);
    if (!dir) return 0;
    int deleted = 0;
    int seen = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
        if (++seen > MaxSweptEntries) break;
        // A name read from the directory is outside input: only plain names of our own pattern.
        const std::string name(entry->d_name);
        if (name.compare(0, sizeof Prefix - 1, Prefix) != 0 || name.find('/') != std::string::npos) continue;
        const std::string path = directory + "/" + name;
        KaPaxIo::FileDescriptor_t fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat info {};
        if (!fd || ::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
            info.st_size == 0)
            continue;
        if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) continue;  // a live process holds it
        // Still the file that was locked (not replaced in between).
        struct stat now {};
        if (::lstat(path.c_str(), &now) == 0 && now.st_ino == info.st_ino && now.st_dev == info.st_dev &&
            ::unlink(path.c_str()) == 0)
            ++deleted;
    }
    return deleted;
}

std::string NewRegistrationPath(const std::string& directory) {
    return directory + "/NUVCB" + KaSecCore::Uuid::GenerateUuid().ToString().Std();
}

KaPaxIo::FileDescriptor_t WriteRegistrationFile(const std::string& path, const RegistrationLines& lines) {
    std::string text;
    for (const auto& [key, value] : lines) text += key + "=" + value + "\r\n";
    KaPaxIo::FileDescriptor_t fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
    if (!fd)
        NUV_THROW(KaPaxIo::IOException_t, Cb,
                  Messages::Error(Messages::RegistrationFileFailed) << path << std::strerror(errno));
    // Held from before the first byte: a sweep never takes a file being written or in use.
    if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        DeleteIfRegularFile(path);
        NUV_THROW(KaPaxIo::IOException_t, Cb,
                  Messages::Error(Messages::RegistrationFileFailed) << path << std::strerror(error));
    }
    AddLive(path);
    for (size_t done = 0; done < text.size();) {
        const ssize_t wrote = ::write(fd.Get(), text.data() + done, text.size() - done);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            const int error = errno;
            DeleteIfRegularFile(path);
            NUV_THROW(KaPaxIo::IOException_t, Cb,
                      Messages::Error(Messages::RegistrationFileFailed) << path << std::strerror(error));
        }
        done += static_cast<size_t>(wrote);
    }
    return fd;
}

std::string RegistrationChecksum(const char* request, const std::string& path, const RegistrationLines& lines) {
    std::string text = request + path;
    for (const auto& [key, value] : lines) text += key + value;
    text += path;
    return KaNuvHttp::Encode::MD5Encode(text.c_str()).ToStdString();
}

bool IsRegularFile(const std::string& path) noexcept {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

void DeleteIfRegularFile(const std::string& path) noexcept {
    if (IsRegularFile(path)) ::unlink(path.c_str());
    try {
        std::lock_guard<std::mutex> lock(Live().mutex);
        Live().paths.erase(path);
    } catch (...) {
        // A lock that fails leaves the name for the exit's sweep, which finds the file gone.
    }
}

}  // namespace cbregfile_LNS
}  // namespace KaNuvCb
