// The request engine behind an HttpOutputRequest: the head (request line and
// fields, written in resumable steps), the body streams (framing, encoding), the
// 100-continue phase, the resend on a dead pooled connection, and the reading of
// the final response.
#pragma once
#include <exception>
#include <string>
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvHttp/HttpCredentials.h"
#include "KaNuvHttp/HttpHeader.h"
#include "KaNuvHttp/HttpInputResponse.h"
#include "KaNuvHttp/HttpMethod.h"
#include "KaNuvHttp/HttpOutputRequest.h"
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxIo/CharArrayOutputStream_t.h"
#include "KaPaxIo/InputStream_t.h"
#include "KaPaxIo/OutputStreamImpl_t.h"
#include "KaPaxNet/Socket_t.h"
#include "KaPaxNet/URI_t.h"
#include "KaPaxStr/String_t.h"

namespace KaNuvHttp {

class HttpClientConnection;

class HttpOutputRequest::OptionsImpl {
public:
    OptionsImpl() = default;
    OptionsImpl(bool pipeline, bool memoryBased, const KaPaxStr::String_t& targetId)
        : pipeline_(pipeline), memoryBased_(memoryBased), targetId_(targetId) {}
    void PipelineRequest(bool on) { pipeline_ = on; }
    void SetMemoryBased(bool on) { memoryBased_ = on; }
    void SetTargetID(const KaPaxStr::String_t& targetId) { targetId_ = targetId; }
    bool PipelineRequest() const { return pipeline_; }
    bool MemoryBased() const { return memoryBased_; }
    KaPaxStr::String_t GetTargetID() const { return targetId_; }
    static const OptionsImpl& GetImpl(const Options& options) { return *options.impl_; }

private:
    bool pipeline_ = true;
    bool memoryBased_ = false;
    KaPaxStr::String_t targetId_;
};

class HttpOutputRequestImpl : public KaPaxIo::OutputStreamImpl_t {
public:
    // How long the head waits for the server's interim answer, in milliseconds.
    static constexpr int InterimWaitMs = 60000;
    // Interim (1xx) answers that one exchange skips; the next one fails it.
    static constexpr int MaxInterimAnswers = 256;
    // Between two writes of the caller's body an answer that came meanwhile is looked for at most
    // this often, in milliseconds (a write that waits for room hears it at once anyway).
    static constexpr int AnswerLookMs = 5;

    enum State : int {
        HeadNotBuilt = 0,
        HeadBuilt = 1,
        LinePending = 2,
        LineWritten = 3,
        FieldsWritten = 4,
        HeadComplete = 5,
        HeadProven = 6,
        InterimOver = 7
    };

    static HttpOutputRequest New(HttpClientConnection& connection, const HttpClient& client,
                                 const KaPaxIo::InputStream_t& input, const KaPaxIo::OutputStream_t& output,
                                 const HttpMethod& method, const KaPaxNet::URI_t& uri, bool memoryBased,
                                 bool nuvServer = false);
    ~HttpOutputRequestImpl() override;

    void Write(const char* data, int length) override;
    void Flush() override;
    void Close() override;
    void DestroyThis() override;

    void SetNuvServer(bool on);
    bool IsNuvServer() const { return nuvServer_; }
    void SetHeader(const HttpHeaderKey& key, const char* value);
    void SetHeader(const HttpHeader& fields, const HttpHeaderKey& key, const char* value);
    void SetBodyLength(int length);
    // The zlib level (0 to 9, -1 zlib's default) of a body deflated for a server of this library,
    // taken before its first byte: a caller that knows its body (a file upload) may pick one that
    // keeps up with the link. Every level decodes to the same bytes.
    void SetDeflateLevel(int level) noexcept { deflateLevel_ = level; }
    void SetConnectionClose();
    const char* GetHeader(const HttpHeaderKey& key) const { return header_.GetHeader(key); }
    const KaPaxNet::URI_t& GetURI() const { return uri_; }
    const HttpMethod& GetMethod() const { return method_; }
    const HttpClient& GetClient() const { return client_; }
    KaPaxIo::OutputStream_t GetStream() const { return output_; }
    HttpClientConnection* GetClientConnection() const { return connection_; }
    KaPaxNet::Socket_t GetSocket() const;
    const char* GetServerID() const;
    bool Authenticated() const;
    void SetNewCreatedFlag(bool on) { newCreated_ = on; }
    void SetForProxy(const bool& on) { forProxy_ = on; }
    void SetTargetId(const KaPaxStr::String_t& targetId) { targetId_ = targetId; }
    void Done();
    // The connection goes on under another owner (a reverse channel turned around): this request
    // forgets it without giving it back, closing or deleting it.
    void ReleaseConnection() noexcept;
    void CheckAddConnection();
    void CheckConnectionShutdown(const KaPaxArray::CharArray_t& version, bool close = false);
    void Shutdown();
    HttpInputResponse ReceiveResponse(bool statusOnly, bool allowLocate);
    // The answer's body stays on the connection, as a streamed request's does, though the body
    // of this request is collected in memory: for a caller that wants only the answer's status
    // and closes it, so that its rest is read away within the bounds of a close.
    void StreamResponse();
    void CheckRedirection(bool expectContinue, bool keep);
    int GetState() const { return state_; }
    const KaPaxArray::CharArray_t& GetRequestLine() const { return requestLine_; }

    // Acts on an answer that is not the wanted response: follows a redirect, answers a
    // 401 challenge, retries after 417, or refuses (the answer is stored as the response,
    // the connection shut down, and the refusal thrown). Returns whether a resend of
    // the head was prepared. fromInterim: the answer lies in the interim object.
    bool ProcessRedirection(const HttpStatus& status, bool fromInterim, bool statusOnly);
    // Asks the broker of `host` whether a server is registered for `path`; port -1: none.
    void LocateServer(const char* host, const KaPaxArray::CharArray_t& path, KaPaxArray::CharArray_t& protocol,
                      KaPaxArray::CharArray_t& bindAddress, int& port, bool statusOnly, bool unused);
    // Stores the answer as the response, shuts down and throws message 440.
    [[noreturn]] void RequestDenied(const HttpStatus& status);
    // The "Authorization" (or "Proxy-Authorization") value for this request: scheme 1
    // Basic, any other Digest with qop "auth" when the challenge offered a qop, and the
    // nonce count that the client's authentication cache keeps for the nonce.
    KaPaxArray::CharArray_t CreateAuthHeader(HttpCredentials::E scheme, KaPaxArray::CharArray_t user,
                                             KaPaxArray::CharArray_t credentials, KaPaxArray::CharArray_t realm,
                                             KaPaxArray::CharArray_t nonce, KaPaxArray::CharArray_t opaque,
                                             KaPaxArray::CharArray_t qop, KaPaxArray::CharArray_t cnonce) const;
    // A fresh random Digest client nonce: no two answers share one.
    static KaPaxArray::CharArray_t NewClientNonce();
    // Whether a challenge's comma-separated qop list offers "auth".
    static bool OffersAuth(const std::string& list);
    // Whether a Digest challenge's "algorithm" is one this client answers: MD5, or none named.
    static bool AnswersAlgorithm(const KaPaxArray::CharArray_t& algorithm);

private:
    HttpOutputRequestImpl(HttpClientConnection& connection, const HttpClient& client,
                          const KaPaxIo::InputStream_t& input, const KaPaxIo::OutputStream_t& output,
                          const HttpMethod& method, const KaPaxNet::URI_t& uri, bool memoryBased, bool nuvServer);
    void CreateHeader();
    void WriteHeader();
    void InitializeStreams();
    void AliveCheck(bool keep);
    void SendHead();
    void TraceMemoryBody() const;
    bool WaitForPreResponse(bool expectContinue, bool keep);
    // Reads the answer to the head into the interim object, passing over interim answers
    // other than 100 Continue; false when the interim wait ran out first.
    bool ReadInterimAnswer();
    // Reads heads into the response object until one is not an interim answer; the wait
    // for that final status as a whole is bounded by the response time-out.
    // `lineFailed` tells, on a failure, whether it was the status line that could not be read (a
    // line that is not HTTP/1.x or too long; not one whose code is refused).
    void ReceiveFinalHead(bool statusOnly, bool& lineFailed);
    // A failed read of the final head: the engine may retry its next request; a request that can
    // be sent again (a pooled connection, nothing of the body sent) goes out once more on a new
    // connection, any other ends with message 73 alone, its cause traced.
    void RecoverFromFailedRead(const KaPaxMsg::Exception_t& cause, bool statusOnly);
    // Whether bytes that come while the body goes out are to be read as an early answer.
    bool WatchesForAnswer() const;
    // Whether bytes of the server wait to be read now.
    bool AnswerWaiting() const noexcept;
    // Reads the head that came while the body goes out: false after an interim answer (the body
    // goes on), true when the body stops: a final answer is kept (a 403 for the refusal), or the
    // failure of the read is kept for ActOnEarlyAnswer. Never throws.
    bool TakeEarlyAnswer();
    // After a failed body write: whether a final answer the server sent before it is at hand
    // (read now if its bytes are there); the body then stops.
    bool TakeAnswerAfterFailedWrite();
    // Ends the body: what the caller writes on is dropped, the sending side of the connection is
    // shut, and the connection closes once the answer is read.
    void StopBody() noexcept;
    // Throws what an early answer ended the exchange with: the refusal of a 403, or the failure
    // of its read (the connection shut down).
    void ActOnEarlyAnswer();
    // Whether the head just read into `answer` is an interim answer to pass over: every 1xx
    // but a 101 that the request's "Upgrade" asked for. Counts it and empties the object
    // for the next head; a 101 nobody asked for (ProtocolException) and more than
    // MaxInterimAnswers interim answers (HttpException) are refused.
    bool SkipInterim(const HttpInputResponse& answer);
    // "host:port" of the peer, for messages.
    std::string PeerText() const;
    void RecreateSocketConnection(bool keep);
    HttpInputResponse Deliver(bool statusOnly);
    // Makes the interim object the stored final response.
    void KeepInterimAsResponse();
    std::string HostText() const;
    bool ExpectContinue() const;
    // Under the body's framing: hands the body on in pieces, looking for an answer before each.
    class BodyOutput;
    friend class BodyOutput;
    void ShutdownKeepingResponse();
    // Closes the body and response streams, ignoring failures.
    void CloseStreamsQuietly() noexcept;
    // The request target of the request line: "host:port" for CONNECT, else the path and query.
    std::string RequestTarget() const;
    // The answer in the interim object becomes the stored response and the connection
    // is shut down, ready for a refusal to be thrown.
    void PrepareRefusal();
    bool FollowRedirect(const HttpStatus& status);
    bool AnswerChallenge(const HttpStatus& status);

    HttpClientConnection* connection_;
    HttpClient client_;
    KaPaxIo::InputStream_t input_;
    KaPaxIo::OutputStream_t output_;
    KaPaxIo::InputStream_t initialInput_;
    KaPaxIo::OutputStream_t initialOutput_;
    // The output under the body's framing and encoding: a request moved to another
    // connection closes only this, so that no end of body goes out on the old one.
    KaPaxIo::OutputStream_t headOutput_;
    HttpMethod method_;
    KaPaxNet::URI_t uri_;
    int state_ = HeadNotBuilt;
    int bodyLength_ = -1;
    int deflateLevel_ = -1;
    bool bodyWritten_ = false;
    bool memoryBased_;
    bool nuvServer_;
    bool resending_ = false;
    bool streamsInstalled_ = false;
    bool flushed_ = true;
    bool expectSent_ = false;
    bool newCreated_ = false;
    bool forProxy_ = false;
    // After a 303 the request is a GET without body or body framing; body bytes are dropped.
    bool bodyless_ = false;
    // A 417 refused "Expect": the head goes out once more without it.
    bool expectRefused_ = false;
    // Redirected from https to http: no credentials are sent for the rest of the exchange.
    bool credentialsBarred_ = false;
    // The fields the caller set, kept before the library adds its own, so that the head
    // for a redirect target is built from them alone.
    bool callerFieldsKept_ = false;
    // A memory-based body sent without "Expect" goes out behind its head in one write, so
    // that a small exchange takes one packet: set while Close sends them (a head sent again
    // on a new connection takes the body along again), bodyGathered_ once both went out.
    bool gatherBody_ = false;
    bool bodyGathered_ = false;
    // The answer's body is not read into memory (StreamResponse).
    bool streamResponse_ = false;
    HttpHeader callerFields_;
    int interimWaitMs_ = InterimWaitMs;
    int wwwAuthTrials_ = 0;
    // Interim answers passed over since the head last went out on a new connection.
    int interimAnswers_ = 0;
    int redirects_ = 0;
    // A final answer (or a failure) came while the body went out: the rest of it goes nowhere.
    bool bodyStopped_ = false;
    // That answer is a 403, to be thrown as a refusal once the write it came in has returned.
    bool earlyRefusal_ = false;
    std::exception_ptr earlyFailure_;
    // The body output of the current streams (owned by output_'s chain), told when this goes.
    BodyOutput* bodyOutput_ = nullptr;
    HttpHeader header_;
    HttpInputResponse response_;
    HttpInputResponse interim_;
    bool responseReceived_ = false;
    bool interrupted_ = false;
    bool savedAuthenticated_ = false;
    bool open_ = true;
    KaPaxArray::CharArray_t savedServerId_;
    KaPaxArray::CharArray_t requestLine_;
    KaPaxIo::CharArrayOutputStream_t memoryBody_;
    KaPaxStr::String_t targetId_ = "unknown";
    int responseTimeoutMs_;
};

}  // namespace KaNuvHttp
