// The response to one request: it completes its header set, writes the status line
// and the header block once, lays the body framing (fixed length, chunked, or up to
// the end of the connection) and the body encoding over the connection, and on close
// decides with the request whether the connection stays open.
#pragma once
#include <climits>
#include <memory>
#include <string>
#include "KaNuvHttp/HttpHeader.h"
#include "KaNuvHttp/HttpInputRequest.h"
#include "KaNuvHttp/HttpOutputResponse.h"
#include "KaNuvHttp/HttpStatus.h"
#include "KaPaxIo/OutputStreamImpl_t.h"
#include "KaPaxIo/OutputStream_t.h"

namespace KaNuvHttp {

class MemoryBody;

class HttpOutputResponseImpl : public KaPaxIo::OutputStreamImpl_t {
public:
    // The largest memory-based body (its length goes out as "Content-Length").
    static constexpr int MaxMemoryBodyBytes = INT_MAX;
    // Room of the head's text that a response kept for the next one holds on to.
    static constexpr size_t KeptHeadBytes = 4096;

    static HttpOutputResponse New(const HttpInputRequest& request, const KaPaxIo::OutputStream_t& stream,
                                  const HttpStatus& status, bool memoryBased, int encoding);
    HttpOutputResponseImpl(const HttpInputRequest& request, const KaPaxIo::OutputStream_t& stream,
                           const HttpStatus& status, bool memoryBased, int encoding);
    ~HttpOutputResponseImpl() override;
    // When the last handle goes: ends as the destructor would, then waits, emptied, in its
    // request for the request's next response (HttpInputRequestImpl::KeepSpareResponse).
    void DestroyThis() override;
    // A response that waited in its request starts again, as one newly made with these arguments.
    void Reopen(const HttpInputRequest& request, const KaPaxIo::OutputStream_t& stream, const HttpStatus& status,
                bool memoryBased, int encoding);

    void Write(const char* data, int length) override;
    // The file's bytes go down the body's layers as they are (sendfile to a plain connection's
    // socket where the framing allows), otherwise as Write would write them.
    long long WriteFile(int fd, long long offset, long long count) override;
    void Flush() override;
    void Close() override;
    // Closes like Close but leaves the connection to the caller.
    void CloseNoCheck();
    // Ends the response without writing anything more.
    void Done();
    // Gives the response up at once: the connection is shut down and the body is not ended, so
    // the peer sees a broken reply (a chunked body without its last chunk) and never a short
    // one that looks whole.
    void Abort() noexcept { Abandon(false); }
    // Writes only the status line: the caller writes the rest of the head and the body.
    void WriteInCBMode();
    // Held for its request (HttpInputRequestImpl::HoldResponse): kept in memory whole, and a Close
    // only noted, so that writing it never waits for the client.
    void Hold() noexcept;
    // Ends the hold. A response closed meanwhile is closed now, and so sent; one left open is given
    // up unless `completed` (its handler returned): then it stays open for whoever holds it, or is
    // closed when nobody else does (as a streamed response is ended by its release).
    void SendHeld(bool completed);

    KaPaxIo::OutputStream_t GetStream() const { return body_; }
    const HttpInputRequest& GetRequest() const noexcept { return request_; }
    const char* GetHeader(const HttpHeaderKey& key) const { return headers_.GetHeader(key); }
    void SetHeader(const HttpHeaderKey& key, const char* value);
    // The header set becomes a copy of `headers` with `key` set, written as it is.
    void AssignHeader(const HttpHeader& headers, const HttpHeaderKey& key, const char* value);
    // -1: no length set.
    void SetBodyLength(int length);
    void SetConnectionClose();
    void SetMemoryBased();
    const HttpStatus& GetStatus() const noexcept { return status_; }
    // A 2xx answer to CONNECT: the connection becomes the tunnel, whatever the request's version or
    // "Connection" field, and carries no body of the answer.
    bool OpensTunnel() const;
    // A reason phrase of its own in place of the status table's (a relay passes on the one
    // its origin sent); a control character other than a tab is refused (message 996).
    void SetReasonPhrase(const char* reason);

private:
    enum HeaderState {
        Nothing = 0,
        InterimSettled = 1,
        HeaderComplete = 2,
        StatusWritten = 3,
        FieldsWritten = 4,
        HeadDone = 5
    };

    void CreateHeader();
    void WriteHeader();
    void WriteStatusLine();
    // "HTTP/1.1 <code> <reason>" and CRLF.
    void AppendStatusLine(std::string& out) const;
    // 1xx, 204 and 304 replies, and a 2xx to CONNECT, carry no body and no framing.
    bool IsBodiless() const;
    bool IsHead() const;
    void CloseMemoryBased();
    void EndExchange();
    // Gives the response up: the connection is shut down and the response closed.
    void Abandon(bool closeBody) noexcept;
    void ShutdownQuietly() noexcept;
    void CloseBodyQuietly() noexcept;
    void LogAccess();

    int headerState_ = Nothing;
    HttpInputRequest request_;
    KaPaxIo::OutputStream_t body_;
    HttpStatus status_;
    std::string reason_;
    bool ownReason_ = false;
    int bodyLength_ = -1;
    int encoding_;
    bool chunked_ = false;
    bool closeConnection_ = false;
    bool flushed_ = false;
    bool memoryBased_;
    bool open_ = true;
    // Held: Close is only noted (closeWanted_) until SendHeld.
    bool held_ = false;
    bool closeWanted_ = false;
    HttpHeader headers_;
    // A memory-based body, made at its first byte; it grows in pieces and is never copied.
    std::unique_ptr<MemoryBody> memory_;
    // The head made in one pass (status line, fields, empty line) and written with one write; its
    // room stays for the next response made on this object.
    std::string head_;
};

}  // namespace KaNuvHttp
