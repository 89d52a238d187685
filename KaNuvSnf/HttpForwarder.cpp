#include "KaNuvSnf/HttpForwarder.h"
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include "KaNuvCore/Messages.h"
#include "KaNuvHttp/AuthenticationException.h"
#include "KaNuvHttp/AuthorizationException.h"
#include "KaNuvHttp/HttpException.h"
#include "KaNuvHttp/HttpHeaderKey.h"
#include "KaNuvHttp/RequestDeniedByServerException.h"
#include "KaNuvHttp/ServiceUnknownException.h"
#include "KaNuvHttp/client/HttpClientImpl.h"
#include "KaNuvHttp/client/HttpOutputRequestImpl.h"
#include "KaNuvSnf/BodyFileReader.h"
#include "KaNuvSnf/DeliveryCuts.h"
#include "KaNuvSnf/SnfDataFile.h"
#include "KaPaxIo/IOException_t.h"
#include "KaPaxNet/ConnectException_t.h"
#include "KaPaxNet/UnknownHostException_t.h"

namespace KaNuvSnf {

using KaNuvCore::Messages;

namespace {

using KaNuvHttp::HttpInputResponse;
using KaNuvHttp::HttpOutputRequest;

// The data-channel request of a reverse channel, asked of the target's node over its
// administration channel (the engine sends its own "GET"; the method is not used). Without an
// engine the attempt fails as a target that cannot be reached does, and the request waits.
HttpOutputRequest CreateRcRequest(const KaNuvHttp::HttpClient& client, const KaNuvHttp::HttpMethod& method,
                                  const KaPaxNet::URI_t& target, const HttpOutputRequest::Options& options) {
    if (client.IsNull())
        NUV_THROW(KaPaxNet::ConnectException_t, Snf,
                  Messages::Error(Messages::SnfIllegalState) << "HttpForwarder::CreateRcRequest()");
    return client->CreateRcRequest(method, target, options);
}

// Drops the request's connection without finishing the body: the socket is cut first, so that
// closing the body streams cannot send the end of a chunked body (or pad a fixed one), and the
// target never takes a partial body for a whole one.
void Abort(HttpOutputRequest& request) noexcept {
    if (request.IsNull()) return;
    try {
        request->GetSocket().Interrupt();
    } catch (...) {
        // No connection left to cut: the client gave it up already.
    }
    try {
        request->Shutdown();
    } catch (...) {
    }
}

// The failure being handled is a status line whose code no answer may carry ("099", "1000"). As a
// reply with a code outside 100 to 599, it leaves the request for another try, whether the line
// came before the body or after it. Call only inside a catch block.
bool StatusCodeInvalid() noexcept {
    try {
        throw;
    } catch (const KaPaxMsg::Exception_t& e) {
        // Named first, or after the client's own message of an answer refused before the body.
        const KaPaxMsg::MessageList_t& messages = e.GetMessageList();
        for (int i = 0; i < messages.GetCount(); ++i)
            if (messages.Get(i).GetNumber() == Messages::ResponseStatusInvalid.number) return true;
        return false;
    } catch (...) {
        return false;
    }
}

// The result of a failure of the client with no reply to go by, thrown while the request was
// opened or finished (`whileWriting` false) or while its body was written (true). Call only
// inside a catch block.
int MapFailure(bool whileWriting) noexcept {
    if (StatusCodeInvalid()) return IForward::SNF_FW_RETRY_LATER;
    try {
        throw;
    } catch (const KaNuvHttp::AuthorizationException&) {
        return IForward::SNF_FW_NOT_AUTHORIZED;
    } catch (const KaNuvHttp::AuthenticationException&) {
        return IForward::SNF_FW_TARGET_ID_MISMATCH;
    } catch (const KaNuvHttp::ServiceUnknownException&) {
        return IForward::SNF_FW_REJECTED;
    } catch (const KaNuvHttp::HttpException&) {
        return whileWriting ? IForward::SNF_FW_CONNECTION_FAILED : IForward::SNF_FW_REJECTED;
    } catch (const KaPaxNet::UnknownHostException_t&) {
        return IForward::SNF_FW_TARGET_INVALID;
    } catch (...) {
        return IForward::SNF_FW_CONNECTION_FAILED;
    }
}

// Classifies a reply by its status code and closes it when asked. Once the status is known it
// decides: a reply body that fails to close changes nothing of what the target answered.
int ClassifyReply(HttpInputResponse& response, bool closeResponse) {
    const int code = std::atoi(response.GetStatus().GetCode());
    if (closeResponse) {
        try {
            response.Close();
        } catch (...) {
        }
    }
    return HttpForwarder::ClassifyStatus(code);
}

// The result of a failure thrown while the body was written (`whileWriting`) or the request
// finished. A target that answered before it took the body is judged by that answer, as when it
// answers afterwards; other failures drop the connection. Call only inside a catch block.
int OnFailure(HttpOutputRequest& request, HttpInputResponse& response, bool closeResponse, bool whileWriting,
              int writeFailure) noexcept {
    if (StatusCodeInvalid()) {
        Abort(request);
        return IForward::SNF_FW_RETRY_LATER;
    }
    try {
        throw;
    } catch (const KaNuvHttp::AuthorizationException&) {
        Abort(request);
        return IForward::SNF_FW_NOT_AUTHORIZED;
    } catch (const KaNuvHttp::ServiceUnknownException&) {
        Abort(request);
        return IForward::SNF_FW_REJECTED;
    } catch (const KaNuvHttp::RequestDeniedByServerException&) {
        try {
            response = request.ReceiveResponse();
            return ClassifyReply(response, closeResponse);
        } catch (...) {
            Abort(request);
            return MapFailure(false);
        }
    } catch (const KaNuvHttp::AuthenticationException&) {
        Abort(request);
        return IForward::SNF_FW_TARGET_ID_MISMATCH;
    } catch (const KaPaxIo::IOException_t&) {
        Abort(request);
        return whileWriting ? writeFailure : MapFailure(false);
    } catch (...) {
        Abort(request);
        return IForward::SNF_FW_CONNECTION_FAILED;
    }
}

// Copies exactly `length` bytes, read by `read(buffer, most)` (the count, <= 0 for nothing or a
// failure), to `request` in chunks of at most CopyChunkBytes. Returns -1 when all went, else the
// result of the failure: a body that ends (or gives nothing) before `length` bytes, or fails to
// read, is SNF_FW_CONNECTION_FAILED, and the connection is dropped so that the target never takes
// the cut body for a whole one.
template <class ReadFn>
int CopyBody(ReadFn&& read, int length, HttpOutputRequest& request, HttpInputResponse& response, bool closeResponse,
             int writeFailure) {
    char buffer[HttpForwarder::CopyChunkBytes];
    for (int sent = 0; sent < length;) {
        int got;
        try {
            got = read(buffer, std::min(HttpForwarder::CopyChunkBytes, length - sent));
        } catch (...) {
            got = -1;
        }
        if (got <= 0) {
            Abort(request);
            return IForward::SNF_FW_CONNECTION_FAILED;
        }
        try {
            request.Write(buffer, got);
        } catch (...) {
            return OnFailure(request, response, closeResponse, true, writeFailure);
        }
        sent += got;
    }
    return -1;
}

int CopyBody(const KaPaxIo::InputStream_t& body, int length, HttpOutputRequest& request, HttpInputResponse& response,
             bool closeResponse, int writeFailure) {
    return CopyBody([&](char* buffer, int most) { return body.Read(buffer, most); }, length, request, response,
                    closeResponse, writeFailure);
}

// Writes `length` bytes from memory. Returns -1 when all went, else the result of the failure.
int WriteBody(const char* data, int length, HttpOutputRequest& request, HttpInputResponse& response, bool closeResponse,
              int writeFailure) {
    try {
        if (length > 0) request.Write(data, length);
    } catch (...) {
        return OnFailure(request, response, closeResponse, true, writeFailure);
    }
    return -1;
}

}  // namespace

HttpForwarder::HttpForwarder(const KaNuvHttp::HttpClient& client)
    : client_(client), cuts_(std::make_shared<DeliveryCuts>()) {}

void HttpForwarder::CutDeliveries(bool on) { cuts_->CutAll(on); }

int HttpForwarder::DeliveriesUnderWay() const { return cuts_->UnderWay(); }

int HttpForwarder::ClassifyStatus(int code) noexcept {
    // A code that no status line may carry is not taken for delivery: the request waits.
    if (code < 100 || code > 599) return SNF_FW_RETRY_LATER;
    switch (code / 100) {
        case 1:
        case 2: return SNF_FW_SUCCEEDED;
        case 3: return SNF_FW_CONNECTION_FAILED;
        case 4: return code == 408 ? SNF_FW_RETRY_LATER : SNF_FW_REJECTED;
        default: return code == 501 || code == 505 ? SNF_FW_REJECTED : SNF_FW_RETRY_LATER;
    }
}

void HttpForwarder::SetKeepConnections(bool keep) { keepConnections_ = keep; }

void HttpForwarder::SetContentType(const KaPaxArray::CharArray_t& contentType) { contentType_ = contentType; }

void HttpForwarder::CloseUnusedConnections() { client_.CloseUnusedConnections(); }

void HttpForwarder::ReleaseConnections() {
    if (keepConnections_) return;
    try {
        client_.CloseUnusedConnections();
    } catch (...) {
        // Idle connections are closed to spare the targets; failing to changes no delivery.
    }
}

bool HttpForwarder::GetKeepConnections() { return keepConnections_; }

bool HttpForwarder::AwaitsContinue() const {
    if (client_.IsNull()) return true;
    KaNuvHttp::ClientConfig& config = client_->GetConfig();
    return config.GetNuvServer() && !config.noExpect;
}

int HttpForwarder::OpenConnection(const KaPaxNet::URI_t& target, int bodyLength, HttpOutputRequest& request,
                                  bool keepConnection, const SnfOutputRequest::Options& options) {
    return OpenRequest(target, bodyLength, request, keepConnection, options, false);
}

int HttpForwarder::OpenRequest(const KaPaxNet::URI_t& target, int bodyLength, HttpOutputRequest& request,
                               bool keepConnection, const SnfOutputRequest::Options& options, bool gather,
                               DeliveryScope* scope) {
    try {
        const SnfOutputRequest::OptionsImpl& settings = SnfOutputRequest::OptionsImpl::GetImpl(options);
        // A body is gathered with the head only where the two leave back to back anyway: a request
        // that waits for "100 Continue" between them (to a server of this library) must see a
        // refusal there as every other request does (401 or 403 is result 5, not the reply's 3).
        const bool together = gather && !settings.GetRcMode() && !AwaitsContinue();
        const HttpOutputRequest::Options httpOptions(false, together, settings.GetTargetID());
        if (settings.GetRcMode()) {
            keepConnections_ = true;
            request = CreateRcRequest(client_, settings.GetHttpMethod(), target, httpOptions);
        } else {
            request = client_.CreateRequest(settings.GetHttpMethod(), target, httpOptions);
        }
        if (scope) {
            try {
                scope->Opened(request->GetSocket());
            } catch (...) {
                // No socket to cut (a request without a connection of its own): the stop waits.
            }
        }
        request.SetBodyLength(bodyLength);
        if (!contentType_.IsEmpty() && contentType_.GetData()[0] != '\0')
            request.SetHeader(KaNuvHttp::HttpHeaderKey::ContentType, contentType_.c_str());
        if (!keepConnection) request.SetConnectionClose();
        return SNF_FW_SUCCEEDED;
    } catch (...) {
        const int result = MapFailure(false);
        Abort(request);
        request = HttpOutputRequest();
        return result;
    }
}

int HttpForwarder::CloseConnection(HttpOutputRequest& request, HttpInputResponse& response, bool closeResponse,
                                   const std::function<void()>* whileWaiting) {
    try {
        request.Close();
        if (whileWaiting) (*whileWaiting)();
        response = request.ReceiveResponse();
        return ClassifyReply(response, closeResponse);
    } catch (...) {
        return OnFailure(request, response, closeResponse, false, SNF_FW_CONNECTION_FAILED);
    }
}

// The body file is opened before the connection: a body that cannot be read costs no connection.
int HttpForwarder::ForwardFile(const KaPaxNet::URI_t& target, const KaPaxStr::String_t& path,
                               const KaPaxStr::String_t& filename, bool keepConnection,
                               const SnfOutputRequest::Options& options, HttpInputResponse& response,
                               bool closeResponse, const std::function<void()>* whileWaiting, DeliveryScope* scope) {
    BodyFileReader body;
    if (!body.Open(path + filename, filename)) {
        // Told every time: the request ends when the body itself is lost; for any other cause
        // (no permission, a failing disk, a link in its place) it waits and its body is kept, and
        // its queue waits for the next round as after a failed connection (one line a round).
        const int error = body.Error();
        if (body.Refused() != BodyFileReader::Refusal::None) {
            // No call of the system failed: the errno would say nothing of what is wrong.
            LogSnfMessage(Messages::Error(Messages::SnfBodyRefused)
                          << (path + filename) << target.GetHostAndPort()
                          << (body.Refused() == BodyFileReader::Refusal::NotBodyPath
                                  ? "its path is not that of a body file of the buffer (snfd<X>/snf<Y> beneath the "
                                    "buffer directory)"
                                  : "another file than a regular one is in its place"));
            return SNF_FW_BODY_MISSING;
        }
        const bool own = BodyFileReader::IsOwnFailure(error);
        LogSnfMessage(Messages::Error(Messages::SnfBodyUnreadable)
                      << (path + filename) << target.GetHostAndPort() << error << std::strerror(error)
                      << (own ? "the request ends for this target." : "the request waits and its body is kept."));
        return own ? SNF_FW_BODY_MISSING : SNF_FW_CONNECTION_FAILED;
    }
    const int length = body.Length();
    HttpOutputRequest request;
    int result = OpenRequest(target, length, request, keepConnection, options, false, scope);
    if (result == SNF_FW_SUCCEEDED) {
        result = CopyBody([&](char* buffer, int most) { return body.Read(buffer, most); }, length, request, response,
                          closeResponse, SNF_FW_CONNECTION_FAILED);
        if (result < 0) result = CloseConnection(request, response, closeResponse, whileWaiting);
    }
    return result;
}

int HttpForwarder::ForwardMemory(const KaPaxNet::URI_t& target, const char* data, int length, bool keepConnection,
                                 const SnfOutputRequest::Options& options, HttpInputResponse& response,
                                 bool closeResponse, int openFailure, int writeFailure,
                                 const std::function<void()>* whileWaiting, bool gather, DeliveryScope* scope) {
    if (length < 0 || (length > 0 && data == nullptr)) return SNF_FW_CONNECTION_FAILED;
    HttpOutputRequest request;
    const int opened = OpenRequest(target, length, request, keepConnection, options, gather, scope);
    if (opened != SNF_FW_SUCCEEDED) return openFailure < 0 ? opened : openFailure;
    // A body gathered with its head makes the request memory-based, whose answer would be read
    // whole into memory, with no bound in time, before its status is seen. The answer stays on the
    // connection as the file's does: one closed here is judged by its status alone, its body read
    // away within the bounds of a close (a longer or slower one costs the connection, not the
    // delivery); one handed back is read, or closed so, by the caller.
    if (gather) request->StreamResponse();
    const int result = WriteBody(data, length, request, response, closeResponse, writeFailure);
    return result < 0 ? CloseConnection(request, response, closeResponse, whileWaiting) : result;
}

int HttpForwarder::Forward(const KaPaxNet::URI_t& target, const KaPaxStr::String_t& path,
                           const KaPaxStr::String_t& filename, bool keepConnection,
                           const SnfOutputRequest::Options& options, HttpInputResponse& response) {
    return ForwardFile(target, path, filename, keepConnection, options, response, false);
}

// A body read beforehand goes out as the file's would: a failure to open passes on, a failed write
// drops the connection (result 2), an answer before the body is judged as the file's. Whole in
// memory, it leaves with the head in one write where nothing is awaited between them.
int HttpForwarder::ForwardStored(const KaPaxNet::URI_t& target, const KaPaxStr::String_t& path,
                                 const KaPaxStr::String_t& filename, const char* body, int length, bool keepConnection,
                                 const SnfOutputRequest::Options& options, HttpInputResponse& response,
                                 bool keepResponse, const std::function<void()>& whileWaiting) {
    HttpInputResponse closedHere;
    HttpInputResponse& reply = keepResponse ? response : closedHere;
    DeliveryScope scope(*cuts_);
    // Begun while a stop cuts the deliveries: no connection is made.
    if (scope.Cut()) return SNF_FW_CONNECTION_FAILED;
    const int result = body ? ForwardMemory(target, body, length, keepConnection, options, reply, !keepResponse, -1,
                                            SNF_FW_CONNECTION_FAILED, &whileWaiting, true, &scope)
                            : ForwardFile(target, path, filename, keepConnection, options, reply, !keepResponse,
                                          &whileWaiting, &scope);
    // A cut delivery got no answer, whatever its failure looked like (a cut read of the status line
    // is no refusal): it waits for another try. An answer read before the cut stands.
    if (!scope.Cut() || result == SNF_FW_SUCCEEDED) return result;
    if (!reply.IsNull()) {
        HttpInputResponse open = reply;
        reply = HttpInputResponse();
        try {
            open.Close();
        } catch (...) {
        }
    }
    return SNF_FW_CONNECTION_FAILED;
}

int HttpForwarder::Forward(const KaPaxNet::URI_t& target, const KaPaxArray::CharArray_t& data, bool keepConnection,
                           const SnfOutputRequest::Options& options, HttpInputResponse& response) {
    return ForwardMemory(target, data.GetData(), data.GetLength(), keepConnection, options, response, false,
                         SNF_FW_CONNECTION_FAILED, SNF_FW_CONNECTION_FAILED);
}

int HttpForwarder::Forward(const KaPaxNet::URI_t& target, const KaPaxStr::String_t& path,
                           const KaPaxStr::String_t& filename, bool keepConnection,
                           const SnfOutputRequest::Options& options) {
    HttpInputResponse response;
    return ForwardFile(target, path, filename, keepConnection, options, response, true);
}

// Exactly `length` bytes are announced and sent; a stream that ends before fails the attempt.
int HttpForwarder::Forward(const KaPaxNet::URI_t& target, const KaPaxIo::InputStream_t& stream, int length,
                           bool keepConnection, const SnfOutputRequest::Options& options) {
    if (length < 0 || stream.IsNull()) return SNF_FW_CONNECTION_FAILED;
    HttpInputResponse response;
    HttpOutputRequest request;
    int result = OpenConnection(target, length, request, keepConnection, options);
    if (result != SNF_FW_SUCCEEDED) return result;
    result = CopyBody(stream, length, request, response, true, SNF_FW_CONNECTION_FAILED);
    return result < 0 ? CloseConnection(request, response, true) : result;
}

int HttpForwarder::Forward(const KaPaxNet::URI_t& target, const KaPaxIo::InputStream_t& stream, bool keepConnection,
                           const SnfOutputRequest::Options& options) {
    int length;
    try {
        length = stream.Available();
    } catch (...) {
        return SNF_FW_CONNECTION_FAILED;
    }
    return Forward(target, stream, length, keepConnection, options);
}

int HttpForwarder::Forward(const KaPaxNet::URI_t& target, const char* buffer, int length, bool keepConnection,
                           const SnfOutputRequest::Options& options) {
    HttpInputResponse response;
    return ForwardMemory(target, buffer, length, keepConnection, options, response, true, -1, SNF_FW_RETRY_LATER);
}

int HttpForwarder::Forward(const KaPaxNet::URI_t& target, const KaPaxArray::CharArray_t& data, bool keepConnection,
                           const SnfOutputRequest::Options& options) {
    HttpInputResponse response;
    return ForwardMemory(target, data.GetData(), data.GetLength(), keepConnection, options, response, true,
                         SNF_FW_CONNECTION_FAILED, SNF_FW_CONNECTION_FAILED);
}

}  // namespace KaNuvSnf
