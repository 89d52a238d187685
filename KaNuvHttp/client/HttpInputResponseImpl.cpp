#include "KaNuvHttp/client/HttpInputResponseImpl.h"
#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>
#include <string_view>
#include <strings.h>
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/ChunkedInputStream.h"
#include "KaNuvHttp/FixedSizeInputStream.h"
#include "KaNuvHttp/client/HttpClientConnection.h"
#include "KaNuvHttp/HttpException.h"
#include "KaNuvHttp/client/HttpOutputRequestImpl.h"
#include "KaNuvHttp/client/MemoryBodyStream.h"
#include "KaNuvHttp/MimeHeaderReader.h"
#include "KaNuvHttp/MimeHeaderReaderImpl.h"
#include "KaNuvHttp/ProtocolException.h"
#include "KaPaxIo/InflaterInputStream_t.h"
#include "KaSecIo/XORInputStream.h"

namespace KaNuvHttp {

using KaNuvCore::Messages;

namespace {

// The text without the blanks and tabs around it.
std::string_view Trim(std::string_view text) {
    const size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string_view::npos) return {};
    const size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

// A Content-Length: decimal digits only, no sign, no list, within an int.
bool ParseLength(std::string_view text, int& length) {
    if (text.empty()) return false;
    long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
        if (value > INT_MAX) return false;
    }
    length = static_cast<int>(value);
    return true;
}

// A field's value is `word` (in any case) between blanks.
bool IsWord(const char* value, std::string_view word) {
    const std::string_view trimmed = Trim(value);
    return trimmed.size() == word.size() && strncasecmp(trimmed.data(), word.data(), word.size()) == 0;
}

// `to` holds `text`; the array's storage stays, so a response read again allocates nothing.
void AssignText(KaPaxArray::CharArray_t& to, std::string_view text) {
    to.SetLength(static_cast<int>(text.size()));
    if (!text.empty()) std::memcpy(to.GetData(), text.data(), text.size());
}

// The next word of `line` from `at` (blanks before it skipped), `at` moved past it.
std::string_view NextWord(std::string_view line, size_t& at) {
    at = std::min(line.find_first_not_of(' ', at), line.size());
    const size_t end = std::min(line.find(' ', at), line.size());
    const std::string_view word = line.substr(at, end - at);
    at = end;
    return word;
}

// The stream a head is read from when its reading is bounded as a whole: a read that may wait
// for the peer asks the bound first; bytes already there are read without asking.
class BoundedHeadInput : public KaPaxIo::InputStreamImpl_t {
public:
    BoundedHeadInput(const KaPaxIo::InputStream_t& under, HttpInputResponseImpl::HeadWait& wait)
        : under_(under), wait_(wait) {}
    int Read(char* buffer, int length) override {
        if (length <= 0) return 0;
        Ready();
        const int n = under_.Read(buffer, std::min(length, ready_));
        if (n > 0) ready_ -= n;
        return n;
    }
    int ReadByteSlow() override {
        Ready();
        const int c = under_.Read();
        if (c >= 0) --ready_;
        return c;
    }
    int Available() override { return under_.Available(); }
    // The stream under it is the connection's: it stays open.
    void Close() override {}

private:
    // Makes ready_ the count of bytes that can be read without waiting, at least 1 (a read may
    // then wait for that one, within the bound), or asks the bound when none is there. The first
    // read of a head asks the bound without looking: it mostly waits for the peer, and a look at an
    // empty buffer costs a system call.
    void Ready() {
        if (ready_ > 0) return;
        if (!started_) {
            started_ = true;
            wait_.BeforeWait();
            ready_ = 1;
            return;
        }
        const int available = under_.Available();
        if (available > 0) {
            ready_ = available;
            return;
        }
        // At the end (-1) a read returns at once.
        if (available == 0) wait_.BeforeWait();
        ready_ = 1;
    }

    KaPaxIo::InputStream_t under_;
    HttpInputResponseImpl::HeadWait& wait_;
    int ready_ = 0;
    bool started_ = false;
};

}  // namespace

HttpInputResponseImpl::HttpInputResponseImpl(const KaPaxIo::InputStream_t& input, int timeoutMs, bool memoryBased)
    : input_(input), memoryBased_(memoryBased), timeout_(timeoutMs) {}

HttpInputResponse HttpInputResponseImpl::New(const KaPaxIo::InputStream_t& input, int timeoutMs, bool memoryBased) {
    NUV_TRACE(GetHttpClientTracer, 0x11, "HttpInputResponseImpl constructor");
    return HttpInputResponse(new HttpInputResponseImpl(input, timeoutMs, memoryBased));
}

HttpInputResponseImpl::~HttpInputResponseImpl() {
    NUV_TRACE(GetHttpClientTracer, 0x11, "HttpInputResponseImpl destructor");
}

void HttpInputResponseImpl::DestroyThis() { delete this; }

HttpClientConnection* HttpInputResponseImpl::Connection() const {
    return request_.IsNull() ? nullptr : request_->GetClientConnection();
}

void HttpInputResponseImpl::ThrowRefused(const Messages::Entry& entry, const char* detail) {
    HttpClientConnection* c = Connection();
    std::string peer = c ? std::string(c->GetHost()) + ":" + std::to_string(c->GetPort()) : std::string("the server");
    NUV_THROW(HttpException, HttpClient, Messages::Error(entry) << peer << detail);
}

bool HttpInputResponseImpl::TakeLineFromWindow(std::string_view& line) {
    KaPaxIo::InputStreamImpl_t* in = input_.GetImpl();
    if (!in) return false;
    const char* at = in->rdPtr_;
    const char* const end = in->rdEnd_;
    // Empty lines before the status line are skipped, as the byte-wise reading does.
    while (at < end && (*at == '\r' || *at == '\n')) ++at;
    in->rdPtr_ = at;
    if (at == end) return false;
    const auto* lf = static_cast<const char*>(std::memchr(at, '\n', static_cast<size_t>(end - at)));
    if (!lf) return false;
    const char* lineEnd = lf;
    if (lineEnd[-1] == '\r') --lineEnd;
    // A carriage return inside the line, or a line too long, is left to the byte-wise reading,
    // which drops the one and refuses the other.
    const auto length = static_cast<size_t>(lineEnd - at);
    if (length > static_cast<size_t>(MaxStatusLineBytes) || std::memchr(at, '\r', length)) return false;
    line = std::string_view(at, length);
    in->rdPtr_ = lf + 1;
    return true;
}

void HttpInputResponseImpl::Receive(bool firstLineOnly, HeadWait* wait) {
    std::string_view taken;
    std::string line;
    const KaPaxIo::InputStream_t in =
        wait && !input_.IsNull() ? KaPaxIo::InputStream_t(new BoundedHeadInput(input_, *wait)) : input_;
    try {
        if (!TakeLineFromWindow(taken)) {
            for (;;) {
                int c = in.Read();
                if (c < 0) {
                    try {
                        input_.Close();
                    } catch (...) {
                    }
                    input_ = KaPaxIo::InputStream_t();
                    NUV_THROW(KaPaxIo::EOFException_t, HttpClient, Messages::Error(Messages::ResponseEndOfFile));
                }
                if (c == '\n') {
                    if (line.empty()) continue;
                    break;
                }
                if (c == '\r') continue;
                if (static_cast<int>(line.size()) >= MaxStatusLineBytes)
                    ThrowRefused(Messages::ResponseStatusTooLong, std::to_string(MaxStatusLineBytes).c_str());
                line += static_cast<char>(c);
            }
            taken = line;
        }
    } catch (const KaPaxIo::InterruptedIOException_t&) {
        throw;
    } catch (const KaPaxIo::EOFException_t&) {
        throw;
    } catch (const HttpException&) {
        throw;
    } catch (...) {
        try {
            if (!input_.IsNull()) input_.Close();
        } catch (...) {
        }
        input_ = KaPaxIo::InputStream_t();
        throw;
    }
    // A line taken from the stream's window stays there until the next read: it is parsed first.
    ParseStatusLine(taken);
    if (!firstLineOnly) ReceiveHeaderBlock(wait);
}

void HttpInputResponseImpl::ReceiveHeaderBlock(HeadWait* wait) {
    const KaPaxIo::InputStream_t in =
        wait && !input_.IsNull() ? KaPaxIo::InputStream_t(new BoundedHeadInput(input_, *wait)) : input_;
    // The reader lives for this block only: on the stack, it costs no allocation per response.
    MimeHeaderReaderImpl reader(in, false);
    header_.Read(reader);
    CheckFraming();
    headRead_ = true;
}

void HttpInputResponseImpl::ParseStatusLine(std::string_view line) {
    NUV_TRACE(GetHttpClientTracer, 0x11, "HttpInputResponseImpl: FirstLine: " << std::string(line).c_str());
    size_t at = 0;
    AssignText(version_, NextWord(line, at));
    const std::string_view code = NextWord(line, at);
    at = line.find_first_not_of(' ', at);
    AssignText(statusMessage_, at == std::string_view::npos ? std::string_view() : line.substr(at));
    NUV_TRACE(GetHttpClientTracer, 0x11, "HTTP VER" << version_.c_str());
    if (!(version_ == "HTTP/1.0") && !(version_ == "HTTP/1.1"))
        NUV_THROW(ProtocolException, HttpClient, Messages::Error(Messages::ResponseVersion) << version_.c_str());
    // A status line must carry a three-digit code (the code may end the line). A code below 100
    // is no class of answer at all: taken as final, it would end an exchange that has not begun.
    if (code.size() != 3 || code.find_first_not_of("0123456789") != std::string_view::npos || code[0] == '0')
        ThrowRefused(Messages::ResponseStatusInvalid, std::string(line).c_str());
    const char text[4] = {code[0], code[1], code[2], '\0'};
    status_ = text;
    if (statusMessage_.IsEmpty()) statusMessage_ = KaPaxArray::CharArray_t(status_.GetMsg());
}

void HttpInputResponseImpl::CheckFraming() {
    if (header_.HasConflictingDuplicates())
        ThrowRefused(Messages::ResponseLengthConflict, header_.GetConflictingKey().GetName());
    const char* length = header_.GetHeader(HttpHeaderKey::ContentLength);
    const char* coding = header_.GetHeader(HttpHeaderKey::TransferEncoding);
    // An empty framing field is dropped from the fields, not ignored: one reader takes an empty
    // length for none (a body that ends with the connection), another refuses it.
    if (header_.HasEmptyFraming()) {
        if (std::string_view(header_.GetEmptyFramingKey().GetName()) == "content-length")
            ThrowRefused(Messages::ResponseLengthInvalid, "");
        if (length) ThrowRefused(Messages::ResponseLengthConflict, "content-length");
        ThrowRefused(Messages::ResponseCodingUnsupported, "");
    }
    if (length && coding) ThrowRefused(Messages::ResponseLengthConflict, "content-length");
    if (length) {
        int value = 0;
        if (!ParseLength(Trim(length), value)) ThrowRefused(Messages::ResponseLengthInvalid, length);
    }
    if (coding && !IsWord(coding, "chunked")) ThrowRefused(Messages::ResponseCodingUnsupported, coding);
}

void HttpInputResponseImpl::Reset() {
    version_.Clear();
    statusMessage_.Clear();
    header_.Clear();
    headRead_ = false;
}

void HttpInputResponseImpl::InitializeStreams(const HttpMethod& method) {
    chunked_ = false;
    contentLength_ = -1;
    const int code = std::atoi(status_.GetCode());
    const bool head = method == HttpMethod::HEAD;
    const bool connect = method == HttpMethod::CONNECT;
    // These answers have no body, whatever their fields say.
    if (head || (code >= 100 && code < 200) || code == 204 || code == 304 || (connect && code >= 200 && code < 300)) {
        contentLength_ = 0;
        input_ = FixedSizeInputStream(input_, 0);
        framing_ = input_;
        return;
    }
    const char* length = header_.GetHeader(HttpHeaderKey::ContentLength);
    if (length) ParseLength(Trim(length), contentLength_);
    if (contentLength_ == -1) {
        const char* coding = header_.GetHeader(HttpHeaderKey::TransferEncoding);
        chunked_ = coding && IsWord(coding, "chunked");
    }
    NUV_TRACE(GetHttpClientTracer, 0x11, "HttpInputResponse: Initializing Chunked- or FixedSizeStream");
    if (chunked_) {
        input_ = ChunkedInputStream(input_);
        framing_ = input_;
    } else if (contentLength_ >= 0) {
        input_ = FixedSizeInputStream(input_, contentLength_);
        framing_ = input_;
    } else {
        // Neither a length nor chunks: the body is what comes until the server closes.
        closeDelimited_ = true;
    }
    const HttpHeaderKey marker("contenttypenuvinternal");
    const char* encoding = header_.GetHeader(marker);
    if (encoding && *encoding) {
        if (strcasecmp(encoding, "gzip") == 0) {
            NUV_TRACE(GetHttpClientTracer, 9, "HttpInputResponseImpl: Initializing InflaterInputStream");
            input_ = KaPaxIo::InflaterInputStream_t(input_);
        } else if (strcasecmp(encoding, "NUVBody") == 0) {
            NUV_TRACE(GetHttpClientTracer, 9, "HttpInputResponseImpl: Initializing DecodeStream");
            input_ = KaSecIo::XORInputStream(input_);
        }
        header_.DeleteHeader(marker);
    }
}

bool HttpInputResponseImpl::WantsClose() const {
    const char* connection = header_.GetHeader(HttpHeaderKey::Connection);
    return connection && IsWord(connection, "close");
}

void HttpInputResponseImpl::GiveBack(bool shutdown) {
    if (givenBack_ || request_.IsNull()) return;
    givenBack_ = true;
    if (shutdown)
        request_->Shutdown();
    else
        request_->CheckConnectionShutdown(version_, WantsClose() || closeDelimited_);
}

void HttpInputResponseImpl::SetRequest(const HttpOutputRequest& request, bool headOnly) {
    request_ = request;
    if (headOnly) return;
    if (HttpClientConnection* c = Connection()) timeout_ = c->SetSoTimeout(timeout_);
    if (status_ == HttpStatus::Continue || bodyKept_) return;
    InitializeStreams(request_.IsNull() ? HttpMethod(HttpMethod::GET) : request_->GetMethod());
    if (!memoryBased_) return;
    HttpClientConnection* connection = Connection();
    if (!connection)
        NUV_THROW(KaPaxMsg::IllegalStateError_t, HttpClient,
                  Messages::Error(Messages::NullPointer)
                      << "HttpInputResponseImpl::SetRequest(): HttpClientConnection=NULL");
    try {
        auto* body = new MemoryBodyStream();
        const KaPaxIo::InputStream_t held(body);
        ReadBodyInto(*body);
        input_.Close();
        input_ = KaPaxIo::InputStream_t();
        framing_ = KaPaxIo::InputStream_t();
        connection->SetSoTimeout(timeout_);
        // Read where it lies: no copy of the body is made.
        memoryBody_ = held;
        // The body is in memory: the connection serves the next request at once.
        GiveBack(false);
    } catch (...) {
        Abort();
        request_ = HttpOutputRequest();
        throw;
    }
}

void HttpInputResponseImpl::ReadBodyInto(MemoryBodyStream& body) {
    HttpClientConnection* c = Connection();
    const std::string peer =
        c ? std::string(c->GetHost()) + ":" + std::to_string(c->GetPort()) : std::string("the server");
    // A length announced past the cap is refused before its bytes are read (the decoded body of a
    // compressed one may still go past it, and is refused where it does).
    if (!chunked_ && contentLength_ > MaxMemoryBodyBytes)
        NUV_THROW(HttpException, HttpClient,
                  Messages::Error(Messages::MemoryBodyAnnouncedTooLarge)
                      << peer << contentLength_ << MaxMemoryBodyBytes);
    char buffer[MemoryReadBytes];
    for (int n; (n = input_.Read(buffer, MemoryReadBytes)) >= 0;) {
        if (body.Length() > MaxMemoryBodyBytes - n)
            NUV_THROW(HttpException, HttpClient,
                      Messages::Error(Messages::MemoryBodyTooLarge) << peer << MaxMemoryBodyBytes);
        body.Append(buffer, n);
    }
}

void HttpInputResponseImpl::KeepBodyInMemory(const HttpMethod& method) noexcept {
    if (!open_ || !headRead_ || bodyKept_ || input_.IsNull()) return;
    try {
        auto* body = new MemoryBodyStream();
        const KaPaxIo::InputStream_t held(body);
        // The body's bytes are read where they lie, those that came before a failure too.
        memoryBody_ = held;
        InitializeStreams(method);
        ReadBodyInto(*body);
        input_.Close();
    } catch (...) {
        // The bytes that came are kept; the caller meets the failure after them.
        keptFailure_ = std::current_exception();
    }
    input_ = KaPaxIo::InputStream_t();
    framing_ = KaPaxIo::InputStream_t();
    memoryBased_ = true;
    bodyKept_ = true;
}

const char* HttpInputResponseImpl::GetOriginatorID() const {
    if (!request_.IsNull()) return request_->GetServerID();
    const char* sender = header_.GetHeader(HttpHeaderKey("SenderID"));
    return sender && *sender ? sender : "unknown";
}

bool HttpInputResponseImpl::Authenticated() const { return !request_.IsNull() && request_->Authenticated(); }

const HttpOutputRequest& HttpInputResponseImpl::GetRequest() const {
    if (!open_ || request_.IsNull())
        NUV_THROW(KaPaxIo::IOException_t, HttpClient, Messages::Error(Messages::ResponseAndRequestClosed));
    return request_;
}

int HttpInputResponseImpl::Read(char* buffer, int length) {
    if (!open_)
        NUV_THROW(KaPaxIo::IOException_t, HttpClient, Messages::Error(Messages::AlreadyClosed) << "InputResponse");
    if (memoryBased_) {
        const int n = memoryBody_.Read(buffer, length);
        if (n < 0 && keptFailure_) std::rethrow_exception(keptFailure_);
        return n;
    }
    if (input_.IsNull()) return -1;
    try {
        return input_.Read(buffer, length);
    } catch (const KaPaxIo::InterruptedIOException_t&) {
        throw;
    } catch (const KaPaxIo::EOFException_t& e) {
        // The body broke off: the connection cannot serve another request. What broke it (the
        // peer's close inside a chunk, a malformed size line) goes with the failure, after the
        // message callers know it by.
        Abort();
        KaPaxMsg::MessageList_t messages(Messages::Error(Messages::ResponseEndOfStream));
        messages.Add(e.GetMessageList());
        NUV_THROW(KaPaxIo::EOFException_t, HttpClient, messages);
    } catch (...) {
        Abort();
        throw;
    }
}

int HttpInputResponseImpl::Available() {
    if (!open_)
        NUV_THROW(KaPaxIo::IOException_t, HttpClient, Messages::Error(Messages::AlreadyClosed) << "InputResponse");
    if (memoryBased_) return memoryBody_.Available();
    return input_.IsNull() ? -1 : input_.Available();
}

void HttpInputResponseImpl::Close() {
    if (!open_) return;
    if (!request_.IsNull() && (Connection() || givenBack_)) {
        CloseWithConnection(Connection());
        return;
    }
    // Nothing to give back (a response discarded or never attached): close the streams.
    Discard();
}

void HttpInputResponseImpl::CloseWithConnection(HttpClientConnection* connection) {
    bool keep = true;
    if (!memoryBased_ && !input_.IsNull()) {
        // A connection that ends with this answer anyway needs none of its body read away.
        keep = !WantsClose() && !closeDelimited_ && !(version_ == "HTTP/1.0") && ReadAway(connection);
        if (keep) {
            try {
                // The body is read to its end: closing its readers reads nothing more.
                input_.Close();
            } catch (...) {
                keep = false;
            }
        }
    }
    DropBody();
    if (connection && !givenBack_) connection->SetSoTimeout(timeout_);
    open_ = false;
    GiveBack(!keep);
    request_ = HttpOutputRequest();
}

bool HttpInputResponseImpl::ReadAway(HttpClientConnection* connection) {
    // Without a framing reader nothing of a body lies ahead on the connection.
    if (framing_.IsNull()) return true;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ReadAwayMs);
    char scratch[ReadAwayPieceBytes];
    long long total = 0;
    try {
        for (;;) {
            const long long left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return false;
            // Each wait ends with the time left: a server that trickles or stalls holds no longer.
            if (connection) connection->SetSoTimeout(static_cast<int>(left));
            const int n = framing_.Read(scratch, static_cast<int>(sizeof scratch));
            if (n < 0) return true;
            total += n;
            if (total > MaxReadAwayBytes) return false;
        }
    } catch (...) {
        // A time-out, a close or a malformed rest: the connection is not positioned for another answer.
        return false;
    }
}

void HttpInputResponseImpl::DropBody() noexcept {
    // Decoders and a connection stream without framing read nothing ahead when closed; a framing
    // reader would read the rest of its body, so it is let go unclosed.
    if (framing_.IsNull()) {
        try {
            if (!input_.IsNull()) input_.Close();
        } catch (...) {
        }
    }
    input_ = KaPaxIo::InputStream_t();
    framing_ = KaPaxIo::InputStream_t();
}

void HttpInputResponseImpl::Abort() noexcept {
    DropBody();
    try {
        GiveBack(true);
    } catch (...) {
    }
    open_ = false;
}

void HttpInputResponseImpl::Discard() {
    if (!open_) return;
    DropBody();
    request_ = HttpOutputRequest();
    open_ = false;
}

void HttpInputResponseImpl::DetachRequest() noexcept {
    try {
        if (!input_.IsNull()) input_.Close();
    } catch (...) {
    }
    try {
        if (HttpClientConnection* c = Connection(); c && !givenBack_) c->SetSoTimeout(timeout_);
    } catch (...) {
    }
    input_ = KaPaxIo::InputStream_t();
    framing_ = KaPaxIo::InputStream_t();
    givenBack_ = true;
    open_ = false;
    request_ = HttpOutputRequest();
}

bool HttpInputResponseImpl::ResetInputStream() {
    NUV_TRACE(GetHttpClientTracer, 0x11, "HttpInputResponseImpl::ResetInputStream");
    if (input_.IsNull()) return true;
    // A body that ends with the connection leaves nothing to go on with; any other is read away as
    // on a close, so that a peer's answer without end holds nobody.
    return !closeDelimited_ && ReadAway(Connection());
}

}  // namespace KaNuvHttp
