// The file-transfer client over a messenger's HTTP client.
#include "KaNuvFx/FxClient.h"
#include <string>
#include "KaNuvCore/HandleSite.h"
#include "KaNuvCore/Messages.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvFx/FxClientImpl.h"
#include "KaNuvFx/FxConfigLevels.h"
#include "KaNuvFx/FxTransfer.h"
#include "KaNuvMsg/MessengerImpl.h"
#include "KaPaxIo/IOException_t.h"

namespace KaNuvFx {

namespace {

using KaNuvCore::Messages;

// Requests of the messenger's HTTP client, the server proving the transfer's target ID.
class MessengerTransport : public FxTransport {
public:
    // The HTTP client is taken from the messenger once, and the target ID is kept for every
    // transfer request made through this transport.
    MessengerTransport(const KaNuvMsg::Messenger& messenger, const KaPaxStr::String_t& targetId)
        : client_(messenger->GetHttpClient()), targetId_(targetId) {}
    // Transfer requests carry the target ID in their options.
    KaNuvHttp::HttpOutputRequest CreateTransfer(const KaNuvHttp::HttpMethod& method,
                                                const KaPaxNet::URI_t& uri) const override {
        return client_.CreateRequest(method, uri, KaNuvHttp::HttpOutputRequest::Options(false, false, targetId_));
    }
    // A probe is a HEAD request with pipelining on and no target ID.
    KaNuvHttp::HttpOutputRequest CreateProbe(const KaPaxNet::URI_t& uri) const override {
        return client_.CreateRequest(KaNuvHttp::HttpMethod(KaNuvHttp::HttpMethod::HEAD), uri,
                                     KaNuvHttp::HttpOutputRequest::Options().PipelineRequest(true));
    }

private:
    KaNuvHttp::HttpClient client_;
    KaPaxStr::String_t targetId_;
};

// Only the fields common to get and put are filled here. The caller sets tries and blockBytes,
// because GetFile and PutFile choose them differently. The mode is cast from FxMode, so the two
// enumerations must keep matching values.
FxTransferSpec Spec(const KaPaxStr::String_t& remoteName, const KaPaxStr::String_t& localFile,
                    const KaPaxNet::URI_t& uri, const FxClient::OptionsImpl& options) {
    FxTransferSpec spec;
    spec.remoteName = remoteName;
    spec.localFile = localFile;
    spec.uri = uri;
    spec.firstByte = options.GetFirstByte();
    spec.lastByte = options.GetLastByte();
    spec.mode = static_cast<FxTransport::Mode>(options.GetFxMode());
    return spec;
}

}  // namespace

void FxClient::OptionsImpl::SetMaximumRetries(int retries) {
    // Zero or a negative count is refused with an exception, and the former value stays.
    if (retries <= 0) NUV_THROW(KaPaxMsg::IllegalStateError_t, FxClient, Messages::Error(Messages::FxRetriesBelowOne));
    maxRetries_ = retries;
}

FxClientImpl::FxClientImpl(const KaPaxConfig::Configuration_t& config, const KaNuvMsg::Messenger& messenger)
    : messenger_(messenger) {
    NUV_METHOD_TRACE(GetFxProcTracer, "FxClient constructor");
    const FxConfigLevels levels(config);
    // A level counts only with a value other than 0, so a setting left at 0 on all three levels
    // keeps the member's default.
    if (const int v = levels.GetInt("FX_MAX_RETRIES")) maxRetries_ = v;
    if (const int v = levels.GetInt("BUFFERSIZE_OUTPUT_STREAM")) outputBufferBytes_ = v;
    if (const int v = levels.GetInt("BUFFERSIZE_INPUT_STREAM")) inputBufferBytes_ = v;
}

FxClientImpl::~FxClientImpl() = default;

std::string FxClientImpl::CalculateRange(int firstByte, int lastByte) {
    return FxTransfer::CalculateRange(firstByte, lastByte);
}

int FxClientImpl::GetStartByte(const KaPaxStr::String_t& uriText, const KaPaxStr::String_t& remoteName,
                               const KaPaxStr::String_t& targetId) const {
    // A transport is made for this one call, carrying the given target ID.
    return FxTransfer::GetStartByte(MessengerTransport(messenger_, targetId), uriText, remoteName);
}

KaNuvMsg::MsgStatus FxClientImpl::GetFile(const KaPaxStr::String_t& remoteName, const KaPaxStr::String_t& localFile,
                                          const KaPaxNet::URI_t& uri, const FxClient::Options& options) const {
    const FxClient::OptionsImpl& o = *FxClient::OptionsImpl::GetImpl(options);
    FxTransferSpec spec = Spec(remoteName, localFile, uri, o);
    // Only -1 falls back to the client's configured count.
    spec.tries = o.GetMaximumRetries() == -1 ? maxRetries_ : o.GetMaximumRetries();
    // The configured input buffer size is passed with the default input size, 0 when no level set
    // one.
    spec.blockBytes = FxTransfer::BlockBytes(inputBufferBytes_, FxDefaultInputBufferBytes);
    const KaNuvHttp::HttpStatus status =
        FxTransfer::Get(MessengerTransport(messenger_, o.GetTargetID()), spec, Messages::FxLocalFileExists);
    // A failed download returns its status text and throws nothing, unlike PutFile.
    return KaNuvMsg::MsgStatus(status.GetMsg());
}

KaNuvMsg::MsgStatus FxClientImpl::PutFile(const KaPaxStr::String_t& localFile, const KaPaxStr::String_t& remoteName,
                                          const KaPaxNet::URI_t& uri, const FxClient::Options& options) const {
    const FxClient::OptionsImpl& o = *FxClient::OptionsImpl::GetImpl(options);
    FxTransferSpec spec = Spec(remoteName, localFile, uri, o);
    // Any count below 1 falls back to the client's configured count.
    spec.tries = o.GetMaximumRetries() >= 1 ? o.GetMaximumRetries() : maxRetries_;
    spec.blockBytes = FxTransfer::BlockBytes(outputBufferBytes_, FxDefaultOutputBufferBytes);
    const FxPutResult result = FxTransfer::Put(MessengerTransport(messenger_, o.GetTargetID()), spec);
    // A status outside the library's table (507) is told by the reply's own reason phrase, or
    // its code when the reply has none.
    const std::string text = *result.status.GetMsg()  ? result.status.GetMsg()
                             : !result.reason.empty() ? result.reason
                                                      : result.status.GetCode();
    // A refused upload returns its text, and any other status than OK throws. For example, a 507
    // whose reply has no table message but the reason "Insufficient Storage" throws with that
    // reason.
    if (!result.refused && result.status != KaNuvHttp::HttpStatus::OK)
        NUV_THROW(KaPaxIo::IOException_t, FxClient, KaPaxMsg::Message_t(text.c_str(), KaPaxMsg::Severity_t::Error));
    return KaNuvMsg::MsgStatus(text.c_str());
}

FxClient::Options::Options() : impl_(new OptionsImpl) {}
// A copy gets its own OptionsImpl, so changing one Options object never changes another.
FxClient::Options::Options(const Options& other) : impl_(new OptionsImpl(*other.impl_)) {}
FxClient::Options& FxClient::Options::operator=(const Options& other) {
    // Assignment copies into the existing implementation, and self-assignment is skipped.
    if (this != &other) *impl_ = *other.impl_;
    return *this;
}
FxClient::Options::~Options() { delete impl_; }
// Each setter returns *this, so calls chain, as in Options().SetFxMode(m).SetFirstByte(0).
FxClient::Options& FxClient::Options::SetFxMode(FxMode mode) {
    impl_->SetFxMode(mode);
    return *this;
}
FxClient::Options& FxClient::Options::SetTargetID(const KaPaxStr::String_t& targetId) {
    impl_->SetTargetID(targetId);
    return *this;
}
FxClient::Options& FxClient::Options::SetFirstByte(int firstByte) {
    impl_->SetFirstByte(firstByte);
    return *this;
}
FxClient::Options& FxClient::Options::SetLastByte(int lastByte) {
    impl_->SetLastByte(lastByte);
    return *this;
}
FxClient::Options& FxClient::Options::SetMaximumRetries(int retries) {
    // An invalid count throws here, at the setter, and not at the transfer.
    impl_->SetMaximumRetries(retries);
    return *this;
}

FxClient::FxClient(const KaPaxConfig::Configuration_t& config) {
    // The client's own messenger is made send-only and passed with the configuration to
    // FxClientImpl's constructor.
    const KaNuvMsg::Messenger messenger(config, KaNuvMsg::Messenger::Options().SendOnly(true));
    NUV_CREATE_IMPL(FxClientImpl, FxClient, "FxClient::FxClient()", config, messenger);
}

FxClient::FxClient(const KaPaxConfig::Configuration_t& config, const KaNuvMsg::Messenger& messenger) {
    // A null messenger is refused before any implementation is made.
    if (messenger.IsNull())
        NUV_THROW(KaPaxMsg::IllegalArgumentError_t, FxClient, Messages::Error(Messages::FxClientNoMessenger));
    NUV_CREATE_IMPL(FxClientImpl, FxClient, "FxClient::FxClient()", config, messenger);
}

FxClient::~FxClient() = default;

KaNuvMsg::MsgStatus FxClient::GetFile(const KaPaxStr::String_t& remoteName, const KaPaxStr::String_t& localFile,
                                      const KaPaxNet::URI_t& uri, const Options& options) const {
    // Each public call forwards to FxClientImpl, naming itself in the string.
    return NUV_IMPL(FxClientImpl, FxClient, "FxClient::GetFile()")->GetFile(remoteName, localFile, uri, options);
}

KaNuvMsg::MsgStatus FxClient::PutFile(const KaPaxStr::String_t& localFile, const KaPaxStr::String_t& remoteName,
                                      const KaPaxNet::URI_t& uri, const Options& options) const {
    return NUV_IMPL(FxClientImpl, FxClient, "FxClient::PutFile()")->PutFile(localFile, remoteName, uri, options);
}

KaNuvMsg::Messenger FxClient::GetMessenger() const {
    return NUV_IMPL(FxClientImpl, FxClient, "FxClient::GetMessenger()")->GetMessenger();
}

// The stored implementation pointer is cast to FxClientImpl.
FxClientImpl* FxClient::operator->() const { return static_cast<FxClientImpl*>(impl); }

}  // namespace KaNuvFx
