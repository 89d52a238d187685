/*
 * This is a second broker client for localhost that registers and deregisters a server's base path
 * the same way KaNuvCb::Register does. It writes a file of key lines in the product's temporary
 * directory, takes its checksum and sends a request naming both. Unlike KaNuvCb::Register, it does
 * not normalise the path, sends no authentication level and always uses plain http. When the first
 * registration try is not answered 200, a CBRegHandler retry thread takes over. LocateServer asks
 * a host's broker which server serves a path, and PingServer sends a bodyless Ping request and
 * reports whether the answer was 200.
 */
#include "KaNuvCb/LLBClient.h"
#include <strings.h>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>
#include "KaNuvCb/CBCommon.h"
#include "KaNuvCb/CBRegFile.h"
#include "KaNuvCb/CBRegHandler.h"
#include "KaNuvCb/KaNuvCb.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/CBPort.h"
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvHttp/HttpInputResponse.h"
#include "KaNuvHttp/HttpMethod.h"
#include "KaNuvHttp/HttpOutputRequest.h"
#include "KaNuvHttp/HttpServer.h"
#include "KaNuvHttp/HttpStatus.h"
#include "KaNuvHttp/client/HttpOutputRequestImpl.h"
#include "KaNuvHttp/client/LocateReply.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxRuntime/Dir_t.h"
#include "KaPaxThread/Thread_t.h"

namespace KaNuvHttp {

namespace {

using namespace KaNuvCb::cbcommon_LNS;
using namespace KaNuvCb::cbregfile_LNS;
using Lines = RegistrationLines;

// The product's temporary directory itself (the older client writes no "nuv" below it).
std::string TemporaryDirectory() {
    const std::string directory = KaPaxRuntime::Dir_t::Path(KaPaxRuntime::Dir_t::Temp, nullptr).Std();
    NUV_TRACE(GetCbTracer, 9, "LLBClient: TmpDir: " << directory.c_str());
    return directory;
}

std::string NewFilePath() {
    // A failure to name the file propagates; both callers catch it and return false.
    const std::string path = NewRegistrationPath(TemporaryDirectory());
    NUV_TRACE(GetCbTracer, 9, "LLBClient: Created tmp file: " << path.c_str());
    return path;
}

std::string LocalUrl(const std::string& basePath) {
    return std::string("http://localhost:") + KaNuvCb::CBPort() + (basePath.starts_with('/') ? "" : "/") + basePath;
}

// Sends the request and returns the status code of the answer, its body unread.
int Send(const char* method, const std::string& url, const std::string& path, const std::string& checksum) {
    HttpInputResponse response = SendToBroker(method, url, "File=" + path + "\r\nChecksum=" + checksum + "\r\n");
    // The code is parsed with atoi, so a missing or non-numeric code gives 0, which never matches
    // the 200 the callers test for.
    const int status = std::atoi(response.GetStatus().GetCode());
    // Ends the reply without reading its body, so only the status reaches the caller.
    KaNuvHttp::LocateReply::EndUnwanted(response);
    return status;
}

}  // namespace

// Returns false if the file cannot be named or the retry thread cannot start. Returns true if the
// broker answered 200 or a retry thread took over. A KaPaxMsg::Exception_t from writing the file
// or taking the checksum is rethrown after the file is removed.
bool LLBClient::Register(const KaPaxArray::CharArray_t& basePathText, const HttpServer& serverHandle) {
    HttpServer server(serverHandle);
    // Used exactly as given, with no normalisation, for the file, the URL and StopRetry.
    const std::string basePath = basePathText.ToStdString();
    const std::string protocol = server.GetProtocol().ToStdString();
    const std::string port = std::to_string(server.GetPort());
    const std::string bind = server.GetBindAddress().ToStdString();
    NUV_TRACE(GetCbTracer, 17,
              "LLBRegHandler: Registering " << basePath.c_str() << ", Port: " << port.c_str()
                                            << ", Protocol: " << protocol.c_str() << ", BindAddr: " << bind.c_str());
    std::string path;
    try {
        path = NewFilePath();
    } catch (...) {
        return false;
    }
    // Has no Authenticate key: this client sends only the four server settings.
    const Lines lines = {{"BasePath", basePath}, {"Protocol", protocol}, {"Port", port}, {"BindAddress", bind}};
    std::string checksum;
    KaPaxIo::FileDescriptor_t fileLock;
    try {
        NUV_TRACE(GetCbTracer, 9, "LLBClient: Writing registration data to file");
        fileLock = WriteRegistrationFile(path, lines);
        NUV_TRACE(GetCbTracer, 9, "LLBClient: Creating md5 hash on file");
        checksum = RegistrationChecksum("Register", path, lines);
    } catch (const KaPaxMsg::Exception_t& e) {
        NUV_TRACE(GetCbTracer, 1, "LLBClient: Registration failed with exception: " << e);
        DeleteIfRegularFile(path);
        throw KaPaxMsg::Exception_t(e.GetMessageList());
    }
    // An older retry of the path must not send its registration after this one.
    KaNuvCb::CBRegHandler::StopRetry(basePath);
    try {
        NUV_TRACE(GetCbTracer, 9, "LLBRegHandler: sending register request");
        // Any status other than 200, or any exception, falls through to the retry. Send has
        // already ended the reply in both cases.
        if (Send("Register", LocalUrl(basePath), path, checksum) == 200) {
            NUV_TRACE(GetCbTracer, 17, "LLBClient: Registering successful");
            DeleteIfRegularFile(path);
            return true;
        }
    } catch (...) {
        // The retry thread takes over.
    }
    NUV_TRACE(GetCbTracer, 17, "LLBClient: First try of registering failed, launching thread");
    KaNuvCb::CBRegHandler* handler = nullptr;
    try {
        KaPaxThread::Thread_t thread("LLB Client register thread");
        // The handler is given the caller's original text, not the std::string copy. Both hold the
        // same characters.
        handler = new KaNuvCb::CBRegHandler(basePathText, KaPaxArray::CharArray_t(path),
                                            KaPaxArray::CharArray_t(checksum), std::move(fileLock));
        thread.Start(handler);
    } catch (...) {
        NUV_TRACE(GetCbTracer, 1, "LLBClient: launching thread failed");
        // If the Thread_t constructor threw, handler is still null, and deleting a null pointer
        // does nothing.
        delete handler;
        DeleteIfRegularFile(path);
        return false;
    }
    NUV_TRACE(GetCbTracer, 17, "LLBClient: thread for registering launched successfully");
    return true;
}

// Unlike KaNuvCb::Deregister, it does not ask the broker first. The protocol and port come from
// the given server, and any status other than 200 returns false with no retry.
bool LLBClient::DeRegister(const KaPaxArray::CharArray_t& basePathText, const HttpServer& serverHandle) {
    HttpServer server(serverHandle);
    const std::string basePath = basePathText.ToStdString();
    NUV_TRACE(GetCbTracer, 17, "LLBRegHandler: Deregistering " << basePath.c_str());
    // Stops any pending retry before the request goes out, so that retry cannot register the path
    // again afterwards.
    KaNuvCb::CBRegHandler::StopRetry(basePath);
    const Lines lines = {{"BasePath", basePath},
                         {"Protocol", server.GetProtocol().ToStdString()},
                         {"Port", std::to_string(server.GetPort())}};
    std::string path;
    KaPaxIo::FileDescriptor_t fileLock;
    try {
        path = NewFilePath();
        fileLock = WriteRegistrationFile(path, lines);
    } catch (...) {
        NUV_TRACE(GetCbTracer, 1, "LLBClient: Deregistering failed");
        return false;
    }
    try {
        // The checksum is taken inside the try, so if it fails the file is deleted as well.
        const int status =
            Send("DeRegister", LocalUrl(basePath), path, RegistrationChecksum("DeRegister", path, lines));
        DeleteIfRegularFile(path);
        if (status == 200) return true;
        NUV_TRACE(GetCbTracer, 1, "LLBClient: Deregistering failed");
        return false;
    } catch (const KaPaxMsg::RuntimeException_t& e) {
        NUV_TRACE(GetCbTracer, 1, "LLBClient: Deregistering failed with exception: " << e);
        DeleteIfRegularFile(path);
        throw KaPaxMsg::RuntimeException_t(e.GetMessageList());
    } catch (...) {
        DeleteIfRegularFile(path);
        throw;
    }
}

void LLBClient::LocateServer(const char* hostText, const KaPaxArray::CharArray_t& basePathText,
                             KaPaxArray::CharArray_t& protocol, KaPaxArray::CharArray_t& bindAddress, int& port) {
    const std::string host = hostText ? hostText : "";
    const std::string basePath = basePathText.ToStdString();
    NUV_TRACE(GetCbTracer, 17, "LLBClient: Locating " << basePath.c_str() << " on " << host.c_str());
    std::string url = "http://" + host;
    // A host that already contains ':' is taken to carry its port. For example, "node1" gets the
    // broker port configured for it, while "node1:8080" is used as is. An IPv6 literal also
    // contains ':', so it never gets a port added.
    if (host.find(':') == std::string::npos) url += ":" + KaNuvCb::CBPort(host.c_str()).ToStdString();
    url += (basePath.starts_with('/') ? "" : "/") + basePath;
    // Read as any request's answer is (a broker's 404 located again), a bare key taken as empty.
    KaPaxNet::URI_t sent;
    // When Exchange succeeds but reports no bind address, the host the request actually went to is
    // used instead, so the caller still gets a host to connect to.
    if (LocateReply::Exchange(url, false, true, true, protocol, bindAddress, port, &sent) && bindAddress.IsEmpty())
        bindAddress = sent.GetHost().ToCharArray();
}

// Returns true only on a 200 answer. A runtime exception gives false; any other exception
// propagates.
bool LLBClient::PingServer(const KaPaxNet::URI_t& uri) {
    NUV_TRACE(GetCbTracer, 17, "LLBClient: Ping " << uri.ToString().c_str());
    const std::string host = uri.GetHost().Std();
    std::string url = uri.ToString().Std();
    if (!uri.GetPort().IsEmpty() && uri.GetPort().Std() != KaNuvCb::CBPort(host.c_str()).ToStdString()) {
        // An empty scheme defaults to http.
        const std::string scheme = uri.GetScheme().IsEmpty() ? "http" : uri.GetScheme().Std();
        url = scheme + "://" + host + ":" + uri.GetPort().Std() + "/Brantholm/Kavelin/NUV/ping/";
    }
    NUV_TRACE(GetCbTracer, 17, "LLBClient: Request uri " << url.c_str());
    try {
        HttpOutputRequest request =
            HttpClient::GetGlobalClient().CreateRequest(HttpMethod("Ping"), KaPaxNet::URI_t(url.c_str()), false, false);
        // Sent with a zero-length body and a request to close the connection after the answer.
        // Close completes the request before the response is read.
        request.SetNuvServer(false);
        request.SetBodyLength(0);
        request.SetConnectionClose();
        request.Close();
        HttpInputResponse response = request.ReceiveResponse();
        const bool ok = response.GetStatus() == HttpStatus::OK;
        // Closed without reading a body; only the status decides the result.
        response.Close();
        return ok;
    } catch (const KaPaxMsg::RuntimeException_t& e) {
        NUV_TRACE(GetCbTracer, 1, "LLBClient: PingServer() failed with exception: " << e);
        return false;
    }
}

}  // namespace KaNuvHttp
