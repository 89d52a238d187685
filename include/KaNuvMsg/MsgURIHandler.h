// The messenger's default handler on its dispatcher: finds the message handler registered for a
// request's path, refuses what may not reach it, serialises handlers that are not thread-safe,
// reads memory-based bodies (and those of handlers that run one message at a time) first and hands
// the message to the handler.
#pragma once
#include "KaNuvHttp/HttpInputRequest.h"
#include "KaNuvHttp/URIHandler.h"
#include "KaPaxNet/URI_t.h"

namespace KaNuvMsg {

class MessengerImpl;
struct RegSet;

class MsgURIHandler : public KaNuvHttp::URIHandler {
public:
    // Bytes of a memory-based message body read before its handler runs; a larger body is answered
    // 413 and its connection closed.
    static constexpr int MaxMemoryBodyBytes = 256 * 1024 * 1024;
    // Read time-out of a memory-based body until the messenger sets its server's DISP_READ_TIMEOUT.
    static constexpr int DefaultReadTimeoutMs = 1000;
    // A request for the messenger's own paths that came before its first handler registered waits
    // for it at most the server's REQUEST_TIMEOUT; then (or when the messenger closes first) it is
    // answered 503 with this "Retry-After".
    static constexpr int NoHandlerYetRetryAfterSeconds = 5;

    explicit MsgURIHandler(MessengerImpl* messenger);
    ~MsgURIHandler() override;

    // `uri` is the request URI as it came (the dispatcher does not rewrite it for its default handler).
    void Process(KaNuvHttp::HttpInputRequest& request, const KaPaxNet::URI_t& uri) override;
    const char* GetURI() override { return "/"; }
    // Message handlers are serialised by their own mutexes, not by the dispatcher.
    bool GetThreadAwareFlag() const override { return true; }
    // Bodies are read here, per message handler.
    bool GetMemoryBasedFlag() const override { return false; }
    void Attach() override;
    void Detach() override;

    void SetReadTimeout(int milliseconds) noexcept { readTimeoutMs_ = milliseconds; }
    int GetReadTimeout() const noexcept { return readTimeoutMs_; }

    // 404 and 403, with a body length of 0; the connection stays usable.
    static void NotFoundReply(KaNuvHttp::HttpInputRequest& request);
    static void UnauthorizedReply(KaNuvHttp::HttpInputRequest& request);
    // 503 with "Retry-After" (NoHandlerYetRetryAfterSeconds), a body length of 0.
    static void NoHandlerYetReply(KaNuvHttp::HttpInputRequest& request);

private:
    // Whether the request may reach the found handler (asked while its delivery is entered).
    static bool MayReach(KaNuvHttp::HttpInputRequest& request, const RegSet& entry);
    // No handler found for the request: before the messenger's first handler registered, a request
    // for its own paths waits for that handler (bounded) and is looked up again. False: answered.
    bool FoundAfterFirstHandler(KaNuvHttp::HttpInputRequest& request, KaPaxNet::URI_t& target, RegSet& entry);
    // The whole body into memory: a memory-based handler's, at most MaxMemoryBodyBytes; or, for a
    // streamed handler that runs one message at a time (`streamed`), gathered before its turn.
    void ReceiveBody(KaNuvHttp::HttpInputRequest& request, bool streamed);
    void Deliver(KaNuvHttp::HttpInputRequest& request, const KaPaxNet::URI_t& uri, const RegSet& entry);

    MessengerImpl* const messenger_;
    int readTimeoutMs_ = DefaultReadTimeoutMs;
};

}  // namespace KaNuvMsg
