#include "KaNuvCb/CBRegFile.h"
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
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

std::string RegistrationDirectory(const char* traceTag) {
    const std::string directory = KaPaxRuntime::Dir_t::Path(KaPaxRuntime::Dir_t::Temp, "nuv").Std();
    NUV_TRACE(GetCbTracer, 9, traceTag << ": TmpDir: " << directory.c_str());
    struct stat info {};
    if (::lstat(directory.c_str(), &info) != 0 && ::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST)
        NUV_TRACE(GetCbTracer, 1, traceTag << ": could not create temporary directory: " << directory.c_str());
    return directory;
}

std::string NewRegistrationPath(const std::string& directory) {
    return directory + "/NUVCB" + KaSecCore::Uuid::GenerateUuid().ToString().Std();
}

void WriteRegistrationFile(const std::string& path, const RegistrationLines& lines) {
    std::string text;
    for (const auto& [key, value] : lines) text += key + "=" + value + "\r\n";
    KaPaxIo::FileDescriptor_t fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
    if (!fd)
        NUV_THROW(KaPaxIo::IOException_t, Cb,
                  Messages::Error(Messages::RegistrationFileFailed) << path << std::strerror(errno));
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
    if (const int error = fd.Close()) {
        DeleteIfRegularFile(path);
        NUV_THROW(KaPaxIo::IOException_t, Cb,
                  Messages::Error(Messages::RegistrationFileFailed) << path << std::strerror(error));
    }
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
}

}  // namespace cbregfile_LNS
}  // namespace KaNuvCb
