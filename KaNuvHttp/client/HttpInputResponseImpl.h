// The implementation behind an HttpInputResponse: reads the status line and the
// header block, lays the body readers over the connection (fixed length, chunked,
// or up to the end of the connection; then inflation or XOR decoding), and gives
// the connection back to its request when closed.
#pragma once
#include <exception>
#include <string_view>
#include "KaNuvCore/Messages.h"
#include "KaNuvHttp/HttpHeader.h"
#include "KaNuvHttp/HttpMethod.h"
#include "KaNuvHttp/HttpOutputRequest.h"
#include "KaNuvHttp/HttpStatus.h"
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxIo/CharArrayInputStream_t.h"
#include "KaPaxIo/CharArrayOutputStream_t.h"
#include "KaPaxIo/InputStreamImpl_t.h"

namespace KaNuvHttp {

class HttpClientConnection;
class MemoryBodyStream;

class HttpInputResponseImpl : public KaPaxIo::InputStreamImpl_t {
public:
    // Longest status line read; a longer one is refused.
    static constexpr int MaxStatusLineBytes = 8192;
    // Largest body a memory-based response reads into memory.
    static constexpr int MaxMemoryBodyBytes = 256 * 1024 * 1024;
    // Bytes read at a time into a memory-based body.
    static constexpr int MemoryReadBytes = 16384;
    // Closing a response whose body was not read to its end reads the rest away, so that the
    // connection serves the next request, but no more than this many bytes and for no longer
    // than this; a longer or slower rest closes the connection instead.
    static constexpr int MaxReadAwayBytes = 1024 * 1024;
    static constexpr int ReadAwayMs = 1000;
    // Bytes read at a time while reading a body away.
    static constexpr int ReadAwayPieceBytes = 16384;

    // What bounds the reading of a head as a whole, where a bound on each read would let a peer
    // that sends its head a byte at a time hold the reader for as long as it likes.
    class HeadWait {
    public:
        virtual ~HeadWait() = default;
        // Called before a read that waits for the peer: readies that read to wait at most the
        // time left, and throws KaPaxIo::InterruptedIOException_t once none is left.
        virtual void BeforeWait() = 0;
    };

    static HttpInputResponse New(const KaPaxIo::InputStream_t& input, int timeoutMs, bool memoryBased);
    ~HttpInputResponseImpl() override;

    // Reads the status line and, unless `firstLineOnly`, the header block; checks the
    // framing fields (a response with conflicting lengths fails with HttpException). With
    // `wait`, every read that would wait for the peer asks it first.
    void Receive(bool firstLineOnly, HeadWait* wait = nullptr);
    // Reads the header block after a status line read alone.
    void ReceiveHeaderBlock(HeadWait* wait = nullptr);
    void Reset();
    void SetRequest(const HttpOutputRequest& request, bool headOnly);
    // The body is left on the connection for the caller to read or close, though the response was
    // made memory-based: to be called before SetRequest.
    void StreamBody() noexcept { memoryBased_ = false; }
    KaPaxIo::InputStream_t GetStream() const { return input_; }
    HttpHeader* GetHeader() { return &header_; }
    const char* GetHeader(const HttpHeaderKey& key) const { return header_.GetHeader(key); }
    const char* GetOriginatorID() const;
    bool Authenticated() const;
    const HttpOutputRequest& GetRequest() const;
    const HttpStatus& GetStatus() const { return status_; }
    const char* GetStatusMessage() const { return statusMessage_.c_str(); }
    const char* GetProtocolVersion() const { return version_.c_str(); }
    int GetHeaderCount() const { return header_.GetHeaderCount(); }
    HttpHeaderKey GetHeaderKey(int index) { return header_.GetHeaderKeyAt(index); }
    const char* GetHeaderValue(int index) const { return header_.GetHeaderAt(index); }
    bool IsOpen() const { return open_; }

    int Read(char* buffer, int length) override;
    int Available() override;
    void Close() override;
    void DestroyThis() override;
    void CloseWithConnection(HttpClientConnection* connection);
    void Discard();
    // Reads what is left of the body off the connection within MaxReadAwayBytes and ReadAwayMs;
    // true when the body's end was reached, so that the connection can carry another request.
    bool ResetInputStream();
    // Reads the body of an answer whose connection is about to be given up into memory, so
    // that the caller still reads the answer whole; `method` (of the request) decides
    // whether there is a body. A failure while reading is thrown when the kept bytes have
    // been read. Nothing is done before the header block has been read.
    void KeepBodyInMemory(const HttpMethod& method) noexcept;
    // Parts from the request without giving the connection back: the CONNECT answer
    // of a tunnel, whose connection goes on with the tunnelled requests.
    void DetachRequest() noexcept;

private:
    HttpInputResponseImpl(const KaPaxIo::InputStream_t& input, int timeoutMs, bool memoryBased);
    // The status line when the stream's read window holds it whole (LF included, no CR inside,
    // not too long): viewed where it lies, the window moved past it; false leaves the line (empty
    // lines before it aside) to the byte-wise reading.
    bool TakeLineFromWindow(std::string_view& line);
    void ParseStatusLine(std::string_view line);
    void CheckFraming();
    void InitializeStreams(const HttpMethod& method);
    // Reads the body reader to its end into `body`, at most MaxMemoryBodyBytes; an announced
    // length past that is refused before a byte is read.
    void ReadBodyInto(MemoryBodyStream& body);
    // Reads the unread rest of the body off the connection within MaxReadAwayBytes and
    // ReadAwayMs; true when the body's end was reached, so the connection may be kept.
    bool ReadAway(HttpClientConnection* connection);
    // Lets go of the body readers without reading the rest of the body: for a connection
    // that is not kept.
    void DropBody() noexcept;
    // Gives the connection back to the request once: kept or pooled, or shut down.
    void GiveBack(bool shutdown);
    bool WantsClose() const;
    // Closes the body quietly and has the request shut its connection down.
    void Abort() noexcept;
    [[noreturn]] void ThrowRefused(const KaNuvCore::Messages::Entry& entry, const char* detail);
    HttpClientConnection* Connection() const;

    HttpOutputRequest request_;
    KaPaxIo::InputStream_t input_;
    // The reader of the body's framing (chunked or fixed length) beneath the decoders, through
    // which the rest of an unread body is read away; null where the body has none.
    KaPaxIo::InputStream_t framing_;
    int contentLength_ = 0;
    bool memoryBased_;
    bool chunked_ = false;
    // The body ends with the connection: it cannot be kept afterwards.
    bool closeDelimited_ = false;
    bool open_ = true;
    bool givenBack_ = false;
    // The status line and the header block have been read.
    bool headRead_ = false;
    // The body is in memory since before the connection was given up.
    bool bodyKept_ = false;
    // What broke off the reading of a kept body.
    std::exception_ptr keptFailure_;
    int timeout_;
    KaPaxArray::CharArray_t version_;
    KaPaxArray::CharArray_t statusMessage_;
    HttpStatus status_;
    HttpHeader header_;
    // The body read into memory (a MemoryBodyStream), or an empty one.
    KaPaxIo::InputStream_t memoryBody_ = KaPaxIo::CharArrayInputStream_t();
};

}  // namespace KaNuvHttp
