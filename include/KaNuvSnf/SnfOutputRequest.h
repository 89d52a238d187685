// The settings of one store-and-forward request (SnfOutputRequest::Options): the target ID the
// target's server must present, whether the request may be sent at once, the HTTP method, and
// whether an attempt runs in RC mode.
#pragma once
#include "KaNuvHttp/HttpMethod.h"
#include "KaPaxIo/OutputStream_t.h"
#include "KaPaxStr/String_t.h"

namespace KaNuvSnf {

class SnfOutputRequest : public KaPaxIo::OutputStream_t {
public:
    class Options;
    class OptionsImpl;

    SnfOutputRequest() = default;
    ~SnfOutputRequest() override = default;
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
