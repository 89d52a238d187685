#include "KaNuvHttp/HttpInputRequestImpl.h"
#include <arpa/inet.h>
#include <algorithm>
#include <cstring>
#include <cctype>
#include <cstdio>
#include <climits>
#include <string>
#include <vector>
#include "KaNuvCore/Messages.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/BadRequestException.h"
#include "KaNuvHttp/ChunkedInputStream.h"
#include "KaNuvHttp/FixedSizeInputStream.h"
#include "KaNuvHttp/HttpOutputResponseImpl.h"
#include "KaNuvHttp/HttpServerConnectionImpl.h"
#include "KaNuvHttp/ProtocolException.h"
#include "KaNuvHttp/RequestPath.h"
#include "KaNuvHttp/UndecodableBodyException.h"
#include "KaNuvHttp/message/InputStreamSequencerImpl.h"
#include "KaNuvHttp/message/MemoryBody.h"
#include "KaNuvHttp/message/OutputStreamSequencerImpl.h"
#include "KaNuvHttp/message/SeqInputStreamImpl.h"
#include "KaNuvHttp/message/SeqOutputStreamImpl.h"
#include "KaNuvHttp/server/BodyRefusalAnswer.h"
#include "KaNuvHttp/server/InflatedBody.h"
#include "KaPaxIo/BufferedOutputStreamImpl_t.h"
#include "KaPaxIo/BufferedOutputStream_t.h"
#include "KaPaxConfig/ConfigNamespace_t.h"
#include "KaPaxIo/IOException_t.h"
#include "KaPaxNet/InetAddress_t.h"
#include "KaPaxNet/MalformedURIException_t.h"
#include "KaSecIo/XORInputStream.h"

namespace KaNuvHttp {

using KaNuvCore::Messages;
using Key = HttpHeaderKeyTable;

namespace {

bool SameText(const char* a, const char* b) { return a && b && KaPaxStr::Compare(a, b, true) == 0; }

std::string Trimmed(const char* value) {
    std::string s = value ? value : "";
    const size_t first = s.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// A Content-Length value: decimal digits only, within an int; -1 otherwise.
int ParseLength(const std::string& text) {
    if (text.empty()) return -1;
    long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
        if (value > INT_MAX) return -1;
    }
    return static_cast<int>(value);
}

// A chunked body whose framing is malformed rather than cut short: its sizes do not frame it, and
// another reader could split the connection's bytes differently. Answered 400 before the end.
bool MalformedChunking(const KaPaxMsg::Exception_t& e) {
    const KaPaxMsg::MessageList_t& list = e.GetMessageList();
    for (int i = 0; i < list.GetCount(); ++i) {
        const int number = list.Get(i).GetNumber();
        if (number == Messages::ChunkSizeLineMalformed.number || number == Messages::ChunkLineTooLong.number)
            return true;
    }
    return false;
}

[[noreturn]] void RefuseFraming(const char* field) {
    NUV_THROW(BadRequestException, HttpServer, Messages::Error(Messages::RequestFramingRefused) << field);
}

// A byte that has no place in a request line: cut into a C string it would end the text
// there (NUL), and other readers of the line split it differently.
bool IsControlByte(int c) { return c < 0x20 || c == 0x7F; }

// Digits of the largest port, 65535.
constexpr size_t MaxPortDigits = 5;

bool IsDigitText(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// A host name: labels of letters, digits, '-' and '_' between single dots (a final dot
// allowed), as long as a name may be. Dotted IPv4 addresses are such names too.
bool IsHostName(std::string_view name) {
    if (name.empty() || name.size() > static_cast<size_t>(KaPaxNet::InetAddress_t::MaxHostLength)) return false;
    if (name.back() == '.') name.remove_suffix(1);
    size_t label = 0;
    for (char c : name) {
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
        } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') {
            ++label;
        } else {
            return false;
        }
    }
    return label > 0;
}

bool IsIPv6Address(std::string_view text) {
    in6_addr address;
    return text.size() < INET6_ADDRSTRLEN && inet_pton(AF_INET6, std::string(text).c_str(), &address) == 1;
}

// Splits a Host field into its host (an IPv6 address without its brackets) and port ("" for
// none); false for anything but host[:port].
bool SplitHostField(std::string_view field, std::string_view& host, std::string_view& port) {
    std::string_view rest;
    if (field.starts_with('[')) {
        const size_t close = field.find(']');
        if (close == std::string_view::npos) return false;
        host = field.substr(1, close - 1);
        if (!IsIPv6Address(host)) return false;
        rest = field.substr(close + 1);
    } else {
        const size_t colon = field.find(':');
        host = field.substr(0, colon);
        if (!IsHostName(host)) return false;
        rest = colon == std::string_view::npos ? std::string_view() : field.substr(colon);
    }
    if (rest.empty()) {
        port = std::string_view();
        return true;
    }
    port = rest.substr(1);
    return rest[0] == ':' && IsDigitText(port) && port.size() <= MaxPortDigits;
}

// The reader of the last whole head this thread read, detached from its stream, for the next
// head: no new reader per request, and a waiting connection holds none.
MimeHeaderReader& SpareHeaderReader() {
    thread_local MimeHeaderReader spare;
    return spare;
}

// A CONNECT whose request line named its target's host and port (they are the URI's then; a
// request line's own URI has no port).
bool IsConnectToAuthority(const HttpMethod& method, const KaPaxNet::URI_t& uri) {
    const char* name = method.GetName();
    return name && std::string_view(name) == "CONNECT" && !uri.GetPort().IsEmpty();
}

// The path of an absolute-form target ("http://host/a/b?q" gives "/a/b"; "/" when it names
// none); empty for a target in any other form.
std::string_view AbsoluteFormPath(std::string_view target) {
    const size_t colon = target.find(':');
    if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(target[0])))
        return {};
    for (const char c : target.substr(0, colon))
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
    if (target.substr(colon + 1, 2) != "//") return {};
    const size_t path = target.find_first_of("/?#", colon + 3);
    if (path == std::string_view::npos || target[path] != '/') return "/";
    const size_t end = target.find_first_of("?#", path);
    return target.substr(path, end == std::string_view::npos ? std::string_view::npos : end - path);
}

// Whether the path of an absolute-form target leads above the root. Its scheme and host become
// segments of the routed path, which a climb of the target's own path would step back over.
bool AbsoluteFormClimbs(std::string_view target) {
    const std::string_view path = AbsoluteFormPath(target);
    if (path.empty()) return false;
    thread_local std::string scratch;
    return !RequestPath::Normalize(path, scratch);
}

}  // namespace

const HttpHeaderKey& HttpInputRequestImpl::InternalTypeKey() {
    static const HttpHeaderKey key("contenttypenuvinternal");
    return key;
}

const HttpHeaderKey& HttpInputRequestImpl::InternalAcceptKey() {
    static const HttpHeaderKey key("acceptnuvinternal");
    return key;
}

HttpInputRequest HttpInputRequestImpl::New(const HttpServerConnection& connection, const KaPaxIo::InputStream_t& input,
                                           const KaPaxIo::OutputStream_t& output) {
    return HttpInputRequest(new HttpInputRequestImpl(connection, input, output));
}

HttpInputRequest HttpInputRequestImpl::New(const HttpServerConnection& connection, InputStreamSequencer& input,
                                           OutputStreamSequencer& output, int outputBufferSize) {
    HttpInputRequest request(new HttpInputRequestImpl(connection, KaPaxIo::InputStream_t(), KaPaxIo::OutputStream_t()));
    request->OpenStreams(input, output, outputBufferSize);
    return request;
}

HttpInputRequestImpl::HttpInputRequestImpl(const HttpServerConnection& connection, const KaPaxIo::InputStream_t& input,
                                           const KaPaxIo::OutputStream_t& output)
    : connection_(connection), input_(input), output_(output) {
    NUV_TRACE(GetHttpServerTracer, 9, "HttpInputRequestImpl constructor");
}

void HttpInputRequestImpl::OpenStreams(InputStreamSequencer& input, OutputStreamSequencer& output,
                                       int outputBufferSize) {
    if (auto* turn = static_cast<SeqOutputStreamImpl*>(turnOutput_.GetImpl()); turn && !bufferedOutput_.IsNull()) {
        output->Reopen(*turn);
    } else {
        turnOutput_ = output.Create();
        bufferedOutput_ = KaPaxIo::BufferedOutputStream_t(turnOutput_, outputBufferSize);
    }
    output_ = bufferedOutput_;
    // The input sub-stream reads through the connection's own buffer: a second buffer
    // per request would read ahead into the next request and keep its bytes.
    if (auto* turn = static_cast<SeqInputStreamImpl*>(turnInput_.GetImpl()))
        input->Reopen(*turn);
    else
        turnInput_ = input.Create();
    input_ = turnInput_;
}

void HttpInputRequestImpl::Reopen(const HttpServerConnection& connection, InputStreamSequencer& input,
                                  OutputStreamSequencer& output, int outputBufferSize) {
    OpenStreams(input, output, outputBufferSize);
    open_ = true;
    connection_ = connection;
}

HttpInputRequestImpl::~HttpInputRequestImpl() {
    Finish();
    delete spareResponse_.exchange(nullptr, std::memory_order_acq_rel);
    NUV_TRACE(GetHttpServerTracer, 9, "HttpInputRequestImpl destructor");
}

void HttpInputRequestImpl::Finish() noexcept {
    if (responsePending_ && !rcMode_) {
        try {
            Close();
        } catch (...) {
        }
        NUV_TRACE(GetHttpServerTracer, 9,
                  "HttpInputRequestImpl: No response created yet. "
                      << "Sending 500 Server Error");
        try {
            static constexpr char Reply[] = "HTTP/1.1 500 Internal Server error\r\nContent-Length: 0\r\n\r\n";
            output_.Write(Reply, static_cast<int>(sizeof(Reply) - 1));
            output_.Close();
        } catch (...) {
        }
        try {
            Shutdown();
        } catch (...) {
        }
        responsePending_ = false;
    } else if (open_) {
        Cleanup();
    }
    CloseInputQuietly();
}

void HttpInputRequestImpl::DestroyThis() {
    NUV_TRACE(GetHttpServerTracer, 9, "HttpInputRequestImpl::DestroyThis()");
    if (connection_.IsNull() || (turnInput_.IsNull() && turnOutput_.IsNull())) {
        delete this;
        return;
    }
    Finish();
    // A request that ended its connection (a 500 for a missing response) is not reused.
    if (connection_.IsNull()) {
        delete this;
        return;
    }
    Recycle();
    // The connection is held until this object is in its hands: its end deletes what it keeps,
    // and from the hand-over on another thread may reuse this object.
    const HttpServerConnection connection = connection_;
    connection_ = HttpServerConnection();
    connection->KeepSpareRequest(this);
}

void HttpInputRequestImpl::Recycle() noexcept {
    // In the order the destructor would let them go.
    try {
        forwardRequest_.reset();
    } catch (...) {
    }
    if (memoryBody_) memoryBody_->Clear();
    memoryBodyReady_ = false;
    headerReader_ = MimeHeaderReader();
    output_ = KaPaxIo::OutputStream_t();
    input_ = KaPaxIo::InputStream_t();
    framing_ = KaPaxIo::InputStream_t();
    bodyUnfinished_ = false;
    // A sub-stream anybody else still holds stays theirs, open as it is. One only this object
    // holds is closed, as the end of its last handle would close it, and kept.
    auto* buffered = static_cast<KaPaxIo::BufferedOutputStreamImpl_t*>(bufferedOutput_.GetImpl());
    if (buffered && buffered->GetRefCount() == 1 && buffered->GetBufferedCount() == 0 &&
        turnOutput_.GetImpl()->GetRefCount() == 2) {
        try {
            turnOutput_.Close();
        } catch (...) {
        }
    } else {
        bufferedOutput_ = KaPaxIo::OutputStream_t();
        turnOutput_ = KaPaxIo::OutputStream_t();
    }
    if (!turnInput_.IsNull() && turnInput_.GetImpl()->GetRefCount() == 1) {
        try {
            turnInput_.Close();
        } catch (...) {
        }
    } else {
        turnInput_ = KaPaxIo::InputStream_t();
    }
    header_.Clear();
    // Emptied with their storage kept: the next request's are parsed into it.
    uri_.Assign("");
    orgUri_.Assign("");
    normalizedPath_.clear();
    contentLength_ = 0;
    responsePending_ = false;
    rcMode_ = false;
    chunked_ = false;
    shutdown_ = false;
    expect100_ = false;
    memoryBased_ = false;
    streamedResponse_ = false;
    firstLineRead_ = false;
    headDeferred_ = false;
    protocolVersion_.Clear();
    method_ = HttpMethod();
    responseEncoding_ = NoEncoding;
    bodyEncoding_ = NoEncoding;
    streamsInitialized_ = false;
    // Opened again by Reopen; a destructor finds nothing to close.
    open_ = false;
    headerRead_ = false;
    lineBuffer_.clear();
    lineBytes_ = 0;
    lineCR_ = false;
    bodyTooLong_ = false;
    overBudget_ = false;
    holdResponse_ = false;
    counter_ = 0;
    originatorId_.clear();
    adminChannel_.clear();
}

void HttpInputRequestImpl::ReleaseIdleStorage() noexcept {
    if (auto* buffered = static_cast<KaPaxIo::BufferedOutputStreamImpl_t*>(bufferedOutput_.GetImpl()))
        buffered->ReleaseStorage();
}

void HttpInputRequestImpl::KeepSpareResponse(HttpOutputResponseImpl* response) noexcept {
    delete spareResponse_.exchange(response, std::memory_order_acq_rel);
}

void HttpInputRequestImpl::SetServerConnection(const HttpServerConnection& connection) {
    NUV_TRACE(GetHttpServerTracer, 9, "HttpInputRequestImpl::SetServerConnection()");
    connection_ = connection;
}

void HttpInputRequestImpl::RemoveConnectionRef() {
    NUV_TRACE(GetHttpServerTracer, 9, "HttpInputRequestImpl::RemoveConnectionRef()");
    connection_ = HttpServerConnection();
}

void HttpInputRequestImpl::CloseOutputQuietly() noexcept {
    try {
        if (!output_.IsNull()) output_.Close();
    } catch (...) {
    }
}

void HttpInputRequestImpl::CloseInputQuietly() noexcept {
    try {
        if (!input_.IsNull()) input_.Close();
    } catch (...) {
    }
    input_ = KaPaxIo::InputStream_t();
}

void HttpInputRequestImpl::Receive(bool cbMode) {
    headDeferred_ = cbMode;
    if (!firstLineRead_) ReadFirstLine();
    if (!cbMode) ReadHeader(false);
}

bool HttpInputRequestImpl::LacksHost() const {
    if (!SameText(protocolVersion_.c_str(), "HTTP/1.1")) return false;
    const char* host = header_.GetHeader(HttpHeaderKey(Key::Host));
    return !host || !*host;
}

void HttpInputRequestImpl::FailFirstLine(bool tooLong) {
    headerRead_ = true;
    responsePending_ = false;
    CloseOutputQuietly();
    Shutdown();
    if (tooLong) {
        NUV_THROW(KaPaxIo::IOException_t, HttpServer, Messages::Error(Messages::FirstLineTooLong) << MaxFirstLineBytes);
    }
    if (lineBuffer_.empty())
        NUV_THROW(KaPaxIo::EOFException_t, HttpServer, Messages::Error(Messages::RequestWithoutData));
    NUV_THROW(KaPaxIo::EOFException_t, HttpServer, Messages::Error(Messages::RequestWithoutNewline));
}

void HttpInputRequestImpl::ReadFirstLine() {
    if (input_.IsNull()) FailFirstLine(false);
    for (;;) {
        int c;
        try {
            c = input_.Read();
        } catch (const KaPaxIo::InterruptedIOException_t&) {
            // The bytes read so far stay: the next Receive carries on with the line.
            NUV_TRACE(GetHttpServerTracer, 9, "HttpInputRequestImpl: read timed out. Requeueing request.");
            throw;
        } catch (const KaPaxIo::EOFException_t& e) {
            NUV_TRACE(GetHttpServerTracer, 9, "HttpInputRequestImpl: " << e);
            if (!lineBuffer_.empty()) FailFirstLine(false);
            headerRead_ = true;
            responsePending_ = false;
            CloseOutputQuietly();
            Shutdown();
            NUV_TRACE(GetHttpServerTracer, 9, "HttpInputRequestImpl: closed connection detected.");
            throw;
        } catch (const KaPaxMsg::Exception_t& e) {
            NUV_TRACE(GetHttpServerTracer, 9, "HttpInputRequestImpl: " << e);
            c = -1;
        }
        if (c < 0) FailFirstLine(false);
        if (++lineBytes_ > MaxFirstLineBytes) FailFirstLine(true);
        // A carriage return inside the line must be its end.
        if (lineCR_ && c != '\n') RefuseControlByte('\r');
        if (c == '\n') {
            if (lineBuffer_.empty()) continue;
            break;
        }
        if (c == '\r') {
            lineCR_ = !lineBuffer_.empty();
            continue;
        }
        if (IsControlByte(c)) RefuseControlByte(c);
        lineBuffer_ += static_cast<char>(c);
    }
    firstLineRead_ = true;
    lineBytes_ = 0;
    lineCR_ = false;
    NUV_TRACE(GetHttpServerTracer, 9, "HttpInputRequestImpl: new first line received, line=" << lineBuffer_.c_str());
    // Parsed in place: the line's storage stays for the next request read on this object.
    try {
        ParseFirstLine(lineBuffer_);
    } catch (...) {
        lineBuffer_.clear();
        throw;
    }
    lineBuffer_.clear();
    responsePending_ = true;
    CheckFirstLine();
    NUV_TRACE(GetHttpServerTracer, 9, "HttpInputRequestImpl: first line received");
}

void HttpInputRequestImpl::RefuseControlByte(int c) {
    // Nothing after the byte is read: the refusal (400) answers the line as it stands and
    // the connection closes after it.
    firstLineRead_ = true;
    headerRead_ = true;
    responsePending_ = true;
    lineBuffer_.clear();
    lineBytes_ = 0;
    lineCR_ = false;
    char shown[8];
    std::snprintf(shown, sizeof shown, "0x%02X", static_cast<unsigned>(c));
    NUV_THROW(BadRequestException, HttpServer, Messages::Error(Messages::RequestLineControlRefused) << shown);
}

void HttpInputRequestImpl::ParseFirstLine(const std::string& line) {
    // Every piece is parsed into storage this object keeps from request to request.
    const std::string_view text = line;
    size_t at = text.find_first_not_of(' ');
    if (at == std::string_view::npos) at = text.size();
    size_t end = text.find(' ', at);
    const std::string_view method = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (end != std::string_view::npos || !method.empty()) method_ = HttpMethod(std::string(method).c_str());
    if (method.empty() || method[0] == '\0') {
        Close();
        NUV_THROW(KaPaxIo::IOException_t, HttpServer, Messages::Error(Messages::RequestWithoutMethod));
    }
    if (end == std::string_view::npos) return;
    at = text.find_first_not_of(' ', end);
    if (at == std::string_view::npos) return;
    end = text.find(' ', at);
    if (end == std::string_view::npos) return;
    std::string_view target = text.substr(at, end - at);
    const size_t firstNonSlash = target.find_first_not_of('/');
    target.remove_prefix(firstNonSlash == std::string_view::npos ? target.size() : firstNonSlash);
    at = text.find_first_not_of(' ', end);
    const std::string_view version = at == std::string_view::npos ? std::string_view() : text.substr(at);
    protocolVersion_.SetLength(static_cast<int>(version.size()));
    if (!version.empty()) std::memcpy(protocolVersion_.GetData(), version.data(), version.size());
    try {
        orgUri_.Assign(target);
        // The thread's own: a request line is parsed on one thread from start to end.
        thread_local std::string absolute;
        absolute.assign(Authenticated() ? "https://" : "http://").append("localhost/").append(target);
        uri_.Assign(absolute);
    } catch (const KaPaxNet::MalformedURIException_t&) {
        orgUri_ = KaPaxNet::URI_t();
        uri_ = KaPaxNet::URI_t();
        normalizedPath_.clear();
        return;
    }
    // A CONNECT names the end of its tunnel in the request line, host and port alone: that is
    // the URI's authority (the path stays "/"), whatever the "Host" field says.
    if (method == "CONNECT") {
        std::string_view host;
        std::string_view port;
        if (SplitHostField(target, host, port) && !port.empty()) {
            try {
                uri_ =
                    KaPaxNet::URI_t(std::string(Authenticated() ? "https://" : "http://").append("localhost/").c_str())
                        .WithAuthority(host, port);
            } catch (const KaPaxNet::MalformedURIException_t&) {
                uri_ = KaPaxNet::URI_t();
                normalizedPath_.clear();
                return;
            }
        }
    }
    NUV_TRACE(GetHttpServerTracer, 0x11, "ParseFirstLine: uri=" << uri_);
    if (!RequestPath::Normalize(uri_.GetPath().View(), normalizedPath_) || AbsoluteFormClimbs(target))
        normalizedPath_.clear();
}

void HttpInputRequestImpl::CheckFirstLine() {
    if (!SameText(protocolVersion_.c_str(), "HTTP/1.1") && !SameText(protocolVersion_.c_str(), "HTTP/1.0")) {
        NUV_THROW(ProtocolException, HttpServer, Messages::Error(Messages::ProtocolNotRecognized) << protocolVersion_);
    }
    // Routing and realm lookup use the normalised path: one that leaves the root could
    // reach another handler or realm, so it is refused.
    if (normalizedPath_.empty()) {
        NUV_THROW(BadRequestException, HttpServer, Messages::Error(Messages::RequestPathRefused) << uri_.GetPath());
    }
}

void HttpInputRequestImpl::ReadHeader(bool noParse) {
    if (headerRead_) return;
    try {
        if (headerReader_.IsNull()) {
            MimeHeaderReader& spare = SpareHeaderReader();
            if (spare.IsNull()) {
                headerReader_ = MimeHeaderReader(input_, true);
            } else {
                spare->Restart(input_);
                headerReader_ = spare;
                spare = MimeHeaderReader();
            }
        }
        header_.Read(headerReader_);
    } catch (const KaPaxIo::InterruptedIOException_t&) {
        // The reader and the fields read so far stay for a later call.
        throw;
    } catch (...) {
        headerRead_ = true;
        responsePending_ = false;
        headerReader_ = MimeHeaderReader();
        CloseOutputQuietly();
        Shutdown();
        throw;
    }
    headerRead_ = true;
    // Kept for the next head this thread reads.
    if (headerReader_->Detach()) SpareHeaderReader() = headerReader_;
    headerReader_ = MimeHeaderReader();
    if (!connection_.IsNull()) {
        const char* agent = header_.GetHeader(HttpHeaderKey(Key::UserAgent));
        connection_->SetClientAppName(agent && *agent ? agent : HttpServerConnectionImpl::UnknownClient);
    }
    if (noParse) return;
    if (!headDeferred_) {
        ParseHeader();
        return;
    }
    // Read after the request was handed out, the head is refused here as the connection refuses
    // one it reads itself: 400 and the end of the connection, whatever the handler does next.
    try {
        ParseHeader();
    } catch (const BadRequestException&) {
        RefuseBody(HttpStatusTable::BadRequest);
        throw;
    }
    if (LacksHost()) {
        RefuseBody(HttpStatusTable::BadRequest);
        NUV_THROW(KaPaxIo::IOException_t, HttpServer, Messages::Error(Messages::RequestWithoutHost));
    }
}

void HttpInputRequestImpl::CheckFraming() {
    if (header_.HasConflictingDuplicates()) RefuseFraming(header_.GetConflictingKey().GetName());
    if (header_.HasFoldedFraming()) RefuseFraming(header_.GetFoldedFramingKey().GetName());
    if (header_.HasEmptyFraming()) RefuseFraming(header_.GetEmptyFramingKey().GetName());
    // Which of several host lines a front end routed by is unknown, even when they repeat one value;
    // a tunnel's CONNECT as any other request.
    if (header_.HasRepeatedHost()) RefuseFraming("Host");
    const char* length = header_.GetHeader(HttpHeaderKey(Key::ContentLength));
    const char* coding = header_.GetHeader(HttpHeaderKey(Key::TransferEncoding));
    if (length && coding) RefuseFraming("Transfer-Encoding");
    if (length && ParseLength(Trimmed(length)) < 0) RefuseFraming("Content-Length");
    if (coding && !SameText(Trimmed(coding).c_str(), "chunked")) RefuseFraming("Transfer-Encoding");
}

void HttpInputRequestImpl::ParseHeader() {
    // Framing that two readers could take differently is refused before anything acts on it.
    CheckFraming();
    chunked_ = false;
    contentLength_ = 0;
    const char* length = header_.GetHeader(HttpHeaderKey(Key::ContentLength));
    if (length && *length) contentLength_ = ParseLength(Trimmed(length));
    const char* coding = header_.GetHeader(HttpHeaderKey(Key::TransferEncoding));
    if (contentLength_ == 0 && coding && *coding && SameText(Trimmed(coding).c_str(), "chunked")) chunked_ = true;

    const HttpHeaderKey expect(Key::Expect);
    if (SameText(header_.GetHeader(expect), "100-continue")) {
        expect100_ = true;
        header_.DeleteHeader(expect);
        NUV_TRACE(GetHttpServerTracer, 9, "HttpInputRequestImpl: Client expects a 100 Continue");
    }

    responseEncoding_ = NoEncoding;
    bodyEncoding_ = NoEncoding;
    const HttpHeaderKey contentEncoding(Key::ContentEncoding);
    if (const char* value = header_.GetHeader(contentEncoding); value && *value) {
        const std::string text = value;
        const size_t token = text.find("deflate");
        if (token != std::string::npos) {
            NUV_TRACE(GetHttpServerTracer, 9, "HttpInputRequestImpl: Encoded with deflate");
            responseEncoding_ = bodyEncoding_ = GzipEncoding;
            const size_t comma = text.rfind(',', token);
            std::string rest = text.substr(0, comma == std::string::npos ? token : comma) + text.substr(token + 7);
            header_.DeleteHeader(contentEncoding);
            if (!rest.empty()) header_.SetHeader(contentEncoding, rest.c_str());
        }
    }
    const HttpHeaderKey& internalType = InternalTypeKey();
    const HttpHeaderKey& internalAccept = InternalAcceptKey();
    const char* type = header_.GetHeader(internalType);
    if (type && *type) {
        if (SameText(type, "gzip")) {
            NUV_TRACE(GetHttpServerTracer, 9, "HttpInputRequestImpl: Encoded with deflate");
            responseEncoding_ = bodyEncoding_ = GzipEncoding;
        } else if (SameText(type, "NUVBody")) {
            NUV_TRACE(GetHttpServerTracer, 9, "HttpInputRequestImpl: Encoded NUVBody");
            responseEncoding_ = bodyEncoding_ = NuvBodyEncoding;
        }
    } else if (const char* accept = header_.GetHeader(internalAccept); accept && *accept) {
        if (SameText(accept, "gzip")) responseEncoding_ = GzipEncoding;
        if (SameText(accept, "NUVBody")) responseEncoding_ = NuvBodyEncoding;
        NUV_TRACE(GetHttpServerTracer, 9, "HttpInputRequestImpl: Client accepts " << accept << " encoding");
    }
    header_.DeleteHeader(internalAccept);
    header_.DeleteHeader(internalType);

    // The absolute URI: the "Host" field's host and port in place of localhost. The field
    // must be nothing but host[:port]: any other text would reach the path, the query or
    // the user information of the URI that handlers read.
    if (const char* value = header_.GetHeader(HttpHeaderKey(Key::Host)); value && *value) {
        std::string_view host;
        std::string_view port;
        if (!SplitHostField(value, host, port)) {
            NUV_THROW(BadRequestException, HttpServer, Messages::Error(Messages::RequestHostRefused));
        }
        if (IsConnectToAuthority(method_, uri_)) {
            // The field may only repeat the request line's host (and port, when it gives one).
            if (!SameText(std::string(host).c_str(), uri_.GetHost().Std().c_str()) ||
                (!port.empty() && port != uri_.GetPort().View())) {
                NUV_THROW(BadRequestException, HttpServer, Messages::Error(Messages::RequestHostRefused));
            }
            return;
        }
        try {
            uri_.SetAuthority(host, port);
        } catch (const KaPaxNet::MalformedURIException_t&) {
            NUV_THROW(BadRequestException, HttpServer, Messages::Error(Messages::RequestHostRefused));
        }
    }
}

HttpHeader& HttpInputRequestImpl::GetHeaders() {
    ReadHeader();
    return header_;
}

const char* HttpInputRequestImpl::GetHeader(const HttpHeaderKey& key) {
    ReadHeader();
    return header_.GetHeader(key);
}

int HttpInputRequestImpl::GetHeaderCount() {
    ReadHeader();
    return header_.GetHeaderCount();
}

HttpHeaderKey HttpInputRequestImpl::GetHeaderKey(int i) {
    ReadHeader();
    return header_.GetHeaderKeyAt(i);
}

const char* HttpInputRequestImpl::GetHeaderValue(int i) {
    ReadHeader();
    return header_.GetHeaderAt(i);
}

KaPaxIo::InputStream_t HttpInputRequestImpl::GetInputStream() {
    headerRead_ = true;
    return input_;
}

void HttpInputRequestImpl::InitializeStreams() {
    if (!headerRead_) ReadHeader();
    if (chunked_) {
        input_ = ChunkedInputStream(input_);
    } else {
        input_ = FixedSizeInputStream(input_, contentLength_);
    }
    framing_ = input_;
    if (contentLength_ != 0 || chunked_) {
        if (bodyEncoding_ == GzipEncoding) input_ = InflatedBody(input_);
        if (bodyEncoding_ == NuvBodyEncoding) input_ = KaSecIo::XORInputStream(input_);
    }
    streamsInitialized_ = true;
    NUV_TRACE(GetHttpServerTracer, 9, "HttpInputRequestImpl: input streams initialized");
}

void HttpInputRequestImpl::SendPendingContinue() {
    if (!expect100_) return;
    if (!SameText(protocolVersion_.c_str(), "HTTP/1.0")) SendPreResponse(false, HttpStatus(HttpStatusTable::Continue));
    expect100_ = false;
}

void HttpInputRequestImpl::SendPreResponse(bool force, const HttpStatus& status) {
    if (!force && !expect100_) return;
    // An interim 1xx answer has no body and no length: a client that took "Content-Length"
    // from it could take it for the final answer.
    const char* head = status == HttpStatusTable::OK ? "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"
                                                     : "HTTP/1.1 100 Continue\r\n\r\n";
    output_.Write(head, static_cast<int>(std::char_traits<char>::length(head)));
    output_.Flush();
}

void HttpInputRequestImpl::LockPreResponse() {
    NUV_TRACE(GetHttpServerTracer, 9, "HttpInputRequestImpl::LockPreResponse(): reset m_Expect100");
    expect100_ = false;
}

void HttpInputRequestImpl::FailBody() {
    try {
        Close();
    } catch (...) {
    }
    responsePending_ = false;
    CloseOutputQuietly();
    Shutdown();
    throw;
}

int HttpInputRequestImpl::Read(char* buffer, int length) {
    if (!open_)
        NUV_THROW(KaPaxIo::IOException_t, HttpServer, Messages::Error(Messages::AlreadyClosed) << "InputRequest");
    if (memoryBased_) {
        if (length <= 0) return 0;
        if (!memoryBodyReady_) return -1;
        const size_t n = memoryBody_->Read(buffer, static_cast<size_t>(length));
        return n == 0 ? -1 : static_cast<int>(n);
    }
    try {
        if (!streamsInitialized_) InitializeStreams();
        SendPendingContinue();
        const int n = input_.Read(buffer, length);
        NUV_TRACE_NOSTDERR(GetHttpServerTracer, 17, "HttpInputRequestImpl: read " << n << " bytes");
        return n;
    } catch (const KaPaxIo::InterruptedIOException_t&) {
        NUV_TRACE(GetHttpServerTracer, 9, "HttpInputRequestImpl: body read timed out");
        if (WaitedWholeRequestTimeout()) AbandonBody();
        throw;
    } catch (const UndecodableBodyException&) {
        RefuseBody(HttpStatusTable::BadRequest);
        throw;
    } catch (const BadRequestException&) {
        throw;
    } catch (const KaPaxIo::IOException_t& e) {
        if (!MalformedChunking(e)) FailBody();
        RefuseBody(HttpStatusTable::BadRequest);
        throw;
    }
}

bool HttpInputRequestImpl::WaitedWholeRequestTimeout() const {
    // A shorter time-out was set for a read to be taken up again later (a handler that is called
    // anew on the rest of its body); the request time-out, or a longer one it cut short, means the
    // client kept silent for all of it.
    if (connection_.IsNull()) return false;
    const int own = connection_->GetSocket().GetSoTimeout();
    const ServerConfig* config = GetConfigObject();
    return own <= 0 || !config || own >= config->GetReadWaitBound();
}

void HttpInputRequestImpl::AbandonBody() noexcept {
    NUV_TRACE(GetHttpServerTracer, 1, "HttpInputRequestImpl: no byte of the body came within the request time-out");
    // Its readers are dropped unread (closing them would wait for the rest again), no answer
    // follows, and the connection ends: the handler's thread is free at once.
    LockPreResponse();
    input_ = KaPaxIo::InputStream_t();
    responsePending_ = false;
    CloseOutputQuietly();
    try {
        Shutdown();
    } catch (...) {
    }
}

int HttpInputRequestImpl::Available() {
    if (!open_)
        NUV_THROW(KaPaxIo::IOException_t, HttpServer, Messages::Error(Messages::AlreadyClosed) << "InputRequest");
    if (memoryBased_) return memoryBodyReady_ ? static_cast<int>(std::min<size_t>(memoryBody_->Size(), INT_MAX)) : 0;
    return input_.IsNull() ? -1 : input_.Available();
}

void HttpInputRequestImpl::ReceiveBody(int maxLength) {
    ReadHeader();
    memoryBased_ = true;
    if (memoryBodyReady_) return;
    // Kept across a read that runs out of time, so that the resumed read goes on where it stopped.
    if (!memoryBody_) memoryBody_ = std::make_unique<MemoryBody>();
    MemoryBody& body = *memoryBody_;
    try {
        SendPendingContinue();
        if (!streamsInitialized_) InitializeStreams();
        NUV_TRACE(GetHttpServerTracer, 9, "HttpInputRequestImpl: Receiving body (memory based)");
        const long long budget = MemoryBodyBudget();
        // Nothing more is counted here: only the bound is set for the pieces to come.
        body.Reserve(0, budget);
        // Read straight into the body's last piece while it has room; a new piece is taken only for
        // bytes that came, so that the end of the body never leaves an empty piece behind.
        char spare[MemoryBodyReadBytes];
        for (;;) {
            size_t room = 0;
            char* at = body.Room(room);
            if (room == 0) at = spare;
            const int want =
                room == 0 ? MemoryBodyReadBytes : static_cast<int>(std::min<size_t>(room, MemoryBodyReadBytes));
            const int n = input_.Read(at, want);
            if (n < 0) break;
            if (maxLength >= 0 && static_cast<long long>(body.Size()) + n > maxLength) {
                body.Clear();
                bodyTooLong_ = true;
                NUV_THROW(KaPaxIo::IOException_t, HttpServer,
                          Messages::Error(Messages::RequestBodyTooLong) << maxLength);
            }
            if (at != spare) {
                body.Commit(static_cast<size_t>(n));
            } else if (!body.Append(spare, static_cast<size_t>(n), NextPieceBytes(body))) {
                // The bytes that came are more than the whole budget: the body would not fit even
                // alone, and is refused for good (413), not for now.
                const bool alone = budget >= 0 && static_cast<long long>(body.Size()) + n > budget;
                body.Clear();
                overBudget_ = true;
                bodyTooLong_ = alone;
                NUV_THROW(KaPaxIo::IOException_t, HttpServer,
                          alone ? Messages::Error(Messages::RequestBodyTooLong) << budget
                                : Messages::Error(Messages::MemoryBodiesOverBudget) << budget);
            }
        }
    } catch (const KaPaxIo::EOFException_t& e) {
        body.Clear();
        if (!MalformedChunking(e)) FailBody();
        RefuseBody(HttpStatusTable::BadRequest);
        throw;
    } catch (const UndecodableBodyException&) {
        body.Clear();
        RefuseBody(HttpStatusTable::BadRequest);
        throw;
    }
    CloseInputQuietly();
    body.Seal();
    memoryBodyReady_ = true;
    NUV_TRACE(GetHttpServerTracer, 9, "HttpInputRequestImpl: Receiving body complete.");
}

size_t HttpInputRequestImpl::ExpectedBodyBytes() const noexcept {
    if (chunked_ || bodyEncoding_ != NoEncoding || !memoryBody_) return 0;
    const long long left = static_cast<long long>(contentLength_) - static_cast<long long>(memoryBody_->Size());
    return left > 0 ? static_cast<size_t>(left) : 0;
}

size_t HttpInputRequestImpl::NextPieceBytes(const MemoryBody& body) const noexcept {
    // A piece as large as what came so far: the budget a body holds follows the bytes that came (at
    // most about twice them), never the length a client announced and may not send. The last piece
    // of an announced body takes only what is still to come.
    const size_t grown = std::max(body.Size(), MemoryBody::FirstPieceBytes);
    const size_t left = ExpectedBodyBytes();
    return left > 0 ? std::min(grown, left) : grown;
}

bool HttpInputRequestImpl::FitsNow(long long announcedBytes, long long budget) const noexcept {
    if (budget < 0 || announcedBytes <= 0) return true;
    const long long held = memoryBody_ ? static_cast<long long>(memoryBody_->Size()) : 0;
    return announcedBytes - held <= budget - MemoryBody::TotalHeld();
}

long long HttpInputRequestImpl::MemoryBodyBudget() const {
    const ServerConfig* config = GetConfigObject();
    return config ? config->GetMemoryBodyBudget() : ServerConfig::DefaultMemoryBodyBudgetMiB * 1024LL * 1024;
}

void HttpInputRequestImpl::ReceiveMemoryBody(int maxBytes) {
    ReadHeader();
    if (maxBytes >= 0 && !chunked_ && contentLength_ > maxBytes) {
        NUV_TRACE(GetHttpServerTracer, 9, "HttpInputRequestImpl: body over " << maxBytes << " bytes, answering 413");
        RefuseBody(HttpStatusTable::RequestEntityTooLarge);
        NUV_THROW(KaPaxIo::IOException_t, HttpServer, Messages::Error(Messages::RequestBodyTooLong) << maxBytes);
    }
    if (!memoryBody_) memoryBody_ = std::make_unique<MemoryBody>();
    // A body is counted as it comes, fixed length and chunked alike: bytes a client announced and
    // has not sent hold none of the budget, so stalled announcements leave other calls served. An
    // announced length for which the budget has no room now is refused before "100 Continue"
    // invites it and before any byte of it is read; nothing is set aside for it.
    const long long budget = MemoryBodyBudget();
    if (!memoryBodyReady_ && budget >= 0 && !chunked_ && contentLength_ > budget) {
        // Larger than the whole budget, it would not fit even with no other body held: refused for
        // good, with no "Retry-After".
        NUV_TRACE(GetHttpServerTracer, 9, "HttpInputRequestImpl: body over the whole memory budget, answering 413");
        const KaPaxMsg::Message_t reason = Messages::Error(Messages::RequestBodyTooLong) << budget;
        RefuseBody(HttpStatusTable::RequestEntityTooLarge, &reason);
        NUV_THROW(KaPaxIo::IOException_t, HttpServer, reason);
    }
    if (!memoryBodyReady_ && (!FitsNow(chunked_ ? 0 : contentLength_, budget) || !memoryBody_->Reserve(0, budget))) {
        NUV_TRACE(GetHttpServerTracer, 9, "HttpInputRequestImpl: no room for the body in memory, answering 503");
        RefuseOverBudget(budget);
    }
    try {
        ReceiveBody(maxBytes);
    } catch (const KaPaxIo::IOException_t& e) {
        if (!bodyTooLong_ && !overBudget_) throw;
        NUV_TRACE(GetHttpServerTracer, 9,
                  "HttpInputRequestImpl: body refused while read, answering " << (bodyTooLong_ ? 413 : 503));
        if (bodyTooLong_ && overBudget_) {
            // Over the whole budget: the reader of its format (a SOAP call: a fault) answers it.
            const KaPaxMsg::MessageList_t& messages = e.GetMessageList();
            RefuseBody(HttpStatusTable::RequestEntityTooLarge, messages.IsEmpty() ? nullptr : &messages.Get(0));
        } else if (bodyTooLong_) {
            RefuseBody(HttpStatusTable::RequestEntityTooLarge);
        } else {
            const KaPaxMsg::MessageList_t& messages = e.GetMessageList();
            if (messages.IsEmpty())
                RefuseBody(HttpStatusTable::ServiceUnavailable);
            else
                RefuseBody(HttpStatusTable::ServiceUnavailable, &messages.Get(0));
        }
        throw;
    }
}

void HttpInputRequestImpl::GatherBody() {
    // The handler asked for no bound of its own: the budget of all bodies held in memory bounds
    // this one, and a memory-based body's bound stands in when that budget is unbounded.
    const ServerConfig* config = GetConfigObject();
    const int maxBytes = MemoryBodyBudget() >= 0 || !config ? -1 : config->GetMaxMemoryBodySize();
    streamedResponse_ = true;
    ReceiveMemoryBody(maxBytes);
}

void HttpInputRequestImpl::RefuseBody(HttpStatusTable::E status) noexcept { RefuseBody(status, nullptr); }

void HttpInputRequestImpl::RefuseOverBudget(long long budget) {
    const KaPaxMsg::Message_t reason = Messages::Error(Messages::MemoryBodiesOverBudget) << budget;
    RefuseBody(HttpStatusTable::ServiceUnavailable, &reason);
    NUV_THROW(KaPaxIo::IOException_t, HttpServer, reason);
}

void HttpInputRequestImpl::RefuseBody(HttpStatusTable::E status, const KaPaxMsg::Message_t* reason) noexcept {
    if (memoryBody_) memoryBody_->Clear();
    // Nothing more of the body is wanted: no "100 Continue" invites it, and its readers are dropped
    // unread (closing them would read on to its end): the connection ends with the answer.
    LockPreResponse();
    input_ = KaPaxIo::InputStream_t();
    // The client may still be sending the body: the connection ends with a lingering close (the
    // answer's close already ends it), so that the rest of the body is not answered with a reset
    // that could destroy the refusal before the client, or a proxy writing the body on its
    // behalf, has read it.
    if (!connection_.IsNull()) connection_->LingerOnClose();
    if (responsePending_) {
        try {
            HttpOutputResponse response = CreateResponse(HttpStatus(status));
            if (status == HttpStatusTable::ServiceUnavailable)
                response.SetHeader(HttpHeaderKey(Key::RetryAfter),
                                   std::to_string(MemoryBudgetRetryAfterSeconds).c_str());
            // A request of a format whose reader answers refusals its own way (a SOAP call: a fault)
            // gets that answer, as it would from that reader.
            const BodyRefusalAnswer* answer = reason ? BodyRefusalAnswer::Get() : nullptr;
            if (!answer || !answer->Answer(HttpInputRequest(this), response, *reason)) {
                response->SetConnectionClose();
                response.SetBodyLength(0);
                response.Close();
            }
        } catch (...) {
        }
    }
    try {
        Shutdown();
    } catch (...) {
    }
}

HttpOutputResponse HttpInputRequestImpl::CreateResponse(const HttpStatus& status) {
    if (!responsePending_) {
        NUV_THROW(KaPaxIo::IOException_t, HttpServer, Messages::Error(Messages::ResponseAlreadyCreated));
    }
    responsePending_ = false;
    expect100_ = false;
    if (shutdown_) NUV_THROW(KaPaxIo::IOException_t, HttpServer, Messages::Error(Messages::AlreadyClosed) << "Socket");
    HttpOutputResponse response;
    if (HttpOutputResponseImpl* spare = spareResponse_.exchange(nullptr, std::memory_order_acq_rel)) {
        response = HttpOutputResponse(spare);
        spare->Reopen(HttpInputRequest(this), output_, status, memoryBased_ && !streamedResponse_, responseEncoding_);
    } else {
        response = HttpOutputResponseImpl::New(HttpInputRequest(this), output_, status,
                                               memoryBased_ && !streamedResponse_, responseEncoding_);
    }
    if (holdResponse_) {
        response->Hold();
        heldResponse_ = response;
    }
    return response;
}

void HttpInputRequestImpl::ReleaseResponse(bool completed) noexcept {
    holdResponse_ = false;
    // Taken out first: the response holds this request, and this its response, until here.
    HttpOutputResponse held = std::exchange(heldResponse_, HttpOutputResponse());
    if (held.IsNull()) return;
    try {
        held->SendHeld(completed);
    } catch (const KaPaxMsg::Exception_t& e) {
        NUV_TRACE(GetHttpServerTracer, 1, "HttpInputRequestImpl: the held response was not sent: " << e);
    } catch (...) {
        NUV_TRACE(GetHttpServerTracer, 1, "HttpInputRequestImpl: the held response was not sent");
    }
}

void HttpInputRequestImpl::Close() {
    if (!open_) return;
    bool framed = true;
    try {
        if (!streamsInitialized_) InitializeStreams();
    } catch (const KaPaxIo::IOException_t&) {
        framed = false;
    }
    // A body taken into memory whole has no reader left; one that is not (a memory-based read cut
    // short, a streamed body its handler left) has the rest read away within the connection's bounds.
    if (!input_.IsNull()) {
        const bool bodiless = !chunked_ && contentLength_ == 0;
        if (!framed || (!bodiless && !connection_.IsNull() && !connection_->DrainBody(framing_))) {
            // Its readers are dropped unread (closing them would wait for the rest again), and
            // whoever ends the exchange ends the connection.
            NUV_TRACE(GetHttpServerTracer, 1, "HttpInputRequestImpl: the rest of the body did not end in time");
            bodyUnfinished_ = true;
            LockPreResponse();
        } else {
            try {
                input_.Close();
            } catch (const KaPaxIo::IOException_t&) {
            }
        }
    }
    open_ = false;
    input_ = KaPaxIo::InputStream_t();
    framing_ = KaPaxIo::InputStream_t();
    if (memoryBody_) memoryBody_->Clear();
}

void HttpInputRequestImpl::ShutdownLingering() noexcept {
    if (!connection_.IsNull()) connection_->LingerOnClose();
    try {
        Shutdown();
    } catch (...) {
    }
}

bool HttpInputRequestImpl::CheckShutdown() {
    const bool http10 = SameText(protocolVersion_.c_str(), "http/1.0");
    if (!http10 && !SameText(header_.GetHeader(HttpHeaderKey(Key::Connection)), "close")) return false;
    NUV_TRACE(GetHttpServerTracer, 9,
              "HttpInputRequestImpl: Closing server connection" << (http10 ? "(HTTP/1.0 used)" : " on client request"));
    // The connection ends: a body not read to its end is not waited for, and what of it still
    // comes is read away after the answer rather than answered with a reset.
    if (!connection_.IsNull() && open_ && HasBodyToRead()) connection_->LingerOnClose();
    DropInput();
    if (!connection_.IsNull()) connection_->Close();
    connection_ = HttpServerConnection();
    return true;
}

void HttpInputRequestImpl::DropInput() noexcept {
    // Without Close, which would read the rest of the body first.
    input_ = KaPaxIo::InputStream_t();
    framing_ = KaPaxIo::InputStream_t();
}

void HttpInputRequestImpl::Shutdown() {
    if (shutdown_) return;
    if (open_) {
        // The connection ends here: nothing of the body is waited for, and what of it still comes
        // is read away after the answer rather than answered with a reset.
        if (!connection_.IsNull() && HasBodyToRead()) connection_->LingerOnClose();
        DropInput();
        open_ = false;
    }
    if (!connection_.IsNull()) {
        NUV_TRACE(GetHttpServerTracer, 9, "HttpInputRequestImpl: Closing server connection");
        try {
            connection_->Close();
        } catch (...) {
        }
    }
    connection_ = HttpServerConnection();
    shutdown_ = true;
}

void HttpInputRequestImpl::Cleanup() {
    if (!open_) return;
    CloseOutputQuietly();
    CloseInputQuietly();
    open_ = false;
    if (memoryBody_) memoryBody_->Clear();
}

void HttpInputRequestImpl::Done() {
    streamsInitialized_ = true;
    open_ = false;
    CloseInputQuietly();
    forwardRequest_.reset();
}

void HttpInputRequestImpl::Reset() {
    // The body of the refused request is read past, so the next request line is found.
    // A reader laid over the input is dropped without Close, which would end the input.
    if (!input_.IsNull() && !streamsInitialized_) {
        KaPaxIo::InputStream_t rest = chunked_ ? KaPaxIo::InputStream_t(ChunkedInputStream(input_))
                                               : KaPaxIo::InputStream_t(FixedSizeInputStream(input_, contentLength_));
        if (connection_.IsNull()) {
            // Streams of the caller's own, not a connection's.
            while (rest.Read() >= 0) {
            }
        } else if (!connection_->DrainBody(rest)) {
            // Within the connection's bounds: a rest that does not end so ends the connection.
            connection_->LingerOnClose();
            NUV_THROW(KaPaxIo::IOException_t, HttpServer, Messages::Error(Messages::ClientClosesAfterReply));
        }
    }
    // The next request's fields must not mix with this one's (a length read twice would
    // look like a conflicting duplicate, an old "Expect" would be answered again).
    header_.Clear();
    streamsInitialized_ = false;
    shutdown_ = false;
    expect100_ = false;
    headerRead_ = false;
    firstLineRead_ = false;
    protocolVersion_.Clear();
    uri_ = KaPaxNet::URI_t();
    orgUri_ = KaPaxNet::URI_t();
    normalizedPath_.clear();
    method_ = HttpMethod();
}

void HttpInputRequestImpl::SendRcResponse(const HttpStatus& status) {
    if (status == HttpStatusTable::OK) {
        NUV_TRACE(GetHttpServerTracer, 9, "HttpInputRequestImpl:200 ok");
        output_.Write("HTTP/1.1 200 OK\r\n", 17);
    }
    NUV_TRACE(GetHttpServerTracer, 9, "HttpInputRequestImpl: Writing to stream");
    output_.Write("Content-Length: 0\r\n\r\n", 21);
    NUV_TRACE(GetHttpServerTracer, 9, "HttpInputRequestImpl: Flush stream");
    output_.Flush();
    CloseOutputQuietly();
    NUV_TRACE(GetHttpServerTracer, 9, "HttpInputRequestImpl: RcResponse 200 OK sent");
}

void HttpInputRequestImpl::SetRCPServerKey(const KaPaxNet::URI_t& uri) {
    const HttpHeaderKey key("RCPServerKey");
    header_.DeleteHeader(key);
    header_.SetHeader(key, uri.ToString().c_str());
}

void HttpInputRequestImpl::DropRCPServerKey() {
    // Every copy: a request may repeat a field.
    const HttpHeaderKey key("RCPServerKey");
    while (header_.GetHeader(key)) header_.DeleteHeader(key);
}

const char* HttpInputRequestImpl::GetOriginatorID() {
    const std::string peer = connection_.IsNull() ? std::string() : std::string(connection_->GetOriginatorID());
    const char* sender = header_.GetHeader(HttpHeaderKey("SenderID"));
    if (!peer.empty()) {
        const KaPaxStr::String_t own = KaPaxConfig::ConfigNamespace_t("sec.core").Open().GetValue("CORE_ID");
        originatorId_ = peer == own.Std() && sender && *sender ? std::string(sender) : peer;
    } else {
        originatorId_ = sender ? sender : "unknown";
    }
    return originatorId_.c_str();
}

bool HttpInputRequestImpl::IsOriginatorVerified() {
    if (connection_.IsNull() || !*connection_->GetOriginatorID()) return false;
    const std::string peer = connection_->GetOriginatorID();
    return peer == GetOriginatorID();
}

bool HttpInputRequestImpl::Authenticated() const { return !connection_.IsNull() && connection_->Authenticated(); }

bool HttpInputRequestImpl::IsLocalRequest() const { return !connection_.IsNull() && connection_->IsLocal(); }

KaPaxNet::URI_t HttpInputRequestImpl::GetTargetURI() const {
    std::string text =
        uri_.GetScheme().Std() + "://" + uri_.GetHostAndPort().Std() + RequestPath::Encode(normalizedPath_);
    if (uri_.HasQuery()) text += "?" + uri_.GetQuery().Std();
    try {
        return KaPaxNet::URI_t(text.c_str());
    } catch (const KaPaxNet::MalformedURIException_t&) {
        return uri_;
    }
}

const ServerConfig* HttpInputRequestImpl::GetConfigObject() const {
    return connection_.IsNull() ? nullptr : connection_->GetConfigObject();
}

}  // namespace KaNuvHttp
