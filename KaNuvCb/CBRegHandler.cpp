/*
 * Registers a file with the local broker from a retry thread and keeps at most one retry running
 * per normalised base path. The constructor puts its Control in a process-wide registry, then
 * stops any retry it displaced and deletes that retry's file. Run sends Register with the file
 * name and checksum after a wait, repeating until success, a final refusal, the file vanishing or
 * a stop request. Done deletes the handler, so a handler must be made with new and must not be
 * used after Done.
 */
#include "KaNuvCb/CBRegHandler.h"
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include "KaNuvCb/CBCommon.h"
#include "KaNuvCb/CBRegFile.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/CBPort.h"
#include "KaNuvHttp/client/LocateReply.h"
#include "KaNuvHttp/RequestDeniedByServerException.h"
#include "KaPaxMsg/Exception_t.h"

namespace KaNuvCb {

// What a retry thread shares with the rest of the process: a stop request, and
// whether a Register is on the wire.
struct CBRegHandler::Control {
    std::mutex mutex;
    std::condition_variable changed;
    bool stop = false;
    // True while a Register is being sent. Stop waits until it turns false again.
    bool sending = false;
    // A copy of the handler's file path, so whoever stops the retry can delete the file without
    // the handler itself.
    std::string filePath;

    // Asks the thread to end and waits out a Register it is sending.
    void Stop() {
        std::unique_lock<std::mutex> lock(mutex);
        stop = true;
        changed.notify_all();
        // Once this returns, no Register from this thread is in flight. The thread then ends at
        // its next check of `stop`.
        changed.wait(lock, [this] { return !sending; });
    }
};

namespace {

using namespace cbcommon_LNS;
using namespace cbregfile_LNS;

// Handlers constructed minus handlers destroyed.
std::atomic<int> running{0};

// The retry of each base path running in this process.
struct Registry {
    std::mutex mutex;
    // The key is the normalised base path, so "svc" and "/svc" share one slot.
    std::map<std::string, std::shared_ptr<CBRegHandler::Control>, std::less<>> retries;
};

Registry& Retries() {
    // Never freed: retry threads may still leave it while the process ends.
    static Registry* registry = new Registry;
    return *registry;
}

}  // namespace

CBRegHandler::CBRegHandler(const KaPaxArray::CharArray_t& basePath, const KaPaxArray::CharArray_t& filePath,
                           const KaPaxArray::CharArray_t& checksum, KaPaxIo::FileDescriptor_t fileLock)
    : basePath_(basePath),
      filePath_(filePath),
      fileLock_(std::move(fileLock)),
      checksum_(checksum),
      control_(std::make_shared<Control>()) {
    NUV_METHOD_TRACE(GetCbProcTracer, "CBRegHandler constructor");
    control_->filePath = filePath.ToStdString();
    ++running;
    std::shared_ptr<Control> previous;
    {
        Registry& registry = Retries();
        std::lock_guard<std::mutex> lock(registry.mutex);
        // operator[] creates an empty slot when this path has no retry yet.
        auto& slot = registry.retries[NormalisePath(basePath.View())];
        previous = std::move(slot);
        slot = control_;
    }
    // The displaced retry is stopped outside the registry lock, because Stop may wait for a send
    // to finish.
    if (previous) {
        previous->Stop();
        DeleteIfRegularFile(previous->filePath);
    }
}

CBRegHandler::~CBRegHandler() {
    NUV_METHOD_TRACE(GetCbProcTracer, "CBRegHandler destructor");
    {
        Registry& registry = Retries();
        std::lock_guard<std::mutex> lock(registry.mutex);
        auto it = registry.retries.find(NormalisePath(basePath_.View()));
        // The entry is erased only when it is still this handler's, because a newer handler for
        // the same path may have taken the slot.
        if (it != registry.retries.end() && it->second == control_) registry.retries.erase(it);
    }
    DeleteIfRegularFile(filePath_.ToStdString());
    --running;
}

void CBRegHandler::StopRetry(std::string_view basePath) {
    std::shared_ptr<Control> control;
    {
        Registry& registry = Retries();
        std::lock_guard<std::mutex> lock(registry.mutex);
        auto it = registry.retries.find(NormalisePath(basePath));
        if (it == registry.retries.end()) return;
        control = std::move(it->second);
        registry.retries.erase(it);
    }
    // Stopped outside the registry lock for the same reason as in the constructor.
    control->Stop();
    DeleteIfRegularFile(control->filePath);
}

int CBRegHandler::GetRunningCount() noexcept { return running.load(); }

bool CBRegHandler::TryOnce(const std::string& url, const std::string& body) {
    NUV_TRACE(GetCbTracer, 9, "CBRegHandler: sending register request");
    KaNuvHttp::HttpInputResponse response;
    try {
        response = SendToBroker("Register", url, body);
        const int status = std::atoi(response.GetStatus().GetCode());
        KaNuvHttp::LocateReply::EndUnwanted(response);
        // The return value means "try again": true only for 500, 503 and runtime failures, false
        // for success and for every other status.
        if (status == 200) {
            NUV_TRACE(GetCbTracer, 1, "CBClient: Registering successful");
            return false;
        }
        if (status == 500 || status == 503) {
            NUV_TRACE(GetCbTracer, 17, "CBClient: Registering failed, trying again.");
            return true;
        }
        NUV_TRACE(GetCbTracer, 17, "CBClient: Registering failed. Stopping thread.");
        return false;
    } catch (const KaNuvHttp::RequestDeniedByServerException& e) {
        // A refusal (403, or a 404 for which the broker located nothing) stays a refusal.
        KaNuvHttp::LocateReply::EndUnwanted(response);
        NUV_TRACE(GetCbTracer, 17, "CBClient: Registering failed. Stopping thread. " << e);
        return false;
    } catch (const KaPaxMsg::RuntimeException_t& e) {
        KaNuvHttp::LocateReply::EndUnwanted(response);
        NUV_TRACE(GetCbTracer, 17, "CBClient: Registration failed with exception: " << e);
        return true;
    }
}

void CBRegHandler::Run(const KaPaxThread::Thread_t&) {
    NUV_METHOD_TRACE(GetCbProcTracer, "CBRegHandler::Run(Thread const &)");
    const std::string url = BrokerScheme() + "://localhost:" + CBPort() + NormalisePath(basePath_.View());
    const std::string body = "File=" + filePath_.ToStdString() + "\r\nChecksum=" + checksum_.ToStdString() + "\r\n";
    const std::string file = filePath_.ToStdString();
    for (unsigned tries = 1;; ++tries) {
        if (!IsRegularFile(file)) {
            NUV_TRACE(GetCbTracer, 1, "CBRegHandler: An error occurred. Giving up on registering " << basePath_);
            break;
        }
        // The wait comes before every try, including the first. Tries 1 to FirstRetryCount wait
        // FirstRetryWaitMs, and every later try waits LaterRetryWaitMs.
        const int waitMs = tries <= static_cast<unsigned>(FirstRetryCount) ? FirstRetryWaitMs : LaterRetryWaitMs;
        {
            std::unique_lock<std::mutex> lock(control_->mutex);
            // Wakes early when Stop is called.
            control_->changed.wait_for(lock, std::chrono::milliseconds(waitMs), [this] { return control_->stop; });
            if (control_->stop) break;
            // Set under the same lock that checked `stop`. Either Stop sees `sending` and waits
            // for it, or this thread sees `stop` and sends nothing.
            control_->sending = true;
        }
        auto sent = [this] {
            std::lock_guard<std::mutex> lock(control_->mutex);
            control_->sending = false;
            control_->changed.notify_all();
            return control_->stop;
        };
        bool again = false;
        try {
            // The file may have gone during the wait.
            again = IsRegularFile(file) && TryOnce(url, body);
        } catch (...) {
            // Clears `sending` before rethrowing, so a Stop that is waiting can return.
            sent();
            throw;
        }
        // A stop requested during the send ends the loop even when another try was wanted.
        if (sent() || !again) break;
    }
    // The file is deleted however the loop ended.
    DeleteIfRegularFile(file);
}

// The handler deletes itself, which runs the destructor and its cleanup of the registry and the
// file.
void CBRegHandler::Done(bool) { delete this; }

}  // namespace KaNuvCb
