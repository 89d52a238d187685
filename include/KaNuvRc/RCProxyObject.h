// One configured reverse-channel proxy of a node ("host:port,coreID,maxChannels") with the live
// state of the node's administration channel to it. Not locked itself: its proxy list's owner
// (the establisher) reads and changes it under its own mutex.
#pragma once
#include "KaNuvHttp/Encode.h"
#include "KaNuvHttp/NUVReverseChannelHandler.h"
#include "KaNuvRc/RCProxyStatus.h"
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxStr/String_t.h"

namespace KaNuvRc {

class RCProxyObject {
public:
    // The port of an entry that names none.
    static constexpr const char* DefaultPort = "9090";

    // Parses one proxy entry as given (not trimmed) and stamps the status time; the state is
    // Pending with the text "Pending".
    explicit RCProxyObject(KaPaxStr::String_t entry);
    RCProxyObject(const RCProxyObject&) = delete;
    RCProxyObject& operator=(const RCProxyObject&) = delete;

    // "host:port": names the proxy everywhere, compared exactly.
    KaPaxStr::String_t GetKey() const;
    const KaPaxStr::String_t& GetHost() const { return host_; }
    const KaPaxStr::String_t& GetPort() const { return port_; }
    const KaPaxStr::String_t& GetCoreID() const { return coreId_; }
    unsigned int GetMaxChannels() const { return maxChannels_; }

    // A copy of the state and its reason text.
    KaNuvHttp::RcStatusEntry GetStatus() const { return status_; }
    int GetState() const { return status_.state; }
    // The transition rule: the same state changes nothing, not even the text; leaving Opened for
    // Failed or Pending stamps the time and resets the failure count; any other move into or out
    // of Opened stamps the time. False when the state stayed.
    bool SetStatus(const KaNuvHttp::RcStatusEntry& status);

    int GetFailureCount() const { return failureCount_; }
    void SetFailureCount(int count) { failureCount_ = count; }
    // Local time of creation and of the transitions, "06 Nov 1994 08:49:37".
    const char* GetStatusTime() const { return statusTime_; }
    void StampStatusTime();
    int GetAttemptDuration() const { return attemptDurationMs_; }
    void SetAttemptDuration(int ms) { attemptDurationMs_ = ms; }
    const KaPaxArray::CharArray_t& GetClientAppName() const { return clientAppName_; }
    void SetClientAppName(const KaPaxArray::CharArray_t& name) { clientAppName_ = name; }
    const KaPaxArray::CharArray_t& GetOriginatorID() const { return originatorId_; }
    void SetOriginatorID(const KaPaxArray::CharArray_t& id) { originatorId_ = id; }
    // Milliseconds since the epoch at the end of the last attempt.
    long long GetLastAttemptTime() const { return lastAttemptTimeMs_; }
    void SetLastAttemptTime(long long ms) { lastAttemptTimeMs_ = ms; }
    // The longer text of the last failure.
    const KaPaxStr::String_t& GetStatusInformation() const { return statusInformation_; }
    void SetStatusInformation(const KaPaxStr::String_t& text) { statusInformation_ = text; }

    // The same proxy: same port and the same non-empty core ID, else the same host, where a short
    // name equals its dotted form ("node1" and "node1.domain").
    bool operator==(const RCProxyObject& other) const;

    // Only while Failed: the application-log warning that the proxy will not be tried again.
    void SendFailureEvent(const KaPaxStr::String_t& ownHost, const KaPaxStr::String_t& reason) const;

private:
    KaPaxStr::String_t host_;
    KaPaxStr::String_t port_{DefaultPort};
    KaPaxStr::String_t coreId_;
    KaNuvHttp::RcStatusEntry status_;
    unsigned int maxChannels_ = 0;
    int failureCount_ = 0;
    char statusTime_[KaNuvHttp::HttpDateBufferBytes] = {};
    int attemptDurationMs_ = 0;
    KaPaxArray::CharArray_t clientAppName_;
    KaPaxArray::CharArray_t originatorId_;
    long long lastAttemptTimeMs_ = 0;
    KaPaxStr::String_t statusInformation_;
};

}  // namespace KaNuvRc
