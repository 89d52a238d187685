// The file-transfer client's engine: the messenger whose HTTP client makes the requests, the
// configured number of tries and block sizes; and the options of one transfer.
#pragma once
#include <string>
#include "KaNuvFx/FxClient.h"
#include "KaNuvHttp/HttpOutputRequest.h"
#include "KaPaxRef/RefCounted_t.h"

namespace KaNuvFx {

class FxTransport;

// Tries of a transfer and block sizes in bytes when the configuration sets none.
constexpr int FxDefaultMaxRetries = 3;
constexpr int FxDefaultOutputBufferBytes = 8192;
constexpr int FxDefaultInputBufferBytes = 8192;

class FxClient::OptionsImpl {
public:
    static OptionsImpl* GetImpl(const Options& options) { return options.impl_; }

    void SetTargetID(const KaPaxStr::String_t& targetId) {
        targetId_ = targetId;
        targetIdSet_ = true;
    }
    KaPaxStr::String_t GetTargetID() const { return targetId_; }
    bool TargetIDSet() const { return targetIdSet_; }
    void SetFxMode(FxMode mode) { mode_ = mode; }
    FxMode GetFxMode() const { return mode_; }
    void SetFirstByte(int firstByte) { firstByte_ = firstByte; }
    int GetFirstByte() const { return firstByte_; }
    void SetLastByte(int lastByte) { lastByte_ = lastByte; }
    int GetLastByte() const { return lastByte_; }
    // 0 or less throws IllegalStateError_t (message 115) and keeps the value.
    void SetMaximumRetries(int retries);
    int GetMaximumRetries() const { return maxRetries_; }

private:
    KaPaxStr::String_t targetId_;
    bool targetIdSet_ = false;
    FxMode mode_ = Overwrite;
    int firstByte_ = 0;
    int lastByte_ = -1;
    int maxRetries_ = -1;
};

class FxClientImpl : public KaPaxRef::RefCounted_t {
public:
    FxClientImpl(const KaPaxConfig::Configuration_t& config, const KaNuvMsg::Messenger& messenger);
    ~FxClientImpl() override;
    void DestroyThis() override { delete this; }

    KaNuvMsg::MsgStatus GetFile(const KaPaxStr::String_t& remoteName, const KaPaxStr::String_t& localFile,
                                const KaPaxNet::URI_t& uri, const FxClient::Options& options) const;
    KaNuvMsg::MsgStatus PutFile(const KaPaxStr::String_t& localFile, const KaPaxStr::String_t& remoteName,
                                const KaPaxNet::URI_t& uri, const FxClient::Options& options) const;
    KaNuvMsg::Messenger GetMessenger() const { return messenger_; }
    int GetMaximumRetries() const { return maxRetries_; }
    int GetOutputBufferSize() const { return outputBufferBytes_; }
    int GetInputBufferSize() const { return inputBufferBytes_; }

    // The "Range" value of a download from `firstByte` to `lastByte`; "" when none goes out.
    static std::string CalculateRange(int firstByte, int lastByte);
    // The start byte the server reports for an upload to `uriText`, -1 when none.
    int GetStartByte(const KaPaxStr::String_t& uriText, const KaPaxStr::String_t& remoteName,
                     const KaPaxStr::String_t& targetId) const;

private:
    KaNuvMsg::Messenger messenger_;
    int maxRetries_ = FxDefaultMaxRetries;
    int outputBufferBytes_ = FxDefaultOutputBufferBytes;
    int inputBufferBytes_ = FxDefaultInputBufferBytes;
};

}  // namespace KaNuvFx
