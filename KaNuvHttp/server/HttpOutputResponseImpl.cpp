/*
 * Builds and sends one HTTP response over a connection stream. Fields collect in headers_, and the
 * head is written once, on the first Write, Flush or Close, by WriteHeader, which moves
 * headerState_ forward through ordered states; the setters compare against those states to refuse
 * late changes. Once the head is out, body_ is wrapped in a chunked, fixed-size or encoding
 * stream. In memory-based mode the body is buffered and sent whole at Close with an exact length.
 * Close ends the exchange either by shutting the connection or by finishing the request so the
 * connection can carry another one, and DestroyThis hands the emptied object to its request for
 * reuse through Reopen.
 */
#include "KaNuvHttp/HttpOutputResponseImpl.h"
#include <cstdlib>
#include <string>
#include <utility>
#include "KaNuvCore/Messages.h"
#include "KaNuvCore/NuvVersion.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/ChunkedOutputStream.h"
#include "KaNuvHttp/Encode.h"
#include "KaNuvHttp/FixedSizeOutputStream.h"
#include "KaNuvHttp/HttpInputRequestImpl.h"
#include "KaNuvHttp/HttpServerConnectionImpl.h"
#include "KaNuvHttp/common/ServerLog.h"
#include "KaNuvHttp/message/MemoryBody.h"
#include "KaNuvHttp/message/HeaderFieldRules.h"
#include "KaPaxIo/DeflaterOutputStream_t.h"
#include "KaPaxIo/IOException_t.h"
#include "KaPaxStr/String_t.h"
#include "KaSecIo/XOROutputStream.h"

namespace KaNuvHttp {

using KaNuvCore::Messages;
using Key = HttpHeaderKeyTable;

namespace {

// A null on either side counts as different, so a request with no protocol version is treated as
// not HTTP/1.1.
bool SameText(const char* a, const char* b) { return a && b && KaPaxStr::Compare(a, b, true) == 0; }

// The Server field of a response.
std::string ServerText(std::string_view appName, std::string_view appVersion) {
    // For app "App" version "1.0" the text is "NUV <version>; App 1.0"; with both parts empty it
    // ends in "; " plus a lone space.
    std::string text = "NUV ";
    text += KaNuvCore::NuvVersion::Version();
    text += "; ";
    text += appName;
    text += ' ';
    text += appVersion;
    return text;
}

}  // namespace

HttpOutputResponse HttpOutputResponseImpl::New(const HttpInputRequest& request, const KaPaxIo::OutputStream_t& stream,
                                               const HttpStatus& status, bool memoryBased, int encoding) {
    return HttpOutputResponse(new HttpOutputResponseImpl(request, stream, status, memoryBased, encoding));
}

HttpOutputResponseImpl::HttpOutputResponseImpl(const HttpInputRequest& request, const KaPaxIo::OutputStream_t& stream,
                                               const HttpStatus& status, bool memoryBased, int encoding)
    : request_(request), body_(stream), status_(status), encoding_(encoding), memoryBased_(memoryBased) {
    // One access line is logged per response, new or reopened, with the status it was given.
    LogAccess();
}

// The body is closed without letting an error leave the destructor.
HttpOutputResponseImpl::~HttpOutputResponseImpl() { CloseBodyQuietly(); }

// Without a request there is nowhere to keep the object, so it is deleted; otherwise it is emptied
// and handed to the request for reuse by Reopen.
void HttpOutputResponseImpl::DestroyThis() {
    HttpInputRequestImpl* request = request_.operator->();
    if (!request) {
        delete this;
        return;
    }
    CloseBodyQuietly();
    body_ = KaPaxIo::OutputStream_t();
    headers_.Clear();
    std::string().swap(reason_);
    // head_ keeps its buffer only up to KeptHeadBytes, so a reused object does not carry a large
    // allocation.
    if (head_.capacity() > KeptHeadBytes) std::string().swap(head_);
    // A memory-based body's storage is not kept.
    if (memory_) memory_->Clear();
    // The request is held until this object is in its hands: its end deletes what it keeps.
    const HttpInputRequest owner = request_;
    request_ = HttpInputRequest();
    // After this hand-over no member is touched; only the local owner is released when the
    // function returns.
    request->KeepSpareResponse(this);
}

void HttpOutputResponseImpl::Reopen(const HttpInputRequest& request, const KaPaxIo::OutputStream_t& stream,
                                    const HttpStatus& status, bool memoryBased, int encoding) {
    // Resets every per-exchange flag; headers_, reason_, head_ and memory_ were already emptied by
    // DestroyThis.
    headerState_ = Nothing;
    request_ = request;
    body_ = stream;
    status_ = status;
    ownReason_ = false;
    bodyLength_ = -1;
    encoding_ = encoding;
    chunked_ = false;
    closeConnection_ = false;
    flushed_ = false;
    memoryBased_ = memoryBased;
    open_ = true;
    held_ = false;
    closeWanted_ = false;
    LogAccess();
}

void HttpOutputResponseImpl::LogAccess() {
    // Any failure is traced and swallowed, so logging never stops a response from being made; no
    // config or access logging off means nothing is logged.
    try {
        HttpInputRequestImpl* request = request_.operator->();
        const ServerConfig* config = request ? request->GetConfigObject() : nullptr;
        if (!config || !config->GetLogServerAccess()) return;
        KaPaxStr::String_t peer;
        HttpServerConnectionImpl* connection = request->GetConnection().operator->();
        if (connection) peer = connection->GetPeerAddress().GetHostAddress();
        KaPaxMsg::Message_t m = Messages::Info(Messages::ServerAccess)
                                << peer << request->GetOriginatorID() << request->GetMethod().GetName()
                                << request->GetURI().ToString() << status_.GetMsg();
        ServerLog::Log(KaPaxMsg::MessageList_t(m));
    } catch (const KaPaxMsg::Exception_t& e) {
        NUV_TRACE(GetHttpServerTracer, 1, "HttpOutputResponseImpl: access not logged: " << e);
    }
}

bool HttpOutputResponseImpl::IsHead() const { return request_->GetMethod() == HttpMethodTable::HEAD; }

bool HttpOutputResponseImpl::IsBodiless() const {
    // For example "204" or "101" is bodiless, as is "200" to a CONNECT; a code atoi cannot parse
    // gives 0 and counts as having a body.
    const int code = std::atoi(status_.GetCode());
    return (code >= 100 && code < 200) || code == 204 || code == 304 || OpensTunnel();
}

bool HttpOutputResponseImpl::OpensTunnel() const {
    // Any 2xx qualifies: 200 / 100 and 299 / 100 are both 2.
    return request_->GetMethod() == HttpMethodTable::CONNECT && std::atoi(status_.GetCode()) / 100 == 2;
}

void HttpOutputResponseImpl::SetHeader(const HttpHeaderKey& key, const char* value) {
    // Fields may change until CreateHeader has run; after that they would not match the head that
    // was built.
    if (headerState_ > InterimSettled) {
        NUV_THROW(KaPaxMsg::IllegalStateError_t, HttpServer, Messages::Error(Messages::HeaderAfterFlush));
    }
    headers_.SetHeader(key, value);
}

void HttpOutputResponseImpl::SetReasonPhrase(const char* reason) {
    // The reason can change later than the fields, up to the moment the status line is written.
    if (headerState_ >= StatusWritten) {
        NUV_THROW(KaPaxMsg::IllegalStateError_t, HttpServer, Messages::Error(Messages::HeaderAfterFlush));
    }
    const std::string text = reason ? reason : "";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Control bytes other than tab, and DEL, are refused, so CR or LF cannot split the status
        // line; a null reason becomes an empty one.
        if ((byte < 0x20 && byte != '\t') || byte == 0x7f)
            NUV_THROW(KaPaxMsg::IllegalArgumentError_t, HttpServer, Messages::Error(Messages::ReasonPhraseRefused));
    }
    reason_ = text;
    ownReason_ = true;
}

void HttpOutputResponseImpl::AssignHeader(const HttpHeader& headers, const HttpHeaderKey& key, const char* value) {
    if (headerState_ >= StatusWritten) {
        NUV_THROW(KaPaxMsg::IllegalStateError_t, HttpServer, Messages::Error(Messages::HeaderAfterFlush));
    }
    // Replaces every field and jumps straight to HeaderComplete, so WriteHeader skips both the 100
    // Continue step and CreateHeader and writes these fields unchanged.
    headers_ = headers;
    headers_.SetHeader(key, value);
    headerState_ = HeaderComplete;
}

void HttpOutputResponseImpl::SetBodyLength(int length) {
    if (headerState_ != Nothing) {
        NUV_THROW(KaPaxMsg::IllegalStateError_t, HttpServer, Messages::Error(Messages::BodyLengthAfterFlush));
    }
    // CreateHeader reads this to choose the framing, so it must be set before any part of the head
    // is settled.
    bodyLength_ = length;
}

void HttpOutputResponseImpl::SetConnectionClose() {
    if (headerState_ != Nothing) {
        NUV_THROW(KaPaxMsg::IllegalStateError_t, HttpServer, Messages::Error(Messages::ConnectionCloseAfterFlush));
    }
    // closeConnection_ makes EndExchange shut the connection instead of preparing for a next
    // request.
    closeConnection_ = true;
    headers_.SetHeader(HttpHeaderKey(Key::Connection), "close");
}

void HttpOutputResponseImpl::SetMemoryBased() {
    if (headerState_ != Nothing) {
        NUV_THROW(KaPaxMsg::IllegalStateError_t, HttpServer, Messages::Error(Messages::MemoryBasedAfterFlush));
    }
    memoryBased_ = true;
    // Switching mode drops anything already buffered.
    if (memory_) memory_->Clear();
}

void HttpOutputResponseImpl::CreateHeader() {
    // Always overrides whatever cache field a handler set; SenderID, by contrast, is added only
    // when missing.
    headers_.SetHeader(HttpHeaderKey(Key::CacheControl), "no-cache");
    const ServerConfig* config = request_->GetConfigObject();
    std::shared_ptr<const ServerConfig::ResponseIdentity> identity;
    if (config) identity = config->GetResponseIdentity();
    if (identity && !identity->senderId.empty()) {
        const HttpHeaderKey senderKey("SenderID");
        if (!headers_.GetHeader(senderKey)) headers_.SetHeader(senderKey, identity->senderId.c_str());
    }

    const HttpHeaderKey contentLength(Key::ContentLength);
    const HttpHeaderKey transferEncoding(Key::TransferEncoding);
    const HttpHeaderKey& internalType = HttpInputRequestImpl::InternalTypeKey();
    // Framing, for example: a bodiless status gets none; HEAD with length 500 gets Content-Length
    // 500; HTTP/1.0 with no length closes the connection to mark the end; HTTP/1.1 with gzip is
    // chunked even with a known length; HTTP/1.1 with length -1 is chunked; HTTP/1.1 with length
    // 500 gets Content-Length 500.
    chunked_ = false;
    if (IsBodiless()) {
        // Neither a body nor its framing: a client would otherwise wait for one.
        bodyLength_ = 0;
    } else if (bodyLength_ >= 0 && IsHead()) {
        headers_.SetHeader(contentLength, bodyLength_);
    } else if (!SameText(request_->GetProtocolVersion(), "HTTP/1.1") || bodyLength_ == 0) {
        if (bodyLength_ == -1) {
            closeConnection_ = true;
        } else {
            headers_.SetHeader(contentLength, bodyLength_);
        }
    } else if (encoding_ == HttpInputRequestImpl::GzipEncoding || encoding_ == HttpInputRequestImpl::NuvBodyEncoding) {
        chunked_ = true;
        headers_.SetHeader(transferEncoding, "chunked");
        headers_.SetHeader(internalType, encoding_ == HttpInputRequestImpl::GzipEncoding ? "gzip" : "NUVBody");
    } else if (bodyLength_ == -1) {
        chunked_ = true;
        headers_.SetHeader(transferEncoding, "chunked");
    } else {
        headers_.SetHeader(contentLength, bodyLength_);
    }

    const HttpHeaderKey server(Key::Server);
    const char* serverValue = headers_.GetHeader(server);
    if (!serverValue || !*serverValue) {
        std::string text;
        const std::string* value = &text;
        if (identity) {
            // The text is built once per identity and shared by every later response; without an
            // identity it is rebuilt each time.
            std::call_once(identity->serverOnce,
                           [&] { identity->server = ServerText(identity->appName, identity->appVersion); });
            value = &identity->server;
        } else {
            text = ServerText({}, {});
        }
        headers_.SetHeader(server, value->c_str());
    }
    const HttpHeaderKey date(Key::Date);
    const char* dateValue = headers_.GetHeader(date);
    char buffer[HttpDateBufferBytes];
    // Date is added only when missing and GetHttpDate succeeds; otherwise the head goes out
    // without it.
    if ((!dateValue || !*dateValue) && GetHttpDate(buffer)) headers_.SetHeader(date, buffer);
    const HttpHeaderKey contentType(Key::ContentType);
    const char* typeValue = headers_.GetHeader(contentType);
    if (!typeValue || !*typeValue) headers_.SetHeader(contentType, "application/octetstream");
}

void HttpOutputResponseImpl::AppendStatusLine(std::string& out) const {
    // Always "HTTP/1.1", whatever the request's version; the reason is the one from
    // SetReasonPhrase if set, else the status message.
    out.append("HTTP/1.1 ").append(status_.GetCode()).append(1, ' ');
    out.append(ownReason_ ? reason_.c_str() : status_.GetMsg());
    // Traced before CRLF is added, so the trace line carries no line break.
    NUV_TRACE_NOSTDERR(GetHttpOutputTracer, 17, out.c_str());
    out.append("\r\n");
}

// Writes only the status line, with no fields and no empty line; WriteInCBMode then marks
// HeadDone, so later writes go straight to body_.
void HttpOutputResponseImpl::WriteStatusLine() {
    head_.clear();
    AppendStatusLine(head_);
    body_.Write(head_.data(), static_cast<int>(head_.size()));
}

void HttpOutputResponseImpl::WriteHeader() {
    const bool interim = status_ == HttpStatusTable::Continue;
    // Each step advances headerState_ only after it succeeds, so a failure other than EOF leaves
    // the state where it was and the next call retries from that step.
    try {
        if (headerState_ == Nothing) {
            if (!interim) {
                // For a final status the interim 100 Continue step with the request is settled and
                // locked before the final head.
                request_->SendPreResponse(false, HttpStatus(HttpStatusTable::Continue));
                request_->LockPreResponse();
            }
            headerState_ = InterimSettled;
        }
        if (headerState_ == InterimSettled) {
            CreateHeader();
            headerState_ = HeaderComplete;
        }
        if (headerState_ == HeaderComplete) {
            // The whole head in one piece: status line, fields (all checked before any byte is
            // made), empty line.
            head_.clear();
            AppendStatusLine(head_);
            headers_.AppendHead(head_);
            NUV_TRACE_NOSTDERR(GetHttpOutputTracer, 1u,
                               "HttpOutputResponse head " << HeaderFieldRules::RedactLines(head_).c_str());
            body_.Write(head_.data(), static_cast<int>(head_.size()));
            flushed_ = false;
            headerState_ = FieldsWritten;
        }
    } catch (const KaPaxIo::EOFException_t&) {
        // EOF means the peer is gone: the connection is shut, the response is closed, and the
        // error goes on to the caller.
        closeConnection_ = true;
        flushed_ = true;
        Abandon(true);
        throw;
    }
    if (headerState_ == FieldsWritten) {
        // A body stream is set up only when a body will follow; unknown-length non-chunked bodies
        // stay on the raw stream and end when the connection closes.
        if (!interim && !IsHead() && !IsBodiless()) {
            if (chunked_) {
                const ServerConfig* config = request_->GetConfigObject();
                const int chunk = config ? config->GetOutputBufferSize() : ChunkedOutputStream::DefaultChunkBytes;
                // The chunked stream goes on first, so the deflate or XOR stream wraps it and it
                // is the encoded bytes that are chunked.
                body_ = ChunkedOutputStream(body_, chunk);
                if (encoding_ == HttpInputRequestImpl::GzipEncoding) {
                    NUV_TRACE(GetHttpServerTracer, 9, "HttpOutputResponseImpl: Encoding using Deflate");
                    body_ = KaPaxIo::DeflaterOutputStream_t(body_, -1, KaPaxIo::DeflaterOutputStream_t::Format_t::Zlib);
                } else if (encoding_ == HttpInputRequestImpl::NuvBodyEncoding) {
                    NUV_TRACE(GetHttpServerTracer, 9, "HttpOutputResponseImpl: Encoding NUVBody");
                    body_ = KaSecIo::XOROutputStream(body_);
                }
            } else if (bodyLength_ >= 0) {
                body_ = FixedSizeOutputStream(body_, bodyLength_);
            }
        }
        flushed_ = false;
        headerState_ = HeadDone;
    }
}

void HttpOutputResponseImpl::Write(const char* data, int length) {
    if (!open_) {
        NUV_THROW(KaPaxIo::IOException_t, HttpServer,
                  Messages::Error(Messages::WriteAfterClose) << "HttpOutputResponse");
    }
    if (IsHead()) NUV_THROW(KaPaxIo::IOException_t, HttpServer, Messages::Error(Messages::BodyForHead));
    // Checked early so nothing is buffered, and again after WriteHeader, which can set the length
    // to 0 for a bodiless status.
    if (!chunked_ && bodyLength_ == 0) {
        NUV_THROW(KaPaxIo::IOException_t, HttpServer, Messages::Error(Messages::BodyAfterZeroLength));
    }
    flushed_ = false;
    if (memoryBased_) {
        if (length <= 0) return;
        if (!memory_) memory_ = std::make_unique<MemoryBody>();
        // For example, with a limit of 1000 and 900 held, writing 200 is refused because 900 >
        // 1000 - 200; the subtraction keeps the sum from overflowing.
        if (memory_->Size() > static_cast<size_t>(MaxMemoryBodyBytes - length)) {
            NUV_THROW(KaPaxIo::IOException_t, HttpServer,
                      Messages::Error(Messages::MemoryResponseTooLarge) << MaxMemoryBodyBytes);
        }
        // Counted with the bodies held in memory, never refused for them: the request it answers is
        // in already.
        memory_->Append(data, static_cast<size_t>(length));
        return;
    }
    // The first body byte forces the head out and sets up the body stream.
    if (headerState_ < HeadDone) WriteHeader();
    if (!chunked_ && bodyLength_ == 0) {
        NUV_THROW(KaPaxIo::IOException_t, HttpServer, Messages::Error(Messages::BodyAfterZeroLength));
    }
    NUV_TRACE_NOSTDERR(GetHttpOutputTracer, 17, "HttpOutputResponseImpl: writing " << length << " bytes");
    try {
        body_.Write(data, length);
    } catch (const KaPaxIo::EOFException_t&) {
        closeConnection_ = true;
        Abandon(true);
        throw;
    }
}

long long HttpOutputResponseImpl::WriteFile(int fd, long long offset, long long count) {
    // What Write refuses, or keeps in memory, takes the file's bytes through Write.
    if (!open_ || memoryBased_ || IsHead() || count <= 0) return OutputStreamImpl_t::WriteFile(fd, offset, count);
    if (headerState_ < HeadDone) WriteHeader();
    // Bodiless after WriteHeader: the base path reaches Write, which refuses the bytes.
    if (!chunked_ && bodyLength_ == 0) return OutputStreamImpl_t::WriteFile(fd, offset, count);
    NUV_TRACE_NOSTDERR(GetHttpOutputTracer, 17, "HttpOutputResponseImpl: writing " << count << " bytes of a file");
    flushed_ = false;
    try {
        return body_.WriteFile(fd, offset, count);
    } catch (const KaPaxIo::EOFException_t&) {
        closeConnection_ = true;
        Abandon(true);
        throw;
    }
}

void HttpOutputResponseImpl::Flush() {
    if (!open_) {
        NUV_THROW(KaPaxIo::IOException_t, HttpServer,
                  Messages::Error(Messages::FlushAfterClose) << "HttpOutputResponse");
    }
    // A memory-based body is sent only at Close, so Flush does nothing until then.
    if (memoryBased_) return;
    // Flushing forces the head out even when no body byte has been written.
    if (headerState_ < HeadDone) WriteHeader();
    body_.Flush();
    flushed_ = true;
}

void HttpOutputResponseImpl::Close() {
    if (!open_) return;
    if (held_) {
        // Close is put off until SendHeld, which honours closeWanted_.
        closeWanted_ = true;
        return;
    }
    if (memoryBased_) {
        CloseMemoryBased();
        return;
    }
    if (!flushed_) {
        try {
            Flush();
        } catch (const KaPaxIo::EOFException_t&) {
            Abandon(true);
            throw;
        }
        flushed_ = true;
    }
    // Without chunking or a length, the only end marker for the body is closing the connection.
    if (!chunked_ && bodyLength_ == -1) {
        Abandon(true);
        return;
    }
    try {
        body_.Close();
    } catch (const KaPaxMsg::RuntimeException_t&) {
        // A failed close is not retried: the connection is shut and the response is marked closed.
        Abandon(false);
        return;
    }
    EndExchange();
    body_ = KaPaxIo::OutputStream_t();
    open_ = false;
}

void HttpOutputResponseImpl::EndExchange() {
    HttpInputRequestImpl* request = request_.operator->();
    // Three endings: shut the connection, end only the request for a tunnel, or finish the request
    // so another can follow.
    if (closeConnection_) {
        ShutdownQuietly();
        return;
    }
    if (OpensTunnel()) {
        // The connection carries the tunnel's bytes from here on, whatever the request's version
        // or "Connection" field said: only the request ends.
        try {
            request->Close();
        } catch (const KaPaxMsg::Exception_t&) {
        }
        return;
    }
    if (!request->CheckShutdown()) {
        // The rest of the request body is read, so the next request starts at its first line.
        try {
            request->Close();
        } catch (const KaPaxMsg::Exception_t&) {
        }
        // A rest that did not come, did not end within the bounds or broke its framing leaves no
        // next request to find: whatever follows it is never read as one.
        if (request->BodyUnfinished()) {
            request->ShutdownLingering();
            return;
        }
        request->CheckShutdown();
    }
}

void HttpOutputResponseImpl::CloseMemoryBased() {
    const char* stage = "Exception while writing memory based header.Resetting streams";
    try {
        // For example, 1200 bytes held on a GET gives Content-Length 1200 (or chunked when gzip is
        // used); a HEAD with no length set gets 0, since Write refuses HEAD bodies.
        const int held = memory_ ? static_cast<int>(memory_->Size()) : 0;
        // A HEAD answer carries the length its handler set, the one a GET would get; it holds no body.
        if (!IsHead() || bodyLength_ < 0) bodyLength_ = held;
        WriteHeader();
        // stage records which step failed, so the trace names it.
        stage = "Exception while writing memory based body.Resetting streams";
        // Each piece goes as soon as it is written.
        if (!IsHead() && !IsBodiless() && held > 0) memory_->WriteTo(body_);
    } catch (const KaPaxMsg::RuntimeException_t& e) {
        NUV_TRACE(GetHttpServerTracer, 1, stage);
        if (memory_) memory_->Clear();
        flushed_ = true;
        Abandon(false);
        // The connection is already abandoned; the same messages are rethrown to the caller.
        throw KaPaxMsg::RuntimeException_t(e.GetMessageList());
    }
    try {
        body_.Close();
    } catch (const KaPaxMsg::RuntimeException_t&) {
        NUV_TRACE(GetHttpServerTracer, 1, "Exception while closing memory based request.Resetting streams");
        // Only the connection is shut; the exchange still ends below as usual.
        ShutdownQuietly();
    }
    flushed_ = true;
    open_ = false;
    body_ = KaPaxIo::OutputStream_t();
    NUV_TRACE(GetHttpServerTracer, 9, "Resetting memory streams");
    if (memory_) memory_->Clear();
    EndExchange();
}

// closeBody is false where the body's own close has just failed.
void HttpOutputResponseImpl::Abandon(bool closeBody) noexcept {
    if (closeBody) CloseBodyQuietly();
    ShutdownQuietly();
    body_ = KaPaxIo::OutputStream_t();
    open_ = false;
}

// Like Close but without hold, memory mode or EndExchange; a Flush failure reaches the caller
// before anything is closed.
void HttpOutputResponseImpl::CloseNoCheck() {
    if (!open_) return;
    if (!flushed_) {
        Flush();
        flushed_ = true;
    }
    if (!chunked_ && bodyLength_ == -1) {
        ShutdownQuietly();
    } else {
        try {
            body_.Close();
        } catch (const KaPaxMsg::RuntimeException_t&) {
            ShutdownQuietly();
        }
    }
    body_ = KaPaxIo::OutputStream_t();
    open_ = false;
}

// Ends the exchange without closing body_; the stream is only dropped.
void HttpOutputResponseImpl::Done() {
    if (closeConnection_) {
        ShutdownQuietly();
    } else {
        request_->CheckShutdown();
        flushed_ = true;
    }
    body_ = KaPaxIo::OutputStream_t();
    open_ = false;
}

void HttpOutputResponseImpl::WriteInCBMode() {
    // The interim 100 Continue step is settled and locked here as in WriteHeader, but for the
    // status line only.
    if (status_ != HttpStatusTable::Continue) {
        request_->SendPreResponse(false, HttpStatus(HttpStatusTable::Continue));
        request_->LockPreResponse();
    }
    try {
        WriteStatusLine();
    } catch (const KaPaxIo::EOFException_t&) {
        closeConnection_ = true;
        Abandon(true);
        throw;
    }
    flushed_ = false;
    headerState_ = HeadDone;
}

void HttpOutputResponseImpl::Hold() noexcept {
    held_ = true;
    // Handler writes are buffered while held, so nothing reaches the connection before SendHeld.
    memoryBased_ = true;
}

void HttpOutputResponseImpl::SendHeld(bool completed) {
    if (!held_) return;
    held_ = false;
    if (!open_) return;
    // closeWanted_ is cleared either way; a completed handler closes only when this is the last
    // reference, otherwise the response stays open.
    if (std::exchange(closeWanted_, false) || (completed && GetRefCount() == 1)) {
        Close();
    } else if (!completed) {
        // Its handler failed part way: no short answer that looks whole.
        Abort();
    }
}

void HttpOutputResponseImpl::ShutdownQuietly() noexcept {
    // Any error is swallowed, so callers in noexcept and cleanup paths can use it.
    try {
        if (!request_.IsNull()) request_->Shutdown();
    } catch (...) {
    }
}

void HttpOutputResponseImpl::CloseBodyQuietly() noexcept {
    // Any close error is swallowed, so it can run from the destructor and from Abandon.
    try {
        if (!body_.IsNull()) body_.Close();
    } catch (...) {
    }
}

}  // namespace KaNuvHttp
