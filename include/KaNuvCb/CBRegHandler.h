// The body of one "CB Client register thread": retries a registration whose first
// try failed until the broker accepts or refuses it, its file disappears, or this
// process deregisters the path.
#pragma once
#include <memory>
#include <string_view>
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxIo/FileDescriptor_t.h"
#include "KaPaxThread/Runnable_i.h"

namespace KaNuvCb {

class CBRegHandler : public KaPaxThread::Runnable_i {
public:
    // Waits between the first tries, and how many of them.
    static constexpr int FirstRetryWaitMs = 1000;
    static constexpr int FirstRetryCount = 5;
    // Wait between the later tries.
    static constexpr int LaterRetryWaitMs = 60000;

    // Takes the place of a retry of the same base path that runs in this process. `fileLock`, the
    // registration file's locked descriptor, is held until the handler ends.
    CBRegHandler(const KaPaxArray::CharArray_t& basePath, const KaPaxArray::CharArray_t& filePath,
                 const KaPaxArray::CharArray_t& checksum, KaPaxIo::FileDescriptor_t fileLock = {});
    // Deletes the registration file if it still is a regular file.
    ~CBRegHandler() override;
    CBRegHandler(const CBRegHandler&) = delete;
    CBRegHandler& operator=(const CBRegHandler&) = delete;

    void Run(const KaPaxThread::Thread_t& thread) override;
    // Destroys the handler, whatever the flag.
    void Done(bool normalEnd) override;

    // Ends the retry of `basePath` (compared with a '/' in front) that runs in this
    // process, after a Register it has on the wire, and deletes its file. Nothing when none runs.
    static void StopRetry(std::string_view basePath);
    // Retry handlers alive in this process.
    static int GetRunningCount() noexcept;

    struct Control;

private:
    // Sends one Register; whether to try again.
    bool TryOnce(const std::string& url, const std::string& body);

    KaPaxArray::CharArray_t basePath_;
    KaPaxArray::CharArray_t filePath_;
    KaPaxIo::FileDescriptor_t fileLock_;
    KaPaxArray::CharArray_t checksum_;
    std::shared_ptr<Control> control_;
};

}  // namespace KaNuvCb
