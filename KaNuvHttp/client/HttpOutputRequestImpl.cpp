#include "KaNuvHttp/client/HttpOutputRequestImpl.h"
#include <strings.h>
#include <ctime>
#include <chrono>
#include <utility>
#include "KaNuvCore/Messages.h"
#include "KaNuvCore/NuvVersion.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/AuthorizationException.h"
#include "KaNuvHttp/AuthorizationExceptionAfterConnectionShutdownAndDelete.h"
#include "KaNuvHttp/CBPort.h"
#include "KaNuvHttp/ChunkedOutputStream.h"
#include "KaNuvHttp/ConnectionRefusedExceptionAfterConnectionShutdownAndDelete.h"
#include "KaNuvHttp/EOFExceptionAfterConnectionShutdownAndDelete.h"
#include "KaNuvHttp/Encode.h"
#include "KaNuvHttp/FixedSizeOutputStream.h"
#include "KaNuvHttp/client/HttpClientConnection.h"
#include "KaNuvHttp/client/HttpClientImpl.h"
#include "KaNuvHttp/HttpExceptionAfterConnectionShutdownAndDelete.h"
#include "KaNuvHttp/client/HttpInputResponseImpl.h"
#include "KaNuvHttp/message/BufferedConnectionImpl.h"
#include "KaNuvHttp/message/SeqInputStreamImpl.h"
#include "KaNuvHttp/IOExceptionAfterConnectionShutdownAndDelete.h"
#include "KaNuvHttp/MimeHeaderWriter.h"
#include "KaNuvHttp/ProtocolException.h"
#include "KaNuvHttp/RequestDeniedByServerException.h"
#include "KaNuvHttp/RequestDeniedByServerExceptionAfterConnectionShutdownAndDelete.h"
#include "KaNuvHttp/RuntimeExceptionAfterConnectionShutdownAndDelete.h"
#include "KaNuvHttp/ServiceUnknownException.h"
#include "KaNuvHttp/ServiceUnknownExceptionAfterConnectionShutdownAndDelete.h"
#include "KaPaxIo/DeflaterOutputStream_t.h"
#include "KaPaxNet/SocketImpl_t.h"
#include "KaPaxNet/WriteWatch_i.h"
#include "KaSecIo/XOROutputStream.h"

namespace KaNuvHttp {

using KaNuvCore::Messages;

namespace {

std::string Describe(const KaPaxMsg::Exception_t& e) { return e.GetMessageList().Format().Std(); }

HttpClientImpl* EngineOf(const HttpClient& client) { return client.operator->(); }

// Message 73 says only that no response came: the messages of what kept it away go to the
// trace, not to the caller.
void TraceNoResponseCause(const KaPaxMsg::Exception_t& cause) {
    NUV_TRACE(GetHttpClientTracer, 0x11, "HttpOutputRequestImpl::ReceiveResponse() no response, caught: " << cause);
}

using Clock = std::chrono::steady_clock;

// Milliseconds left until `deadline`, 0 when it has passed.
int MsLeft(Clock::time_point deadline) {
    const long long left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Whether bytes of the server already wait above the socket, in the connection's input buffer or
// its TLS session, where no poll of the socket sees them: an interim answer is often sent together
// with the final one. Costs no system call when nothing is held. Before the request's input has its
// turn, an earlier response may still be read from the same buffer: nothing there is looked at.
bool InputHeld(HttpClientConnection* connection, KaPaxIo::InputStream_t& input) noexcept {
    try {
        if (!connection || input.IsNull()) return false;
        const auto* turn = dynamic_cast<const SeqInputStreamImpl*>(input.GetImpl());
        if (!turn || !turn->HoldsTurn()) return false;
        const KaPaxIo::Connection_t layers = connection->GetConnection();
        auto* top = dynamic_cast<BufferedConnectionImpl*>(layers.GetImpl());
        // A TLS record of the session's own is held without being an answer: the stream tells.
        return top && top->HoldsInput() && input.Available() > 0;
    } catch (...) {
        // The next read or write meets what broke the connection.
        return false;
    }
}

int FirstNumber(const KaPaxMsg::Exception_t& e) {
    const KaPaxMsg::MessageList_t& list = e.GetMessageList();
    return list.IsEmpty() ? 0 : list.Get(0).GetNumber();
}

// The response time-out over a head as a whole: each read that waits for the server may wait only
// what is left of it. The socket time-out it replaced is put back when the head is read.
class HeadDeadline final : public HttpInputResponseImpl::HeadWait {
public:
    HeadDeadline(HttpClientConnection* connection, int timeoutMs, std::string peer, const int& interimAnswers)
        : connection_(connection),
          timeoutMs_(timeoutMs),
          deadline_(Clock::now() + std::chrono::milliseconds(timeoutMs)),
          peer_(std::move(peer)),
          interimAnswers_(interimAnswers) {}
    ~HeadDeadline() override {
        try {
            if (saved_ >= 0 && connection_) connection_->SetSoTimeout(saved_);
        } catch (...) {
        }
    }
    HeadDeadline(const HeadDeadline&) = delete;
    HeadDeadline& operator=(const HeadDeadline&) = delete;

    void BeforeWait() override {
        const int left = MsLeft(deadline_);
        if (left == 0) ThrowTimedOut();
        if (!connection_) return;
        const int replaced = connection_->SetSoTimeout(left);
        if (saved_ < 0) saved_ = replaced;
    }
    [[noreturn]] void ThrowTimedOut() const {
        NUV_THROW(KaPaxIo::InterruptedIOException_t, HttpClient,
                  Messages::Error(Messages::FinalStatusTimedOut) << peer_ << timeoutMs_ << interimAnswers_);
    }

private:
    HttpClientConnection* connection_;
    const int timeoutMs_;
    const Clock::time_point deadline_;
    const std::string peer_;
    const int& interimAnswers_;
    int saved_ = -1;
};

}  // namespace

// Hands the body on to the connection's output, watching the socket's input wherever a write of it
// waits for room: what the server sends while body bytes are still unsent is its answer, read at
// once, so that a server that answers early and stops reading does not hold the writer until a
// write time-out, nor one that closes turn the answer into a broken pipe. A write that never
// waits costs nothing more than the write itself.
class HttpOutputRequestImpl::BodyOutput : public KaPaxIo::OutputStreamImpl_t, private KaPaxNet::WriteWatch_i {
public:
    BodyOutput(HttpOutputRequestImpl& owner, const KaPaxIo::OutputStream_t& under, const KaPaxNet::Socket_t& socket)
        : owner_(&owner), under_(under), socket_(socket) {}
    ~BodyOutput() override {
        if (owner_ && owner_->bodyOutput_ == this) owner_->bodyOutput_ = nullptr;
    }

    void Write(const char* data, int length) override {
        if (Stopped()) return;
        Watched([&] { under_.Write(data, length); });
        bodyStarted_ = true;
    }
    void Flush() override {
        if (Stopped()) return;
        Watched([&] { under_.Flush(); });
    }
    void Close() override {
        if (!Stopped()) {
            Watched([&] { under_.Close(); });
            if (!Stopped()) return;
        }
        // The sending side is shut: what is left fails at once, and the connection's turn for
        // the next request's output is given up.
        try {
            under_.Close();
        } catch (...) {
        }
    }
    // The request goes: nothing is asked of it any more.
    void Detach() noexcept { owner_ = nullptr; }
    // Whether the caller's next write is to look for an answer first: once per AnswerLookMs, so
    // that a body written in many small writes costs no system call per write, and not before
    // body bytes went on (an answer to the head alone is heard by a write that waits, or read as
    // the response after a body that never had to wait).
    bool LookDue() {
        if (!bodyStarted_) return false;
        const Clock::time_point now = Clock::now();
        if (now - lastLook_ < std::chrono::milliseconds(AnswerLookMs)) return false;
        lastLook_ = now;
        return true;
    }

private:
    bool Stopped() const { return owner_ && owner_->bodyStopped_; }

    // Runs a step of the body's output with the socket's input watched. A step that an early
    // answer stopped returns quietly (the caller acts on the answer). A step that failed otherwise
    // shuts the sending side first: the connection is done with, and nothing written after it (the
    // end of the body's framing as the request is given up) may wait for the peer once more.
    template <typename Step>
    void Watched(Step step) {
        KaPaxNet::SocketImpl_t* socket = socket_.GetSocketImpl();
        if (!owner_ || !socket) {
            step();
            return;
        }
        try {
            KaPaxNet::WriteWatch_i::Scope_t scope(socket, *this);
            step();
        } catch (...) {
            if (Stopped()) return;
            try {
                socket->ShutdownOutput();
            } catch (...) {
            }
            throw;
        }
    }

    Verdict_t PeerSent() override {
        if (!owner_ || !owner_->WatchesForAnswer()) return Verdict_t::Nothing;
        int bytes = 0;
        try {
            bytes = owner_->input_.Available();
        } catch (...) {
            bytes = -1;
        }
        // Bytes that are no answer (a record of the TLS layer's own, the turn of an earlier
        // response) leave nothing to read here.
        if (bytes == 0) return Verdict_t::Nothing;
        // At the end (-1) the read still takes an answer that came before it. A final answer
        // (or a failed read) stops the body: the write ends, and Watched returns quietly.
        return owner_->TakeEarlyAnswer() ? Verdict_t::GiveUp : Verdict_t::WaitOn;
    }
    // An answer that came with an interim answer (the "100 Continue" that let the body go, or one
    // read while it went) lies in the connection's buffer: heard only when the write would wait,
    // so that a server that answers early and reads the body all the same still gets all of it.
    Verdict_t HeldInput() override {
        if (!owner_ || !owner_->WatchesForAnswer() || !InputHeld(owner_->connection_, owner_->input_))
            return Verdict_t::Nothing;
        return owner_->TakeEarlyAnswer() ? Verdict_t::GiveUp : Verdict_t::WaitOn;
    }
    void TookNothing(int waitedMs) override {
        if (!owner_) return;
        NUV_THROW(KaPaxIo::IOException_t, HttpClient,
                  Messages::Error(Messages::BodyTookNothing) << owner_->PeerText() << waitedMs);
    }

    HttpOutputRequestImpl* owner_;
    KaPaxIo::OutputStream_t under_;
    KaPaxNet::Socket_t socket_;
    bool bodyStarted_ = false;
    Clock::time_point lastLook_ = Clock::now();
};

HttpOutputRequestImpl::HttpOutputRequestImpl(HttpClientConnection& connection, const HttpClient& client,
                                             const KaPaxIo::InputStream_t& input, const KaPaxIo::OutputStream_t& output,
                                             const HttpMethod& method, const KaPaxNet::URI_t& uri, bool memoryBased,
                                             bool nuvServer)
    : connection_(&connection),
      client_(client),
      input_(input),
      output_(output),
      initialInput_(input),
      initialOutput_(output),
      method_(method),
      uri_(uri),
      memoryBased_(memoryBased),
      nuvServer_(nuvServer),
      responseTimeoutMs_(EngineOf(client)->GetConfig().responseTimeoutMs) {}

HttpOutputRequest HttpOutputRequestImpl::New(HttpClientConnection& connection, const HttpClient& client,
                                             const KaPaxIo::InputStream_t& input, const KaPaxIo::OutputStream_t& output,
                                             const HttpMethod& method, const KaPaxNet::URI_t& uri, bool memoryBased,
                                             bool nuvServer) {
    HttpOutputRequestImpl* impl =
        new HttpOutputRequestImpl(connection, client, input, output, method, uri, memoryBased, nuvServer);
    HttpOutputRequest handle(impl);
    NUV_METHOD_TRACE(GetHttpProcTracer, "HttpOutputRequestImpl constructor");
    impl->interim_ = HttpInputResponseImpl::New(input, impl->responseTimeoutMs_, false);
    impl->response_ = HttpInputResponseImpl::New(input, impl->responseTimeoutMs_, memoryBased);
    return handle;
}

HttpOutputRequestImpl::~HttpOutputRequestImpl() {
    if (bodyOutput_) bodyOutput_->Detach();
    try {
        NUV_METHOD_TRACE(GetHttpProcTracer, "HttpOutputRequestImpl destructor");
        if (interrupted_) {
            try {
                if (!output_.IsNull()) output_.Close();
            } catch (...) {
            }
            HttpInputResponse response = response_;
            HttpInputResponse interim = interim_;
            response_ = HttpInputResponse();
            interim_ = HttpInputResponse();
            for (HttpInputResponse* r : {&response, &interim}) {
                try {
                    if (!r->IsNull()) (*r)->CloseWithConnection(connection_);
                } catch (...) {
                }
            }
            interrupted_ = false;
        }
        // A request whose response never gave its connection back must not leave the
        // connection counted as busy for ever.
        if (connection_) Shutdown();
    } catch (...) {
    }
}

void HttpOutputRequestImpl::DestroyThis() {
    { NUV_METHOD_TRACE(GetHttpProcTracer, "HttpOutputRequestImpl::DestroyThis()"); }
    delete this;
}

void HttpOutputRequestImpl::SetNuvServer(bool on) {
    if (state_ > LinePending)
        NUV_THROW(KaPaxMsg::IllegalStateError_t, HttpClient, Messages::Error(Messages::NuvModeAfterWrite));
    nuvServer_ = on;
}

void HttpOutputRequestImpl::SetHeader(const HttpHeaderKey& key, const char* value) {
    if (state_ > LinePending)
        NUV_THROW(KaPaxMsg::IllegalStateError_t, HttpClient, Messages::Error(Messages::HeaderAfterFlush));
    header_.DeleteHeader(key);
    header_.SetHeader(key, value);
}

void HttpOutputRequestImpl::SetHeader(const HttpHeader& fields, const HttpHeaderKey& key, const char* value) {
    if (state_ > LinePending)
        NUV_THROW(KaPaxMsg::IllegalStateError_t, HttpClient, Messages::Error(Messages::HeaderAfterFlush));
    header_ = fields;
    header_.DeleteHeader(key);
    header_.SetHeader(key, value);
    callerFields_ = header_;
    callerFieldsKept_ = true;
    streamsInstalled_ = true;
    std::string line = std::string(method_.GetName()) + " ";
    if (method_ == HttpMethod::CONNECT) {
        const std::string& host = uri_.GetHost().Std();
        line += host.find(':') != std::string::npos ? "[" + host + "]" : host;
    } else {
        line += RequestTarget();
    }
    line += " HTTP/1.1\r\n";
    requestLine_ = KaPaxArray::CharArray_t(line);
    state_ = HeadBuilt;
}

void HttpOutputRequestImpl::SetBodyLength(int length) {
    if (state_ > LinePending)
        NUV_THROW(KaPaxMsg::IllegalStateError_t, HttpClient, Messages::Error(Messages::BodyLengthAfterFlush));
    bodyLength_ = length;
    NUV_TRACE(GetHttpClientTracer, 0x11, "HttpOutputRequest::SetBodyLength(): " << length);
}

void HttpOutputRequestImpl::SetConnectionClose() {
    if (state_ > LinePending)
        NUV_THROW(KaPaxMsg::IllegalStateError_t, HttpClient, Messages::Error(Messages::ConnectionCloseAfterFlush));
    if (!connection_)
        NUV_THROW(KaPaxMsg::IllegalStateError_t, HttpClient,
                  Messages::Error(Messages::NullPointer)
                      << "HttpOutputRequestImpl::SetConnectionClose(): HttpClientConnection=NULL");
    connection_->PrepareForClose();
    header_.DeleteHeader(HttpHeaderKey::Connection);
    header_.SetHeader(HttpHeaderKey::Connection, "close");
}

KaPaxNet::Socket_t HttpOutputRequestImpl::GetSocket() const {
    if (!connection_)
        NUV_THROW(KaPaxMsg::IllegalStateError_t, HttpClient,
                  Messages::Error(Messages::NullPointer)
                      << "HttpOutputRequestImpl::GetSocket(): HttpClientConnection=NULL");
    return connection_->GetSocket();
}

const char* HttpOutputRequestImpl::GetServerID() const {
    if (connection_) return connection_->GetOriginatorID();
    return savedServerId_.IsEmpty() ? "unknown" : savedServerId_.c_str();
}

bool HttpOutputRequestImpl::Authenticated() const {
    return connection_ ? connection_->Authenticated() : savedAuthenticated_;
}

void HttpOutputRequestImpl::Done() {
    state_ = InterimOver;
    streamsInstalled_ = true;
}

void HttpOutputRequestImpl::ReleaseConnection() noexcept {
    if (connection_) {
        savedServerId_ = KaPaxArray::CharArray_t(connection_->GetOriginatorID());
        savedAuthenticated_ = connection_->Authenticated();
    }
    connection_ = nullptr;
    output_ = KaPaxIo::OutputStream_t();
    input_ = KaPaxIo::InputStream_t();
    open_ = false;
}

void HttpOutputRequestImpl::CheckAddConnection() {
    if (connection_ && !expectSent_) connection_->CheckAddConnection();
}

void HttpOutputRequestImpl::CheckConnectionShutdown(const KaPaxArray::CharArray_t& version, bool close) {
    if (!connection_) return;
    // A body cut short leaves the connection in the middle of a request.
    close = close || bodyStopped_;
    // One give-back per request: afterwards the connection may be another request's,
    // or gone; only its IDs are kept.
    HttpClientConnection* connection = connection_;
    savedServerId_ = KaPaxArray::CharArray_t(connection->GetOriginatorID());
    savedAuthenticated_ = connection->Authenticated();
    connection_ = nullptr;
    connection->CheckConnectionShutdown(version, close);
}

bool HttpOutputRequestImpl::ExpectContinue() const { return nuvServer_ && !EngineOf(client_)->GetConfig().noExpect; }

void HttpOutputRequestImpl::InitializeStreams() {
    ClientConfig& config = EngineOf(client_)->GetConfig();
    headOutput_ = output_;
    const KaPaxNet::Socket_t socket = connection_ ? connection_->GetSocket() : KaPaxNet::Socket_t();
    if (!socket.IsNull() && !forProxy_) {
        if (bodyOutput_) bodyOutput_->Detach();
        bodyOutput_ = new BodyOutput(*this, output_, socket);
        output_ = KaPaxIo::OutputStream_t(bodyOutput_);
    }
    if (nuvServer_ || bodyLength_ < 0) {
        if (bodyLength_ != 0)
            output_ = ChunkedOutputStream(output_, config.outputBufferBytes);
        else
            output_ = FixedSizeOutputStream(output_, 0);
    } else {
        output_ = FixedSizeOutputStream(output_, bodyLength_);
    }
    if (nuvServer_ && bodyLength_ != 0) {
        if (config.contentEncoding == ClientConfig::EncodingGzip) {
            NUV_TRACE(GetHttpClientTracer, 9, "HttpOutputRequestImpl: Initializing DeflateStream");
            // What servers of this library call "gzip" is zlib's format.
            output_ = KaPaxIo::DeflaterOutputStream_t(output_, deflateLevel_,
                                                      KaPaxIo::DeflaterOutputStream_t::Format_t::Zlib);
        } else if (config.contentEncoding == ClientConfig::EncodingXor) {
            NUV_TRACE(GetHttpClientTracer, 9, "HttpOutputRequestImpl: Initializing EncodeStream");
            output_ = KaSecIo::XOROutputStream(output_);
        }
    }
    streamsInstalled_ = true;
}

void HttpOutputRequestImpl::Write(const char* data, int length) {
    if (!open_)
        NUV_THROW(KaPaxIo::IOException_t, HttpClient,
                  Messages::Error(Messages::WriteAfterClose) << "HttpOutputRequest");
    if (state_ < HeadComplete) {
        if (!connection_)
            NUV_THROW(KaPaxMsg::IllegalStateError_t, HttpClient,
                      Messages::Error(Messages::NullPointer)
                          << "HttpOutputRequestImpl::Write(): HttpClientConnection=NULL");
        connection_->RemoveFromPool();
    }
    if (memoryBased_) {
        flushed_ = false;
        bodyWritten_ = true;
        memoryBody_.Write(data, length);
        return;
    }
    if (!streamsInstalled_)
        CheckRedirection(ExpectContinue(), false);
    else if (state_ < HeadComplete)
        WriteHeader();  // a head the caller gave whole goes out ahead of the body
    resending_ = false;
    // The body of a request that a 303 turned into a GET goes nowhere.
    if (bodyless_) {
        if (!streamsInstalled_) InitializeStreams();
        return;
    }
    if (!streamsInstalled_) InitializeStreams();
    // Small writes gather in the body's framing before they reach the connection, where no wait of
    // theirs would hear the server: an answer already there is looked for between them, every
    // AnswerLookMs at most.
    if (WatchesForAnswer() && bodyOutput_ && bodyOutput_->LookDue() && AnswerWaiting()) TakeEarlyAnswer();
    // After an early final answer the rest of the body goes nowhere.
    if (bodyStopped_) {
        ActOnEarlyAnswer();
        return;
    }
    flushed_ = false;
    NUV_TRACE_NOSTDERR(
        GetHttpOutputTracer, 1,
        "HttpOutputRequest::Write() " << KaPaxStr::String_t(std::string_view(data, length > 0 ? length : 0)));
    bodyWritten_ = true;
    try {
        output_.Write(data, length);
    } catch (const KaPaxIo::IOException_t& e) {
        if (!TakeAnswerAfterFailedWrite()) {
            Shutdown();
            NUV_THROW(IOExceptionAfterConnectionShutdownAndDelete, HttpClient,
                      Messages::Error(Messages::CaughtIOException) << Describe(e));
        }
    }
    ActOnEarlyAnswer();
}

bool HttpOutputRequestImpl::AnswerWaiting() const noexcept {
    try {
        return !input_.IsNull() && input_.Available() > 0;
    } catch (...) {
        // The write that follows meets what broke the connection.
        return false;
    }
}

bool HttpOutputRequestImpl::WatchesForAnswer() const {
    return !bodyStopped_ && !responseReceived_ && connection_ && !input_.IsNull() && !interim_.IsNull() &&
           interim_ != response_;
}

bool HttpOutputRequestImpl::TakeEarlyAnswer() {
    if (!WatchesForAnswer()) return bodyStopped_;
    try {
        HeadDeadline wait(connection_, responseTimeoutMs_, PeerText(), interimAnswers_);
        for (;;) {
            interim_->Receive(false, &wait);
            const char* sender = interim_->GetHeader(HttpHeaderKey("SenderID"));
            if (sender && *sender && connection_ && !connection_->IsSsl())
                connection_->SetOriginatorID(KaPaxArray::CharArray_t(sender));
            if (!SkipInterim(interim_)) break;
            // What came with the interim answer is read now: a final answer in the same send
            // lies in the input's buffer, where the write's wait on the socket would not hear it.
            if (!InputHeld(connection_, input_)) return false;
        }
    } catch (...) {
        earlyFailure_ = std::current_exception();
        StopBody();
        return true;
    }
    NUV_TRACE(GetHttpClientTracer, 0x11,
              "HttpOutputRequestImpl: final answer " << interim_->GetStatus().GetCode()
                                                     << " while the body goes out; the body stops");
    StopBody();
    // A refusal is one whenever it comes: read while the body goes out, it ends the exchange as
    // the same answer read after the body would.
    if (interim_->GetStatus() == HttpStatus::Forbidden)
        earlyRefusal_ = true;
    else
        KeepInterimAsResponse();
    return true;
}

bool HttpOutputRequestImpl::TakeAnswerAfterFailedWrite() {
    if (!connection_) return false;
    if (responseReceived_ || earlyRefusal_) {
        StopBody();
        return true;
    }
    if (earlyFailure_ || !WatchesForAnswer()) return false;
    // The server may have answered and closed: its answer lies before the end of the stream.
    for (int i = 0; i <= MaxInterimAnswers && WatchesForAnswer(); ++i) {
        int available = 0;
        try {
            available = input_.Available();
        } catch (...) {
            return false;
        }
        // At the end (-1) a read still takes what came before it, at once.
        if (available == 0) return false;
        if (TakeEarlyAnswer()) break;
    }
    if (earlyFailure_) {
        // No answer: the failed write says what happened; the read's failure goes to the trace.
        try {
            std::rethrow_exception(std::exchange(earlyFailure_, nullptr));
        } catch (const KaPaxMsg::Exception_t& e) {
            NUV_TRACE(GetHttpClientTracer, 0x11, "HttpOutputRequestImpl: no answer after the failed write: " << e);
        } catch (...) {
        }
        return false;
    }
    return responseReceived_ || earlyRefusal_;
}

void HttpOutputRequestImpl::StopBody() noexcept {
    bodyStopped_ = true;
    try {
        if (connection_) connection_->GetSocket().ShutdownOutput();
    } catch (...) {
        // Gone already: nothing more can be sent anyway.
    }
}

void HttpOutputRequestImpl::ActOnEarlyAnswer() {
    if (earlyFailure_) {
        const std::exception_ptr failure = std::exchange(earlyFailure_, nullptr);
        Shutdown();
        try {
            std::rethrow_exception(failure);
        } catch (const HttpException& e) {
            NUV_THROW(HttpExceptionAfterConnectionShutdownAndDelete, HttpClient, e.GetMessageList());
        } catch (const KaPaxMsg::Exception_t& e) {
            NUV_THROW(IOExceptionAfterConnectionShutdownAndDelete, HttpClient,
                      Messages::Error(Messages::CaughtIOException) << Describe(e));
        } catch (...) {
            NUV_THROW(IOExceptionAfterConnectionShutdownAndDelete, HttpClient, Messages::Error(Messages::NoResponse));
        }
    }
    if (earlyRefusal_) {
        earlyRefusal_ = false;
        const HttpStatus status = !interim_.IsNull()    ? interim_->GetStatus()
                                  : !response_.IsNull() ? response_->GetStatus()
                                                        : HttpStatus(HttpStatus::Forbidden);
        NUV_TRACE(GetHttpClientTracer, 0x11, "Got Forbidden while writing the body");
        PrepareRefusal();
        NUV_THROW(AuthorizationExceptionAfterConnectionShutdownAndDelete, HttpClient,
                  Messages::Error(Messages::RequestForbidden) << status.GetMsg() << status.GetCode());
    }
}

void HttpOutputRequestImpl::Flush() {
    if (!open_)
        NUV_THROW(KaPaxIo::IOException_t, HttpClient,
                  Messages::Error(Messages::FlushAfterClose) << "HttpOutputRequest");
    if (state_ < HeadComplete) {
        flushed_ = false;
        WriteHeader();
    }
    if (!streamsInstalled_) InitializeStreams();
    if (!flushed_) output_.Flush();
    flushed_ = true;
}

void HttpOutputRequestImpl::Close() {
    if (!open_) return;
    if (memoryBased_) {
        NUV_TRACE(GetHttpClientTracer, 0x11, "HttpOutputRequestImpl: Closing memory based request.");
        SetBodyLength(memoryBody_.GetLength());
        // Without an expectation nothing is awaited between head and body.
        gatherBody_ = !ExpectContinue() && state_ < HeadComplete && !streamsInstalled_;
        try {
            if (!streamsInstalled_)
                CheckRedirection(ExpectContinue(), false);
            else if (state_ < HeadComplete)
                WriteHeader();  // a head the caller gave whole goes out ahead of the body
            if (!streamsInstalled_) InitializeStreams();
            if (!output_.IsNull() && open_ && !bodyless_ && !bodyGathered_) {
                TraceMemoryBody();
                bodyWritten_ = true;
                try {
                    output_.Write(memoryBody_.GetData(), memoryBody_.GetLength());
                } catch (const KaPaxIo::IOException_t&) {
                    // An answer sent before the write failed is the one to hand out.
                    if (!TakeAnswerAfterFailedWrite()) throw;
                }
            }
            ActOnEarlyAnswer();
        } catch (...) {
            // A refusal keeps its response for ReceiveResponse; a broken connection is
            // reported there.
        }
        if (!output_.IsNull() && !bodyGathered_) {
            bool failed = false;
            try {
                output_.Close();
                ActOnEarlyAnswer();
            } catch (const RequestDeniedByServerException&) {
                // The refusal's answer is kept for ReceiveResponse.
            } catch (...) {
                // A failure that gave the connection up already, or that an answer sent before it
                // explains, is reported by ReceiveResponse.
                failed = open_ && !TakeAnswerAfterFailedWrite();
            }
            if (failed) {
                Shutdown();
                NUV_THROW(RuntimeExceptionAfterConnectionShutdownAndDelete, HttpClient,
                          KaPaxMsg::Message_t("HttpOutputRequestImpl::Close() : failed caught unexpected exception. "
                                              "throwing (RuntimeExceptionAfterConnectionShutdownAndDelete)",
                                              KaPaxMsg::Severity_t::Error));
            }
        }
        flushed_ = true;
        open_ = false;
        memoryBased_ = false;
        gatherBody_ = false;
        bodyGathered_ = false;
        memoryBody_.Reset();
        return;
    }
    NUV_TRACE(GetHttpClientTracer, 0x11, "HttpOutputRequestImpl: Closing request.");
    if (bodyStopped_) {
        // The body ended at an early answer: its framing is not closed (it would say the body is
        // short, or send the end of one); only the connection's output is let go.
        try {
            if (!headOutput_.IsNull()) headOutput_.Close();
        } catch (...) {
        }
        open_ = false;
        flushed_ = true;
        ActOnEarlyAnswer();
        return;
    }
    if (!streamsInstalled_) bodyLength_ = 0;
    try {
        if (!flushed_ || state_ < HeadComplete) {
            try {
                Flush();
            } catch (...) {
                try {
                    if (!output_.IsNull()) output_.Close();
                } catch (...) {
                }
                throw;
            }
        }
        flushed_ = true;
        if (!output_.IsNull()) output_.Close();
        open_ = false;
        flushed_ = true;
    } catch (const KaPaxMsg::RuntimeException_t& e) {
        if (dynamic_cast<const RuntimeExceptionAfterConnectionShutdownAndDelete*>(&e) ||
            dynamic_cast<const IOExceptionAfterConnectionShutdownAndDelete*>(&e) ||
            dynamic_cast<const EOFExceptionAfterConnectionShutdownAndDelete*>(&e))
            throw;
        // The end of a body that the server answered and closed on: its answer is the one.
        if (dynamic_cast<const KaPaxIo::IOException_t*>(&e) && TakeAnswerAfterFailedWrite()) {
            open_ = false;
            flushed_ = true;
            ActOnEarlyAnswer();
            return;
        }
        NUV_TRACE(GetHttpClientTracer, 0x11, "HttpOutputRequestImpl::Close Exception caught." << e);
        Shutdown();
        NUV_THROW(RuntimeExceptionAfterConnectionShutdownAndDelete, HttpClient,
                  KaPaxMsg::Message_t(("HttpOutputRequestImpl::Close: Caught KaPaxMsg::RuntimeException_t exception. "
                                       "throwing (RuntimeExceptionAfterConnectionShutdownAndDelete) '" +
                                       Describe(e) + "'.")
                                          .c_str(),
                                      KaPaxMsg::Severity_t::Error));
    }
    ActOnEarlyAnswer();
}

void HttpOutputRequestImpl::Shutdown() {
    NUV_METHOD_TRACE(GetHttpProcTracer, "HttpOutputRequestImpl::Shutdown()");
    CloseStreamsQuietly();
    output_ = KaPaxIo::OutputStream_t();
    input_ = KaPaxIo::InputStream_t();
    for (HttpInputResponse* r : {&interim_, &response_}) {
        try {
            if (!r->IsNull()) (*r)->Discard();
        } catch (...) {
        }
    }
    if (connection_) {
        HttpClientConnection* connection = connection_;
        connection_ = nullptr;
        try {
            savedServerId_ = KaPaxArray::CharArray_t(connection->GetOriginatorID());
            savedAuthenticated_ = connection->Authenticated();
        } catch (...) {
        }
        // A CONNECT runs inside the connection's own request creation, which decides
        // the connection's fate: it is not this request's to delete.
        try {
            if (!forProxy_) connection->Abandon();
        } catch (...) {
        }
    }
    interim_ = HttpInputResponse();
    response_ = HttpInputResponse();
    open_ = false;
}

void HttpOutputRequestImpl::CloseStreamsQuietly() noexcept {
    try {
        if (!output_.IsNull()) output_.Close();
    } catch (...) {
    }
    try {
        if (!input_.IsNull()) input_.Close();
    } catch (...) {
    }
}

void HttpOutputRequestImpl::ShutdownKeepingResponse() {
    HttpInputResponse kept = response_;
    // The connection goes: the answer's body comes off it first, so that the caller gets the
    // answer whole. A tunnel's CONNECT answer stays with the tunnel code.
    if (!kept.IsNull() && !forProxy_) kept->KeepBodyInMemory(method_);
    response_ = HttpInputResponse();
    if (interim_ == kept) interim_ = HttpInputResponse();
    Shutdown();
    response_ = kept;
    responseReceived_ = true;
}

void HttpOutputRequestImpl::KeepInterimAsResponse() {
    response_ = interim_;
    interim_ = HttpInputResponse();
    responseReceived_ = true;
}

std::string HttpOutputRequestImpl::HostText() const {
    const std::string& host = uri_.GetHost().Std();
    std::string text = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    text += ":";
    text += uri_.GetPort().IsEmpty() ? KaNuvCb::CBPort(host.c_str()).ToStdString() : uri_.GetPort().Std();
    return text;
}

std::string HttpOutputRequestImpl::RequestTarget() const {
    if (method_ == HttpMethod::CONNECT) return HostText();
    const std::string& path = uri_.GetPath().Std();
    if (path.empty()) return "/";
    return uri_.GetQuery().IsEmpty() ? path : path + "?" + uri_.GetQuery().Std();
}

namespace {

// The "Date" text of the current second, formatted once a second per thread: threads sharing a
// client do not queue on the formatter's lock for every request. Null when it cannot be formatted.
const char* CurrentHttpDate() {
    thread_local time_t second = -1;
    thread_local char text[HttpDateBufferBytes];
    const time_t now = std::time(nullptr);
    if (now != second) {
        if (!GetHttpDate(text)) return nullptr;
        second = now;
    }
    return text;
}

}  // namespace

void HttpOutputRequestImpl::CreateHeader() {
    HttpClientImpl* engine = EngineOf(client_);
    ClientConfig& config = engine->GetConfig();
    if (!callerFieldsKept_) {
        callerFields_ = header_;
        callerFieldsKept_ = true;
    }
    header_.SetHeader(HttpHeaderKey::CacheControl, "no-cache");
    header_.SetHeader(HttpHeaderKey::Pragma, "no-cache");
    const std::string hostText = HostText();
    const std::string line = std::string(method_.GetName()) + " " + RequestTarget() + " HTTP/1.1\r\n";
    requestLine_ = KaPaxArray::CharArray_t(line);
    const KaPaxArray::CharArray_t coreId = config.GetCoreId();
    if (!coreId.IsEmpty() && strcasecmp(coreId.c_str(), "unknown") != 0)
        header_.SetHeader(HttpHeaderKey("SenderID"), coreId.c_str());
    header_.SetHeader(HttpHeaderKey("TargetID"), targetId_.c_str());
    NUV_TRACE(GetHttpClientTracer, 0x11, "HttpOutputRequestImpl::CreateHeader()" << targetId_);
    header_.SetHeader(HttpHeaderKey("TargetURI"), uri_.ToString().c_str());
    const std::string agent = std::string("NUV ") + KaNuvCore::NuvVersion::Version() + "; " +
                              config.GetAppName().ToStdString() + " " + config.GetAppVersion().ToStdString();
    if (!header_.GetHeader(HttpHeaderKey::Date)) {
        if (const char* date = CurrentHttpDate()) header_.SetHeader(HttpHeaderKey::Date, date);
    }
    if (bodyless_) {
        // What a 303 turned into a GET carries nothing that describes a body.
        for (HttpHeaderKey::E key : {HttpHeaderKey::ContentType, HttpHeaderKey::ContentLength,
                                     HttpHeaderKey::TransferEncoding, HttpHeaderKey::ContentEncoding})
            header_.DeleteHeader(key);
    } else if (!header_.GetHeader(HttpHeaderKey::ContentType)) {
        header_.SetHeader(HttpHeaderKey::ContentType, "application/octetstream");
    }
    const bool chunked = (nuvServer_ || bodyLength_ < 0) && bodyLength_ != 0;
    if (chunked) {
        header_.DeleteHeader(HttpHeaderKey::TransferEncoding);
        header_.SetHeader(HttpHeaderKey::TransferEncoding, "chunked");
    } else if (!bodyless_) {
        header_.DeleteHeader(HttpHeaderKey::ContentLength);
        header_.SetHeader(HttpHeaderKey::ContentLength, bodyLength_ < 0 ? 0 : bodyLength_);
    }
    if (nuvServer_ && bodyLength_ != 0) {
        const HttpHeaderKey marker("contenttypenuvinternal");
        header_.DeleteHeader(marker);
        if (config.contentEncoding == ClientConfig::EncodingGzip) {
            header_.SetHeader(marker, "gzip");
            header_.SetHeader(HttpHeaderKey::ContentEncoding, "deflate");
        } else if (config.contentEncoding == ClientConfig::EncodingXor) {
            header_.SetHeader(marker, "NUVBody");
        }
    }
    header_.SetHeader(HttpHeaderKey::Host, hostText.c_str());
    header_.SetHeader(HttpHeaderKey::UserAgent, agent.c_str());
    if (!credentialsBarred_ && !header_.GetHeader(HttpHeaderKey::Authorization)) {
        KaPaxArray::CharArray_t realm, nonce, opaque, qop;
        const HttpClientCredentials* provider = engine->GetClientCredentialsProvider();
        if (provider && engine->GetAuthCache()->Lookup(method_, uri_, realm, nonce, opaque, qop)) {
            KaPaxArray::CharArray_t user, credentials;
            HttpCredentials::E schemes{};
            if (provider->GetCredentials(realm.c_str(), user, schemes, credentials)) {
                KaPaxArray::CharArray_t value =
                    nonce.IsEmpty() ? CreateAuthHeader(HttpCredentials::E(1), user, credentials, {}, {}, {}, {}, {})
                                    : CreateAuthHeader(HttpCredentials::E(2), user, credentials, realm, nonce, opaque,
                                                       qop, NewClientNonce());
                header_.SetHeader(HttpHeaderKey::Authorization, value.c_str());
            }
        }
    }
    const char* connection = header_.GetHeader(HttpHeaderKey::Connection);
    if (connection && strcasecmp(connection, "close") == 0 && connection_) connection_->PrepareForClose();
}

void HttpOutputRequestImpl::WriteHeader() {
    if (!connection_)
        NUV_THROW(KaPaxMsg::IllegalStateError_t, HttpClient,
                  Messages::Error(Messages::NullPointer)
                      << "HttpOutputRequestImpl::WriteHeader(): HttpClientConnection=NULL");
    MimeHeaderWriter writer(output_);
    if (state_ == HeadNotBuilt) {
        NUV_TRACE(GetHttpClientTracer, 9, "HttpOutputRequestImpl: Creating headers...");
        CreateHeader();
        state_ = HeadBuilt;
    }
    if (state_ == HeadBuilt) {
        state_ = LinePending;
        NUV_TRACE(GetHttpClientTracer, 0x11, "HttpOutputRequestImpl: Request line: " << requestLine_.c_str());
    }
    if (state_ == LinePending) {
        flushed_ = false;
        NUV_TRACE_NOSTDERR(GetHttpOutputTracer, 1, "HttpOutputRequest::WriteHeader() " << requestLine_.c_str());
        try {
            output_.Write(requestLine_);
        } catch (const KaPaxIo::EOFException_t& e) {
            Shutdown();
            NUV_THROW(EOFExceptionAfterConnectionShutdownAndDelete, HttpClient,
                      KaPaxMsg::Message_t(("HttpOutputRequestImpl::WriteHeader(): Caught KaPaxIo::EOFException_t "
                                           "exception. throwing (EOFExceptionAfterConnectionShutdownAndDelete) '" +
                                           Describe(e) + "'.")
                                              .c_str(),
                                          KaPaxMsg::Severity_t::Error));
        } catch (const KaPaxIo::IOException_t& e) {
            Shutdown();
            NUV_THROW(IOExceptionAfterConnectionShutdownAndDelete, HttpClient,
                      KaPaxMsg::Message_t(("HttpOutputRequestImpl::WriteHeader(): Caught KaPaxIo::IOException_t "
                                           "exception. throwing (IOExceptionAfterConnectionShutdownAndDelete) '" +
                                           Describe(e) + "'.")
                                              .c_str(),
                                          KaPaxMsg::Severity_t::Error));
        }
        state_ = LineWritten;
    }
    if (state_ == LineWritten) {
        header_.Write(writer);
        flushed_ = false;
        state_ = FieldsWritten;
    }
    if (state_ == FieldsWritten) {
        writer->Close();
        state_ = HeadComplete;
    }
}

void HttpOutputRequestImpl::CheckRedirection(bool expectContinue, bool keep) {
    for (;;) {
        if (resending_) {
            RecreateSocketConnection(keep);
            if (interim_.IsNull()) interim_ = HttpInputResponseImpl::New(input_, responseTimeoutMs_, false);
            resending_ = false;
            open_ = true;
        }
        if (state_ <= HeadComplete) {
            if (state_ <= LinePending) {
                if (!expectContinue || expectRefused_) {
                    if (!keep || expectRefused_) header_.DeleteHeader(HttpHeaderKey::Expect);
                    expectSent_ = false;
                } else if (keep) {
                    expectSent_ = true;
                } else if ((nuvServer_ || bodyLength_ > 0) && bodyLength_ != 0) {
                    header_.DeleteHeader(HttpHeaderKey::Expect);
                    header_.SetHeader(HttpHeaderKey::Expect, "100-continue");
                    expectSent_ = true;
                    NUV_TRACE(GetHttpClientTracer, 0x11, "HttpOutputRequestImpl: Expecting 100-continue");
                }
            }
            AliveCheck(keep);
        }
        if (!expectContinue) return;
        if (WaitForPreResponse(expectContinue, keep)) return;
    }
}

void HttpOutputRequestImpl::AliveCheck(bool keep) {
    try {
        SendHead();
    } catch (const KaPaxMsg::RuntimeException_t& e) {
        NUV_TRACE(
            GetHttpClientTracer, 0x11,
            "HttpOutputRequestImpl: Resending: " << (resending_ ? 1 : 0) << ", newCreated: " << (newCreated_ ? 1 : 0));
        if (!connection_ || (!resending_ && newCreated_)) {
            // A server that answered and closed while a body went out behind the head: its answer
            // stands. (On a pooled connection the bytes may be a farewell to an idle connection.)
            if (connection_ && dynamic_cast<const KaPaxIo::IOException_t*>(&e) && TakeAnswerAfterFailedWrite()) {
                expectSent_ = false;
                state_ = HeadProven;
                return;
            }
            Shutdown();
            NUV_THROW(RuntimeExceptionAfterConnectionShutdownAndDelete, HttpClient,
                      KaPaxMsg::Message_t(("HttpOutputRequestImpl::AliveCheck: Caught KaPaxMsg::RuntimeException_t "
                                           "exception. throwing (RuntimeExceptionAfterConnectionShutdownAndDelete) '" +
                                           Describe(e) + "'.")
                                              .c_str(),
                                          KaPaxMsg::Severity_t::Error));
        }
        // A pooled connection the server closed meanwhile: once more on another one.
        if (!resending_) NUV_TRACE(GetHttpClientTracer, 0x11, "HttpOutputRequestImpl: Socket died");
        RecreateSocketConnection(keep);
        resending_ = false;
        state_ = HeadBuilt;
        SendHead();
    }
    if (interim_.IsNull()) interim_ = HttpInputResponseImpl::New(input_, responseTimeoutMs_, false);
    state_ = HeadProven;
}

// The head; with a gathered memory-based body also the body, and the end of the request's
// output, so that both leave in one write.
void HttpOutputRequestImpl::SendHead() {
    if (!gatherBody_ || bodyless_) {
        Flush();
        return;
    }
    if (state_ < HeadComplete) WriteHeader();
    if (!streamsInstalled_) InitializeStreams();
    TraceMemoryBody();
    output_.Write(memoryBody_.GetData(), memoryBody_.GetLength());
    output_.Close();
    flushed_ = true;
    bodyWritten_ = true;
    bodyGathered_ = true;
    gatherBody_ = false;
}

void HttpOutputRequestImpl::TraceMemoryBody() const {
    NUV_TRACE_NOSTDERR(GetHttpOutputTracer, 1,
                       "HttpOutputRequest::Close() "
                           << KaPaxStr::String_t(std::string_view(memoryBody_.GetData(), memoryBody_.GetLength())));
}

bool HttpOutputRequestImpl::WaitForPreResponse(bool, bool keep) {
    if (!expectSent_) {
        state_ = InterimOver;
        return true;
    }
    int old = 0;
    try {
        old = connection_->SetSoTimeout(interimWaitMs_);
        if (!ReadInterimAnswer()) {
            NUV_TRACE(GetHttpClientTracer, 1,
                      "HttpOutputRequestImpl::WaitForPreResponse()Timed out waiting for 100 continue response.");
            expectSent_ = false;
            connection_->SetSoTimeout(old);
            return true;
        }
        const char* sender = interim_->GetHeader(HttpHeaderKey("SenderID"));
        if (sender && *sender && !connection_->IsSsl()) connection_->SetOriginatorID(KaPaxArray::CharArray_t(sender));
        connection_->SetSoTimeout(old);
        state_ = InterimOver;
        resending_ = false;
        expectSent_ = false;
    } catch (const HttpException& e) {
        NUV_TRACE(GetHttpClientTracer, 1, "HttpOutputRequestImpl::WaitForPreResponse()HttpException received: " << e);
        KeepInterimAsResponse();
        ShutdownKeepingResponse();
        // The cause's own messages follow, so that a caller can tell a refused status line.
        KaPaxMsg::MessageList_t messages(Messages::Error(Messages::InterimHttpException) << Describe(e));
        messages.Add(e.GetMessageList());
        NUV_THROW(HttpExceptionAfterConnectionShutdownAndDelete, HttpClient, messages);
    } catch (const KaPaxIo::IOException_t& e) {
        if (newCreated_) {
            NUV_TRACE(GetHttpClientTracer, 1,
                      "HttpOutputRequestImpl::WaitForPreResponse() KaPaxIo::IOException_t on new connection: " << e);
            Shutdown();
            NUV_THROW(IOExceptionAfterConnectionShutdownAndDelete, HttpClient,
                      Messages::Error(Messages::InterimIOException) << Describe(e));
        }
        state_ = LinePending;
        resending_ = true;
        try {
            interim_->Discard();
        } catch (...) {
        }
        interim_ = HttpInputResponse();
        return false;
    } catch (const KaPaxMsg::Exception_t& e) {
        Shutdown();
        NUV_THROW(IOExceptionAfterConnectionShutdownAndDelete, HttpClient,
                  Messages::Error(Messages::InterimException) << Describe(e));
    } catch (...) {
        // Whatever a layer under the connection threw, the connection's state is unknown: it is
        // given up like any other failed wait, and the caller gets the library's own class.
        Shutdown();
        NUV_THROW(IOExceptionAfterConnectionShutdownAndDelete, HttpClient, Messages::Error(Messages::InterimUnknown));
    }
    const HttpStatus& status = interim_->GetStatus();
    if (status == HttpStatus::Continue) {
        NUV_TRACE(GetHttpClientTracer, 1, "HttpOutputRequestImpl: Received 100-continue");
        interim_->Reset();
        return true;
    }
    if (status == HttpStatus::OK) {
        NUV_TRACE(GetHttpClientTracer, 1, "HttpOutputRequestImpl: Received 200 OK");
        KeepInterimAsResponse();
        return true;
    }
    if (ProcessRedirection(status, true, keep)) return false;
    // Nothing followed the answer: it is the final one.
    KeepInterimAsResponse();
    return true;
}

bool HttpOutputRequestImpl::ReadInterimAnswer() {
    // Neither interim answers nor a head that comes a byte at a time stretch the wait.
    HeadDeadline wait(connection_, interimWaitMs_, PeerText(), interimAnswers_);
    for (;;) {
        try {
            interim_->Receive(false, &wait);
        } catch (const KaPaxIo::InterruptedIOException_t&) {
            return false;
        }
        if (interim_->GetStatus() == HttpStatus::Continue || !SkipInterim(interim_)) return true;
    }
}

std::string HttpOutputRequestImpl::PeerText() const {
    if (connection_) return std::string(connection_->GetHost()) + ":" + std::to_string(connection_->GetPort());
    return HostText();
}

bool HttpOutputRequestImpl::SkipInterim(const HttpInputResponse& answer) {
    const int code = std::atoi(answer->GetStatus().GetCode());
    if (code < 100 || code > 199) return false;
    if (code == 101) {
        // A protocol switch is the caller's business only when the caller asked for one.
        if (header_.GetHeader(HttpHeaderKey::Upgrade)) return false;
        NUV_THROW(ProtocolException, HttpClient, Messages::Error(Messages::UnaskedSwitchingProtocols) << PeerText());
    }
    if (++interimAnswers_ > MaxInterimAnswers)
        NUV_THROW(HttpException, HttpClient,
                  Messages::Error(Messages::TooManyInterimAnswers) << PeerText() << MaxInterimAnswers);
    if (code == 100)
        NUV_TRACE(GetHttpClientTracer, 0x11, "Got 100 Continue");
    else
        NUV_TRACE(GetHttpClientTracer, 0x11, "Got interim answer " << code);
    answer->Reset();
    return true;
}

void HttpOutputRequestImpl::ReceiveFinalHead(bool statusOnly, bool& lineFailed) {
    // From the end of the request to the end of the final head, interim answers included: a server
    // that sends its head a byte at a time is held to the same time as one that sends nothing.
    HeadDeadline wait(connection_, responseTimeoutMs_, PeerText(), interimAnswers_);
    try {
        for (;;) {
            lineFailed = true;
            try {
                response_->Receive(true, &wait);
            } catch (const HttpException& e) {
                // A line that was read, but whose code is refused, is the server's answer.
                if (FirstNumber(e) == Messages::ResponseStatusInvalid.number) lineFailed = false;
                throw;
            }
            lineFailed = false;
            const int code = std::atoi(response_->GetStatus().GetCode());
            // An interim answer is passed over whole, its fields included.
            if (!statusOnly || (code >= 100 && code <= 199 && code != 101)) response_->ReceiveHeaderBlock(&wait);
            if (!SkipInterim(response_)) break;
        }
    } catch (const KaPaxIo::InterruptedIOException_t&) {
        lineFailed = false;
        wait.ThrowTimedOut();
    }
}

void HttpOutputRequestImpl::RecreateSocketConnection(bool keep) {
    if (!headOutput_.IsNull()) output_ = headOutput_;
    headOutput_ = KaPaxIo::OutputStream_t();
    CloseStreamsQuietly();
    if (connection_) {
        HttpClientConnection* old = connection_;
        connection_ = nullptr;
        old->Abandon();
    }
    for (HttpInputResponse* r : {&interim_, &response_}) {
        try {
            if (!r->IsNull()) (*r)->Discard();
        } catch (...) {
        }
    }
    input_ = KaPaxIo::InputStream_t();
    output_ = KaPaxIo::OutputStream_t();
    interim_ = HttpInputResponse();
    response_ = HttpInputResponse();
    HttpClientConnection* connection = EngineOf(client_)->NewConnectionObject(uri_);
    try {
        connection->CreateRequestStreams(input_, output_, uri_);
    } catch (...) {
        connection->Shutdown();
        HttpClientImpl::Destroy(connection);
        throw;
    }
    connection_ = connection;
    interim_ = HttpInputResponseImpl::New(input_, responseTimeoutMs_, false);
    response_ = HttpInputResponseImpl::New(input_, responseTimeoutMs_, memoryBased_ && !streamResponse_);
    streamsInstalled_ = keep;
    open_ = true;
    flushed_ = true;
    newCreated_ = true;
    interimAnswers_ = 0;
    NUV_TRACE(GetHttpClientTracer, 0x11,
              "HttpOutputRequestImpl::RecreateSocketConnection() Socket connection recreated");
}

void HttpOutputRequestImpl::StreamResponse() {
    streamResponse_ = true;
    if (!response_.IsNull()) response_->StreamBody();
}

HttpInputResponse HttpOutputRequestImpl::Deliver(bool statusOnly) {
    HttpInputResponse result = response_;
    response_ = HttpInputResponse();
    interim_ = HttpInputResponse();
    responseReceived_ = true;
    if (result.IsNull())
        NUV_THROW(KaPaxIo::IOException_t, HttpClient, Messages::Error(Messages::ResponseAndRequestClosed));
    HttpOutputRequest self(this);
    result->SetRequest(self, statusOnly);
    return result;
}

void HttpOutputRequestImpl::RecoverFromFailedRead(const KaPaxMsg::Exception_t& cause, bool statusOnly) {
    if (connection_ && connection_->GetClientImpl()) connection_->GetClientImpl()->SetRetryFlag(true);
    if (forProxy_ || newCreated_ || bodyWritten_ || !connection_) {
        NUV_TRACE(GetHttpClientTracer, 0x11,
                  "HttpOutputRequestImpl::ReceiveResponse: Caught unexpected exception. Cannot resend in current "
                  "state. Shutting down.");
        Shutdown();
        TraceNoResponseCause(cause);
        NUV_THROW(IOExceptionAfterConnectionShutdownAndDelete, HttpClient, Messages::Error(Messages::NoResponse));
    }
    NUV_TRACE(GetHttpClientTracer, 0x11, "HttpOutputRequestImpl: Socket doesn't exist anymore. Attempting to recover.");
    TraceNoResponseCause(cause);
    try {
        RecreateSocketConnection(statusOnly);
        resending_ = false;
        state_ = HeadBuilt;
        Flush();
        output_.Close();
    } catch (const KaPaxMsg::Exception_t& resend) {
        NUV_TRACE(GetHttpClientTracer, 0x11, "HttpOutputRequestImpl::ReceiveResponse(): Resend failed. Shutting down.");
        Shutdown();
        TraceNoResponseCause(resend);
        NUV_THROW(IOExceptionAfterConnectionShutdownAndDelete, HttpClient, Messages::Error(Messages::NoResponse));
    }
}

HttpInputResponse HttpOutputRequestImpl::ReceiveResponse(bool statusOnly, bool allowLocate) {
    if (memoryBased_ && open_)
        NUV_THROW(KaPaxMsg::IllegalStateError_t, HttpClient, Messages::Error(Messages::ReceiveBeforeClose));
    if (open_) Close();
    if (responseReceived_) return Deliver(statusOnly);
    try {
        for (;;) {
            if (!interim_.IsNull() && interim_ == response_) return Deliver(statusOnly);
            // A request whose connection was already given up has nothing to read.
            if (response_.IsNull())
                NUV_THROW(IOExceptionAfterConnectionShutdownAndDelete, HttpClient,
                          Messages::Error(Messages::NoResponse));
            NUV_TRACE(GetHttpClientTracer, 9, "Receive( " << (statusOnly ? 1 : 0) << ")");
            bool lineFailed = false;
            try {
                ReceiveFinalHead(statusOnly, lineFailed);
            } catch (const KaPaxIo::InterruptedIOException_t&) {
                interrupted_ = true;
                throw;
            } catch (const HttpException& e) {
                if (!lineFailed) {
                    // A malformed answer is not a dead connection: sending again would not help.
                    Shutdown();
                    NUV_THROW(HttpExceptionAfterConnectionShutdownAndDelete, HttpClient, e.GetMessageList());
                }
                // A status line that cannot be read at all is what a dead connection gives.
                RecoverFromFailedRead(e, statusOnly);
                continue;
            } catch (const KaPaxMsg::Exception_t& e) {
                RecoverFromFailedRead(e, statusOnly);
                continue;
            }
            const char* sender = response_->GetHeader(HttpHeaderKey("SenderID"));
            if (sender && *sender && connection_ && !connection_->IsSsl())
                connection_->SetOriginatorID(KaPaxArray::CharArray_t(sender));
            interrupted_ = false;
            const HttpStatus status = response_->GetStatus();
            // The tunnel reads the proxy's answer itself: none is acted on here.
            if (forProxy_) return Deliver(statusOnly);
            switch (static_cast<HttpStatus::E>(status)) {
                case HttpStatus::MovedPermanently:
                case HttpStatus::Found:
                case HttpStatus::SeeOther:
                case HttpStatus::UseProxy:
                case HttpStatus::TemporaryRedirect:
                case HttpStatus::Unauthorized:
                    if (bodyWritten_ || !ProcessRedirection(status, false, statusOnly)) return Deliver(statusOnly);
                    RecreateSocketConnection(statusOnly);
                    Flush();
                    // Nothing of a body follows the head sent again: its framing ends here.
                    output_.Close();
                    open_ = false;
                    resending_ = false;
                    continue;
                case HttpStatus::Forbidden:
                    NUV_TRACE(GetHttpClientTracer, 0x11, "Got Forbidden");
                    NUV_THROW(AuthorizationException, HttpClient,
                              Messages::Error(Messages::RequestForbidden) << status.GetMsg() << status.GetCode());
                case HttpStatus::NotFound:
                    NUV_TRACE(GetHttpClientTracer, 0x11, "Got NotFound");
                    if (!statusOnly && connection_ &&
                        connection_->GetPort() == KaNuvCb::CBPortNumber(connection_->GetHost()) && !forProxy_ &&
                        allowLocate) {
                        KaPaxArray::CharArray_t protocol, bindAddress;
                        int port = 0;
                        LocateServer(connection_->GetHost(), uri_.GetPath().ToCharArray(), protocol, bindAddress, port,
                                     false, false);
                        if (port == -1)
                            NUV_THROW(ServiceUnknownException, HttpClient,
                                      Messages::Error(Messages::NoServerRegistered) << uri_.ToString());
                    }
                    return Deliver(statusOnly);
                case HttpStatus::ServiceUnavailable:
                    NUV_TRACE(GetHttpClientTracer, 0x11, "Got ServiceUnavailable");
                    if (!statusOnly && connection_ &&
                        connection_->GetPort() == KaNuvCb::CBPortNumber(connection_->GetHost()))
                        NUV_THROW(KaPaxNet::ConnectionRefusedException_t, HttpClient,
                                  Messages::Error(Messages::NoServerActive) << uri_.ToString());
                    return Deliver(statusOnly);
                default: return Deliver(statusOnly);
            }
        }
    } catch (const KaPaxNet::ConnectionRefusedException_t& e) {
        if (dynamic_cast<const ConnectionRefusedExceptionAfterConnectionShutdownAndDelete*>(&e)) throw;
        Shutdown();
        NUV_THROW(ConnectionRefusedExceptionAfterConnectionShutdownAndDelete, HttpClient,
                  Messages::Error(Messages::CaughtConnectionRefused) << Describe(e));
    } catch (const AuthorizationException& e) {
        ShutdownKeepingResponse();
        NUV_THROW(AuthorizationExceptionAfterConnectionShutdownAndDelete, HttpClient,
                  Messages::Error(Messages::CaughtAuthorization) << Describe(e));
    } catch (const ServiceUnknownException& e) {
        if (dynamic_cast<const ServiceUnknownExceptionAfterConnectionShutdownAndDelete*>(&e)) throw;
        Shutdown();
        NUV_THROW(ServiceUnknownExceptionAfterConnectionShutdownAndDelete, HttpClient,
                  Messages::Error(Messages::CaughtServiceUnknown) << Describe(e));
    } catch (const RequestDeniedByServerException&) {
        return Deliver(statusOnly);
    } catch (const KaPaxIo::InterruptedIOException_t&) {
        interrupted_ = true;
        throw;
    } catch (const HttpExceptionAfterConnectionShutdownAndDelete&) {
        throw;
    } catch (const IOExceptionAfterConnectionShutdownAndDelete&) {
        throw;
    } catch (const KaPaxIo::IOException_t& e) {
        Shutdown();
        NUV_THROW(IOExceptionAfterConnectionShutdownAndDelete, HttpClient,
                  Messages::Error(Messages::CaughtIOException) << Describe(e));
    } catch (const KaPaxMsg::Exception_t& e) {
        Shutdown();
        TraceNoResponseCause(e);
        NUV_THROW(IOExceptionAfterConnectionShutdownAndDelete, HttpClient, Messages::Error(Messages::NoResponse));
    } catch (...) {
        Shutdown();
        NUV_THROW(IOExceptionAfterConnectionShutdownAndDelete, HttpClient, Messages::Error(Messages::NoResponse));
    }
}

}  // namespace KaNuvHttp
