// The stream into which the application writes the body of one store-and-forward request, with
// its targets, priority, time-out and keep-status set before the first byte. Send offers a small
// body for one target with nothing waiting for it to the target at once, and buffers everything
// else; it returns the request ID under which the request was buffered, or 0 when it was
// delivered directly. Also the settings of one request (SnfOutputRequest::Options): the target ID
// the target's server must present, whether the request may be sent at once, the HTTP method, and
// whether an attempt runs in RC mode.
#pragma once
#include "KaNuvHttp/HttpMethod.h"
#include "KaPaxIo/OutputStream_t.h"
#include "KaPaxStr/String_t.h"

namespace KaPaxNet {
class URI_t;
}

namespace KaNuvSnf {

class SnfOutputRequestImpl;

class SnfOutputRequest : public KaPaxIo::OutputStream_t {
public:
    class Options;
    class OptionsImpl;

    // An empty handle: every operation below throws message 16 on it.
    SnfOutputRequest() = default;
    explicit SnfOutputRequest(SnfOutputRequestImpl* impl);
    ~SnfOutputRequest() override = default;
    SnfOutputRequestImpl* operator->() const;

    // Each of the four is refused (message 165) after the first Write.
    // Seconds; 0 or less: no expiry.
    void SetTimeout(int seconds) const;
    // Negative values are stored as 0.
    void SetPriority(int priority) const;
    // Keep the request's record after delivery.
    void SetKeepStatus(bool keep) const;
    // A further target with the target ID of `options` (its other settings are not used); a target
    // already added is not added twice.
    void AddTarget(const KaPaxNet::URI_t& target, const Options& options) const;
    void AddTarget(const KaPaxNet::URI_t& target) const;

    // Finishes the request: its request ID, or 0 when it was delivered directly. A request whose
    // record or body could not be stored is cancelled and the failure passes out.
    unsigned int Send() const;
};

class SnfOutputRequest::Options {
public:
    // No target ID, sent directly, PUT, not in RC mode.
    Options();
    // A copy owns an implementation of its own.
    Options(const Options& other);
    Options& operator=(const Options& other);
    ~Options();

    Options& SetTargetID(KaPaxStr::String_t const& targetId);
    Options& SendDirectly(bool sendDirectly);
    Options& SetHttpMethod(KaNuvHttp::HttpMethod const& method);

private:
    friend class OptionsImpl;
    OptionsImpl* impl_;
};

class SnfOutputRequest::OptionsImpl {
public:
    static OptionsImpl& GetImpl(Options const& options) { return *options.impl_; }

    void SetTargetID(KaPaxStr::String_t const& targetId) { targetId_ = targetId; }
    KaPaxStr::String_t const& GetTargetID() const noexcept { return targetId_; }
    // Whether a non-empty target ID is set.
    bool TargetIDSet() const noexcept { return !targetId_.IsEmpty(); }
    void SendDirectly(bool sendDirectly) noexcept { sendDirectly_ = sendDirectly; }
    bool SendDirectly() const noexcept { return sendDirectly_; }
    void SetHttpMethod(KaNuvHttp::HttpMethod const& method) { method_ = method; }
    KaNuvHttp::HttpMethod const& GetHttpMethod() const noexcept { return method_; }
    // Set by the library from the client's RC-mode flag, not by the application.
    void SetRcMode(bool rcMode) noexcept { rcMode_ = rcMode; }
    bool GetRcMode() const noexcept { return rcMode_; }

private:
    KaPaxStr::String_t targetId_{""};
    bool sendDirectly_ = true;
    KaNuvHttp::HttpMethod method_{KaNuvHttp::HttpMethodTable::PUT};
    bool rcMode_ = false;
};

}  // namespace KaNuvSnf
