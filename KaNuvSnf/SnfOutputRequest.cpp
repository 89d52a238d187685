#include "KaNuvSnf/SnfOutputRequest.h"
#include <sys/stat.h>
#include <algorithm>
#include "KaNuvCore/Messages.h"
#include "KaNuvCore/Object.h"
#include "KaNuvCore/Quietly.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/HttpInputResponse.h"
#include "KaNuvSnf/FileHandler.h"
#include "KaNuvSnf/IForward.h"
#include "KaNuvSnf/INotify.h"
#include "KaNuvSnf/SnfOutputRequestImpl.h"
#include "KaNuvSnf/SnfStore.h"
#include "KaPaxIo/FileSystem_i.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxNet/URI_t.h"

namespace KaNuvSnf {

using KaNuvCore::Messages;
using KaPaxStr::String_t;

SnfOutputRequestImpl::SnfOutputRequestImpl(const SnfClient& client, SnfStore* store, IForward* forwarder,
                                           int inputBufferLimit, const SnfOutputRequest::Options& options)
    : client_(client), store_(store), forwarder_(forwarder), options_(options), inputBufferLimit_(inputBufferLimit) {
    if (!SnfOutputRequest::OptionsImpl::GetImpl(options_).SendDirectly()) {
        bufferedMode_ = true;
        fileMode_ = true;
    }
}

SnfOutputRequestImpl::~SnfOutputRequestImpl() { Abandon(); }

void SnfOutputRequestImpl::CheckSettingsOpen(const char* member) const {
    if (!settingsOpen_)
        NUV_THROW(KaPaxMsg::IllegalStateError_t, Snf, Messages::Error(Messages::SnfWriteAlreadyCalled) << member);
}

void SnfOutputRequestImpl::SetTimeout(int seconds) {
    CheckSettingsOpen("SnfOutputRequestImpl::SetTimeout()");
    timeout_ = seconds;
}

void SnfOutputRequestImpl::SetPriority(int priority) {
    CheckSettingsOpen("SnfOutputRequestImpl::SetPriority()");
    priority_ = std::max(priority, 0);
}

void SnfOutputRequestImpl::SetKeepStatus(bool keep) {
    CheckSettingsOpen("SnfOutputRequestImpl::SetKeepStatus()");
    keepStatus_ = keep;
}

void SnfOutputRequestImpl::AddTarget(const KaPaxNet::URI_t& target, const SnfOutputRequest::Options& options) {
    CheckSettingsOpen("SnfOutputRequestImpl::AddTarget()");
    const String_t text = target.ToString();
    if (std::find(targets_.begin(), targets_.end(), text) != targets_.end()) return;
    targets_.push_back(text);
    targetIds_.push_back(SnfOutputRequest::OptionsImpl::GetImpl(options).GetTargetID());
}

void SnfOutputRequestImpl::GetTargets(StringList& targets, StringList& targetIds) const {
    for (size_t i = 0; i < targets_.size(); ++i) {
        targets.Add(targets_[i]);
        targetIds.Add(targetIds_[i]);
    }
}

uint64_t SnfOutputRequestImpl::RoomLeft() const {
    const uint64_t limit = store_->GetMaxBufferSize();
    if (limit == 0) return UINT64_MAX;
    const uint64_t current = store_->GetCurrentBufferSize64();
    // Held at 0: a buffer already past its limit leaves no room, never a wrapped-around one.
    return current >= limit ? 0 : limit - current;
}

void SnfOutputRequestImpl::StartBodyFile() {
    rid_ = store_->AddRequest(*this, fullPath_, relativePath_, options_);
    // From here on the request is in the store: a failure below takes it out again.
    body_ = store_->GetFileHandler().CreateBodyStream(fullPath_, relativePath_);
}

void SnfOutputRequestImpl::CheckRoom() {
    if (byteCount_ <= room_) return;
    store_->CheckBufferLimitSize(priority_, byteCount_);
    // The buffer as it is after the check, without the bytes of this body written so far.
    room_ = RoomLeft();
}

void SnfOutputRequestImpl::WriteToFile(const char* data, int length) {
    body_.Write(data, length);
    byteCount_ += static_cast<uint64_t>(length);
    CheckRoom();
}

void SnfOutputRequestImpl::Write(const char* data, int length) {
    if (!open_)
        NUV_THROW(KaPaxIo::IOException_t, Snf,
                  Messages::Error(Messages::SnfStreamClosed) << "SnfOutputRequestImpl::Write()");
    if (length <= 0) return;
    try {
        if (settingsOpen_ && rid_ == 0) {
            settingsOpen_ = false;
            const bool toFile = bufferedMode_ || targets_.size() > 1 || length > inputBufferLimit_ ||
                                (!targets_.empty() && store_->IsTargetInBuffer(targets_.front()));
            if (toFile) {
                StartBodyFile();
                fileMode_ = true;
                byteCount_ = 0;
                room_ = RoomLeft();
            } else {
                memory_.clear();
            }
        }
        settingsOpen_ = false;
        // Computed in 64 bits: a negative limit, or one below the bytes held, never wraps.
        if (!fileMode_ && static_cast<int64_t>(inputBufferLimit_) - static_cast<int64_t>(memory_.size()) < length) {
            // The body no longer fits in memory: it moves to its body file.
            if (rid_ == 0) StartBodyFile();
            fileMode_ = true;
            body_.Write(memory_.data(), static_cast<int>(memory_.size()));
            memory_.clear();
            memory_.shrink_to_fit();
            byteCount_ = 0;
            room_ = RoomLeft();
            WriteToFile(data, length);
            return;
        }
        if (fileMode_) {
            if (rid_ == 0) {
                StartBodyFile();
                byteCount_ = 0;
                room_ = RoomLeft();
            }
            WriteToFile(data, length);
        } else {
            memory_.append(data, static_cast<size_t>(length));
        }
    } catch (...) {
        // A body that could not be written, or that the buffer has no room for, is not sent; the
        // request leaves the store at once rather than hold its target's queue.
        open_ = false;
        Abandon();
        throw;
    }
}

void SnfOutputRequestImpl::Flush() {
    if (fileMode_ && !body_.IsNull()) body_.Flush();
}

void SnfOutputRequestImpl::Close() {
    keepStatus_ = false;
    open_ = false;
    settingsOpen_ = false;
    Abandon();
}

void SnfOutputRequestImpl::Abandon() noexcept {
    if (rid_ == 0 || stored_) return;
    const unsigned int rid = rid_;
    rid_ = 0;
    if (!body_.IsNull()) KaNuvCore::Quietly([&] { body_.Close(); });
    body_ = KaPaxIo::OutputStream_t();
    // Record, body and index entry go: a request being written holds its target's queue.
    KaNuvCore::Quietly([&] { store_->Cancel(rid); });
    NUV_TRACE(GetSnfProcTracer, 1, "SnfOutputRequestImpl: request " << rid << " dropped before Send");
}

bool SnfOutputRequestImpl::SendDirectly() {
    SnfOutputRequest::Options options;
    SnfOutputRequest::OptionsImpl& impl = SnfOutputRequest::OptionsImpl::GetImpl(options);
    impl.SetTargetID(targetIds_.front());
    impl.SetHttpMethod(SnfOutputRequest::OptionsImpl::GetImpl(options_).GetHttpMethod());
    const bool rcMode = store_->GetRcMode();
    impl.SetRcMode(rcMode);
    const bool keep = rcMode || forwarder_->GetKeepConnections();
    const KaPaxNet::URI_t target(targets_.front());
    const KaPaxArray::CharArray_t data(memory_.data(), static_cast<int>(memory_.size()));
    INotify* handler = store_->GetNotificationHandler();
    KaNuvHttp::HttpInputResponse response;
    const int result = handler ? forwarder_->Forward(target, data, keep, options, response)
                               : forwarder_->Forward(target, data, keep, options);
    struct CloseResponse {
        KaNuvHttp::HttpInputResponse& response;
        ~CloseResponse() {
            if (!response.IsNull()) KaNuvCore::Quietly([&] { response.Close(); });
        }
    } closeResponse{response};
    // In RC mode the handler judges whatever the target answered (a node that cannot open a data
    // channel says so over its administration channel): a request it has answered is not stored
    // to be sent again, only one that got no answer.
    const bool answered = handler && rcMode && !response.IsNull();
    if (result != IForward::SNF_FW_SUCCEEDED && !answered) return false;
    if (handler && rcMode) {
        try {
            handler->RequestProcessingFinished(0, response, target);
        } catch (...) {
            NUV_TRACE(GetSnfProcTracer, 1, "Exception caught in RequestProcessingFinished()");
            open_ = false;
            throw;
        }
    }
    return true;
}

void SnfOutputRequestImpl::Complete() {
    if (!body_.IsNull()) body_.Close();
    body_ = KaPaxIo::OutputStream_t();
    struct stat st {};
    if (KaPaxIo::FileSystem_i::Current().Stat(fullPath_.c_str(), st) == 0) {
        // The body's name is on the disk before the request counts as complete.
        store_->GetFileHandler().SyncBodyDirectory(fullPath_);
        store_->UpdateFileSize(rid_, static_cast<uint64_t>(st.st_size));
    } else {
        NUV_TRACE(GetSnfProcTracer, 1, "File: " << fullPath_ << " doesn't exist!");
    }
    store_->SetValidFlag(rid_);
    stored_ = true;
    open_ = false;
}

unsigned int SnfOutputRequestImpl::Send() {
    if (!open_)
        NUV_THROW(KaPaxIo::IOException_t, Snf,
                  Messages::Error(Messages::SnfStreamClosed) << "SnfOutputRequestImpl::Send()");
    settingsOpen_ = false;
    try {
        if (!fileMode_) {
            // Several targets are never offered to the first alone, and a request never overtakes
            // one buffered for its target (also one buffered since the first byte was written).
            if (targets_.size() == 1 && !store_->IsTargetInBuffer(targets_.front()) && SendDirectly()) return 0;
            fileMode_ = true;
        }
        if (rid_ == 0) {
            // A body that never reached a file: stored now with what memory holds (perhaps nothing).
            StartBodyFile();
            if (!memory_.empty()) body_.Write(memory_.data(), static_cast<int>(memory_.size()));
            memory_.clear();
        }
        Complete();
        return rid_;
    } catch (...) {
        open_ = false;
        Abandon();
        throw;
    }
}

// ---------------------------------------------------------------------------------------------
// SnfOutputRequest

namespace {

SnfOutputRequestImpl* RequestImpl(KaPaxIo::OutputStreamImpl_t* impl, const char* member, const char* file, int line) {
    if (!impl) KaNuvCore::Object::ThrowNullHandle(KaNuvCore::ExceptionTracer::Snf, member, file, line);
    return static_cast<SnfOutputRequestImpl*>(impl);
}

}  // namespace

#define SNF_REQUEST_IMPL(member) RequestImpl(GetImpl(), "SnfOutputRequest::" member "()", __FILE__, __LINE__)

SnfOutputRequest::SnfOutputRequest(SnfOutputRequestImpl* impl) : KaPaxIo::OutputStream_t(impl) {}

SnfOutputRequestImpl* SnfOutputRequest::operator->() const { return SNF_REQUEST_IMPL("operator->"); }

void SnfOutputRequest::SetTimeout(int seconds) const { SNF_REQUEST_IMPL("SetTimeout")->SetTimeout(seconds); }
void SnfOutputRequest::SetPriority(int priority) const { SNF_REQUEST_IMPL("SetPriority")->SetPriority(priority); }
void SnfOutputRequest::SetKeepStatus(bool keep) const { SNF_REQUEST_IMPL("SetKeepStatus")->SetKeepStatus(keep); }
void SnfOutputRequest::AddTarget(const KaPaxNet::URI_t& target, const Options& options) const {
    SNF_REQUEST_IMPL("AddTarget")->AddTarget(target, options);
}
void SnfOutputRequest::AddTarget(const KaPaxNet::URI_t& target) const {
    SNF_REQUEST_IMPL("AddTarget")->AddTarget(target, Options());
}
unsigned int SnfOutputRequest::Send() const { return SNF_REQUEST_IMPL("Send")->Send(); }

#undef SNF_REQUEST_IMPL

}  // namespace KaNuvSnf
