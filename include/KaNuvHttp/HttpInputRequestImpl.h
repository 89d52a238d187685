// One request on a server connection: the request line, the header block, the body
// readers, the pending "100 Continue", the one response, and the keep-alive decision.
// A read time-out inside the request line, the header block or a memory-based body keeps what was read, so
// a later call carries on when more bytes come.
#pragma once
#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include "KaNuvHttp/HttpHeader.h"
#include "KaNuvHttp/HttpInputRequest.h"
#include "KaNuvHttp/HttpMethod.h"
#include "KaNuvHttp/HttpOutputResponse.h"
#include "KaNuvHttp/HttpServerConnection.h"
#include "KaNuvHttp/HttpStatus.h"
#include "KaNuvHttp/InputStreamSequencer.h"
#include "KaNuvHttp/MimeHeaderReader.h"
#include "KaNuvHttp/OutputStreamSequencer.h"
#include "KaNuvHttp/ServerConfig.h"
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxIo/CharArrayInputStream_t.h"
#include "KaPaxIo/InputStreamImpl_t.h"
#include "KaPaxIo/OutputStream_t.h"
#include "KaPaxMsg/Message_t.h"
#include "KaPaxNet/URI_t.h"

namespace KaNuvHttp {

// The client's request handle (KaNuvHttp/client): the server layer only holds one.
class HttpOutputRequest;
class HttpOutputResponseImpl;
class MemoryBody;

class HttpInputRequestImpl : public KaPaxIo::InputStreamImpl_t {
public:
    // Bytes the request line may take, its line end and empty lines before it included
    // (message 51 beyond). MAX_FIRSTLINE_LENGTH does not change it.
    static constexpr int MaxFirstLineBytes = 2048;
    // Size of the reads that take a body into memory.
    static constexpr int MemoryBodyReadBytes = 1024;
    // The "Retry-After" of the 503 that refuses a body for which the memory budget has no room.
    static constexpr int MemoryBudgetRetryAfterSeconds = 5;
    // Body encodings: none, deflate ("gzip"), the XOR scrambling ("NUVBody").
    enum Encoding { NoEncoding = 0, GzipEncoding = 1, NuvBodyEncoding = 2 };

    // The fields by which a client names the body encoding it sends and the one it accepts
    // ("contenttypenuvinternal", "acceptnuvinternal"), made once.
    static const HttpHeaderKey& InternalTypeKey();
    static const HttpHeaderKey& InternalAcceptKey();

    static HttpInputRequest New(const HttpServerConnection& connection, const KaPaxIo::InputStream_t& input,
                                const KaPaxIo::OutputStream_t& output);
    HttpInputRequestImpl(const HttpServerConnection& connection, const KaPaxIo::InputStream_t& input,
                         const KaPaxIo::OutputStream_t& output);
    // A request still waiting for its response answers 500 and shuts its connection down.
    ~HttpInputRequestImpl() override;
    // When the last handle goes: a request of a server connection ends as the destructor would
    // end it and then waits, emptied, in its connection for the connection's next request (with
    // the sub-streams and the response nobody else holds); any other is deleted.
    void DestroyThis() override;
    // A request of `connection`'s sequencers over newly created sub-streams, the output buffered
    // with `outputBufferSize` bytes.
    static HttpInputRequest New(const HttpServerConnection& connection, InputStreamSequencer& input,
                                OutputStreamSequencer& output, int outputBufferSize);
    // Makes a request that waited in its connection (see DestroyThis) the connection's next one:
    // the kept sub-streams take the sequencers' next turns, the rest are created as New does.
    void Reopen(const HttpServerConnection& connection, InputStreamSequencer& input, OutputStreamSequencer& output,
                int outputBufferSize);
    // For a response whose last handle went (see HttpOutputResponseImpl::DestroyThis): kept for
    // this object's next response.
    void KeepSpareResponse(HttpOutputResponseImpl* response) noexcept;
    // For a request waiting in its connection while the connection is idle: the output buffer's
    // storage goes until the next response needs it.
    void ReleaseIdleStorage() noexcept;

    int Read(char* buffer, int length) override;
    int Available() override;
    void Close() override;

    void SetServerConnection(const HttpServerConnection& connection);
    void RemoveConnectionRef();
    // The request line (unless read), then, unless `cbMode`, the header block.
    void Receive(bool cbMode);
    void ReadHeader(bool noParse = false);
    // The request is HTTP/1.1 and names no host ("Host" missing or empty) in the head read so far.
    bool LacksHost() const;
    HttpHeader& GetHeaders();
    const char* GetHeader(const HttpHeaderKey& key);
    int GetHeaderCount();
    HttpHeaderKey GetHeaderKey(int i);
    const char* GetHeaderValue(int i);
    // The raw input as it stands; no getter reads the header block any more.
    KaPaxIo::InputStream_t GetInputStream();
    KaPaxIo::OutputStream_t GetOutputStream() const { return output_; }
    const KaPaxNet::URI_t& GetURI() const noexcept { return uri_; }
    const KaPaxNet::URI_t& GetOrgURI() const noexcept { return orgUri_; }
    // The request path with dot segments resolved and escapes decoded ("%2F" kept):
    // what routing and realm lookup match against.
    const std::string& GetNormalizedPath() const noexcept { return normalizedPath_; }
    // The request URI with the normalised path: the target handed to credential providers.
    KaPaxNet::URI_t GetTargetURI() const;
    const HttpMethod& GetMethod() const noexcept { return method_; }
    const char* GetProtocolVersion() const noexcept { return protocolVersion_.c_str(); }
    const char* GetOriginatorID();
    // True when GetOriginatorID answers with the peer's verified certificate ID.
    bool IsOriginatorVerified();
    bool Authenticated() const;
    bool IsLocalRequest() const;
    HttpServerConnection& GetConnection() noexcept { return connection_; }
    const ServerConfig* GetConfigObject() const;
    bool IsResponsePending() const noexcept { return responsePending_; }
    void SetRcMode(bool on) noexcept { rcMode_ = on; }
    void SetCounter(int counter) noexcept { counter_ = counter; }
    int GetCounter() const noexcept { return counter_; }
    void SetRCPServerKey(const KaPaxNet::URI_t& uri);
    // Removes a "RCPServerKey" the request carries: only the node's own channels may name a proxy.
    void DropRCPServerKey();
    // The name (proxy host ":" port) of the node's own reverse administration channel the request
    // arrived on; empty for a request from any other connection. Set by the dispatcher for each
    // request, never from what the peer sends.
    void SetAdminChannel(std::string name) { adminChannel_ = std::move(name); }
    const std::string& GetAdminChannel() const noexcept { return adminChannel_; }
    // An outgoing request that forwards this one (a relay's); kept until Done. A null
    // handle forgets it.
    void SetForwardRequest(const HttpOutputRequest& request);
    // The forward request, a null handle when none is set.
    HttpOutputRequest GetForwardRequest() const;
    void ReceiveBody(int maxLength);
    void ReceiveWholeBody() { ReceiveBody(-1); }
    // The body of a memory-based handler's request, at most `maxBytes` (negative: no bound). A
    // larger one, announced by its "Content-Length" (then before any "100 Continue" and any byte of
    // it) or found while reading, is refused: the client gets 413 and the connection closes, and
    // IOException_t with message 390 follows. The body counts towards the bodies the process holds
    // in memory as it comes, never ahead for a length announced; one that takes them past the
    // server's budget (ServerConfig::GetMemoryBodyBudget) is refused the same way with 503 and
    // "Retry-After" (an announced length that finds no room at once: before any byte of it), and
    // IOException_t with message 947 follows; one larger than the whole budget (announced, or the
    // bytes that came) gets 413 without "Retry-After", and message 390 naming the budget.
    void ReceiveMemoryBody(int maxBytes);
    // The body of a handler that reads it as a stream, taken into memory before the handler's turn
    // (a handler that runs one call at a time), so that a client that stops sending holds no turn.
    // Refused as ReceiveMemoryBody refuses a body past the memory budget (503, message 947; 413,
    // message 390, past the whole of it); when the budget is unbounded, a body past
    // MAX_MEMORY_BODY_SIZE also gets 413 (message 390). A read
    // that runs out of time keeps what came, and the next call goes on. The handler reads the body
    // from memory as it would from the connection, and its response still goes out as a stream.
    void GatherBody();
    HttpOutputResponse CreateResponse(const HttpStatus& status);
    // The response made from now on is held (HttpOutputResponseImpl::Hold) until ReleaseResponse:
    // a handler that runs one call at a time answers into memory, and its turn ends before the
    // answer is written, so that a client that does not read it holds no turn.
    void HoldResponse() noexcept { holdResponse_ = true; }
    bool IsHoldingResponse() const noexcept { return holdResponse_; }
    // Ends the hold and sends the held response (HttpOutputResponseImpl::SendHeld); `completed`: its
    // handler returned.
    void ReleaseResponse(bool completed) noexcept;
    void SendPreResponse(bool force, const HttpStatus& status);
    void LockPreResponse();
    // The client still waits for "100 Continue" before it sends the body it announced.
    bool IsBodyWaitingForContinue() const noexcept { return expect100_ && (chunked_ || contentLength_ > 0); }
    // A body comes with the request and is not in memory yet: reading it may wait for the client.
    bool HasBodyToRead() const noexcept { return !memoryBodyReady_ && (chunked_ || contentLength_ > 0); }
    // For a body that is refused (too long, no room in memory, no thread to spare for it): answers
    // `status` with "Connection: close" while no response exists (503 with "Retry-After"), then
    // shuts the connection down. The body is not read on.
    void RefuseBody(HttpStatusTable::E status) noexcept;
    bool CheckShutdown();
    // The rest of the body could not be read away when the request was closed (it did not come in
    // time, did not end within the connection's bounds, or broke its framing): the connection is
    // not positioned at a next request and must end.
    bool BodyUnfinished() const noexcept { return bodyUnfinished_; }
    // Ends the connection with a lingering close, as for a body left unfinished: the client may
    // still be sending it, and a reset could destroy the answer it has not read yet.
    void ShutdownLingering() noexcept;
    void Shutdown();
    void Cleanup();
    void Done();
    void Reset();
    void SendRcResponse(const HttpStatus& status);

private:
    void ReadFirstLine();
    [[noreturn]] void FailFirstLine(bool tooLong);
    [[noreturn]] void RefuseControlByte(int c);
    void ParseFirstLine(const std::string& line);
    void CheckFirstLine();
    void ParseHeader();
    void CheckFraming();
    void InitializeStreams();
    void SendPendingContinue();
    [[noreturn]] void FailBody();
    // A streamed body read ran out of time: whether the wait was the request time-out (or a
    // longer one that it cut short), after which the client counts as gone.
    bool WaitedWholeRequestTimeout() const;
    // The client stopped sending the body: the rest is not waited for, no answer follows, the
    // connection ends.
    void AbandonBody() noexcept;
    // RefuseBody with the failure that ends the request, which a registered writer of refusals
    // (BodyRefusalAnswer) may put in the answer.
    void RefuseBody(HttpStatusTable::E status, const KaPaxMsg::Message_t* reason) noexcept;
    // Refuses the body with 503 for want of room within `budget`, and throws IOException_t with
    // message 947.
    [[noreturn]] void RefuseOverBudget(long long budget);
    // The bound of the process-wide total of bodies held in memory, from the server's settings.
    long long MemoryBodyBudget() const;
    // Bytes of the body still to come when its length is known before it is decoded; else 0.
    size_t ExpectedBodyBytes() const noexcept;
    // The room of the next piece taken for the body, as it comes.
    size_t NextPieceBytes(const MemoryBody& body) const noexcept;
    // Whether the rest of an announced body would fit within `budget` beside what the process's
    // bodies hold now (nothing is set aside for it).
    bool FitsNow(long long announcedBytes, long long budget) const noexcept;
    void CloseOutputQuietly() noexcept;
    void CloseInputQuietly() noexcept;
    // Drops the body's readers unread.
    void DropInput() noexcept;
    // What the destructor does before the members go.
    void Finish() noexcept;
    // After Finish: every member as a newly made request has it, the storage kept (the header
    // block's, the line's) and the connection's sub-streams kept closed when nothing else holds
    // them.
    void Recycle() noexcept;
    // Opens the kept sub-streams again, or creates them.
    void OpenStreams(InputStreamSequencer& input, OutputStreamSequencer& output, int outputBufferSize);

    HttpServerConnection connection_;
    HttpHeader header_;
    KaPaxNet::URI_t uri_;
    KaPaxNet::URI_t orgUri_;
    std::string normalizedPath_;
    int contentLength_ = 0;
    bool responsePending_ = false;
    bool rcMode_ = false;
    bool chunked_ = false;
    bool shutdown_ = false;
    bool expect100_ = false;
    bool memoryBased_ = false;
    // The body was gathered for a streamed handler (GatherBody): the response is not kept in memory.
    bool streamedResponse_ = false;
    bool firstLineRead_ = false;
    // Received in callback mode: the header block is read after the request was handed out, by the
    // first getter or body operation that needs it, which then also refuses a head the connection
    // would have refused.
    bool headDeferred_ = false;
    KaPaxArray::CharArray_t protocolVersion_;
    HttpMethod method_;
    KaPaxIo::InputStream_t input_;
    // The reader of the body's framing (chunked or fixed length) under the decoding ones in input_:
    // what Close reads the rest of the body away through.
    KaPaxIo::InputStream_t framing_;
    bool bodyUnfinished_ = false;
    KaPaxIo::OutputStream_t output_;
    int responseEncoding_ = NoEncoding;
    int bodyEncoding_ = NoEncoding;
    bool streamsInitialized_ = false;
    bool open_ = true;
    bool headerRead_ = false;
    MimeHeaderReader headerReader_;
    std::string lineBuffer_;
    int lineBytes_ = 0;
    // The last byte of the request line read so far is a carriage return.
    bool lineCR_ = false;
    // The body taken into memory, also the part of it read before a read time-out; made at its
    // first use.
    std::unique_ptr<MemoryBody> memoryBody_;
    // The whole body is in memoryBody_.
    bool memoryBodyReady_ = false;
    // The forward request: an HttpOutputRequest, which only the dispatcher, above both the server
    // and the client, makes and reads (HttpInputRequestForward.cpp); the server only lets it go.
    std::shared_ptr<const void> forwardRequest_;
    // ReceiveBody stopped at its maxLength, or at the memory budget.
    bool bodyTooLong_ = false;
    bool overBudget_ = false;
    int counter_ = 0;
    std::string originatorId_;
    std::string adminChannel_;
    // The connection's sub-streams under input_ and output_ (input and output turns of its
    // sequencers, the output buffer over the latter), kept for the next request; empty for a
    // request made over given streams.
    KaPaxIo::InputStream_t turnInput_;
    KaPaxIo::OutputStream_t turnOutput_;
    KaPaxIo::OutputStream_t bufferedOutput_;
    // The last response of this object, emptied, for its next one.
    std::atomic<HttpOutputResponseImpl*> spareResponse_{nullptr};
    // HoldResponse: the response made meanwhile, kept until ReleaseResponse.
    bool holdResponse_ = false;
    HttpOutputResponse heldResponse_;
};

// For the scope of a handler's turn, holds the response of `request` (HoldResponse) unless it is
// held already; at the end of the scope, which comes after the turn's, the response is sent.
// Completed() says that the handler returned.
class HeldResponse {
public:
    explicit HeldResponse(const HttpInputRequest& request) : request_(request) {
        if (request_.IsNull() || request_->IsHoldingResponse())
            request_ = HttpInputRequest();
        else
            request_->HoldResponse();
    }
    ~HeldResponse() {
        if (!request_.IsNull()) request_->ReleaseResponse(completed_);
    }
    HeldResponse(const HeldResponse&) = delete;
    HeldResponse& operator=(const HeldResponse&) = delete;
    void Completed() noexcept { completed_ = true; }

private:
    HttpInputRequest request_;
    bool completed_ = false;
};

}  // namespace KaNuvHttp
