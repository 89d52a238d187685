/*
 * Asks a broker where a base path is served (a Locate request) and probes a responder with a Ping
 * whose body should come back unchanged. LocateServer builds the URL from host and path, reads a
 * bounded reply and takes protocol, bind address and port from it. PingServer picks the ping URL,
 * times the exchange, reads the echo up to a cap and reports the outcome as a ServiceStatus. Both
 * send over the process-wide client and close the connection after the answer. StatusOfSendFailure
 * rethrows the active exception, so it may only be called from inside a catch handler.
 */
#include <strings.h>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include "KaNuvCb/CBCommon.h"
#include "KaNuvCb/KaNuvCb.h"
#include "KaNuvCore/Messages.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvHttp/HttpHeaderKey.h"
#include "KaNuvHttp/HttpMethod.h"
#include "KaNuvHttp/HttpStatus.h"
#include "KaNuvHttp/NUVCBUnavailableException.h"
#include "KaNuvHttp/ProxyUnavailableException.h"
#include "KaNuvHttp/ServiceUnknownException.h"
#include "KaNuvHttp/client/HttpOutputRequestImpl.h"
#include "KaNuvHttp/client/LocateReply.h"
#include "KaPaxIo/IOException_t.h"
#include "KaPaxNet/ConnectException_t.h"
#include "KaPaxNet/ConnectionRefusedException_t.h"
#include "KaPaxNet/ConnectionTimeoutException_t.h"
#include "KaPaxNet/NoRouteToHostException_t.h"
#include "KaPaxNet/UnknownHostException_t.h"
#include "KaSecCore/SecCoreException.h"
#include "KaSecSsl/SecSslException.h"
#include "KaSecSsl/SecSslIOException.h"

namespace KaNuvCb {

namespace {

using KaNuvCore::Messages;
using namespace cbcommon_LNS;

// Every ping goes to this path. Its leading '/' is skipped when it is appended after a URL that
// already ends in '/'.
const char* const PingPath = "/Brantholm/Kavelin/NUV/ping/";

// Uses a steady clock, so an elapsed time never jumps when the wall clock is set. Only differences
// between two calls mean anything.
long long NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Splits the "server" header of a responder of this library: "NUV <version>; <word> <word>".
void SplitServerHeader(const std::string& value, KaPaxArray::CharArray_t& version, KaPaxArray::CharArray_t& info1,
                       KaPaxArray::CharArray_t& info2) {
    // Worked case "NUV 2.1; abc def": nuv=0 and semicolon=7, so the version is the text from 4 to
    // 7, "2.1". The words start at 9, the blank is at 12, so info1 is "abc" and info2 is "def".
    // Outputs left unmatched keep the values the caller gave.
    const size_t nuv = value.find("NUV ");
    if (nuv == std::string::npos) return;
    const size_t semicolon = value.find(';');
    // A semicolon at 0 leaves no room for a version. Note that the search finds the first ';'
    // anywhere in the value.
    if (semicolon == std::string::npos || semicolon == 0) return;
    const size_t versionStart = nuv + 4;
    // When "NUV " comes after the semicolon, the version is left untouched, but the two words are
    // still parsed.
    if (versionStart <= semicolon)
        version = KaPaxArray::CharArray_t(value.substr(versionStart, semicolon - versionStart));
    // The words are taken to start two characters after ';', which assumes exactly one blank
    // follows it.
    const size_t wordStart = semicolon + 2;
    if (wordStart > value.size()) return;
    const size_t blank = value.find(' ', wordStart);
    if (blank == std::string::npos || blank == 0) return;
    info1 = KaPaxArray::CharArray_t(value.substr(wordStart, blank - wordStart));
    info2 = KaPaxArray::CharArray_t(value.substr(blank + 1));
}

// The status of a failure of the sending step; the first class that matches decides.
ServiceStatus StatusOfSendFailure() {
    try {
        // Rethrows the exception being handled so that the handlers below can sort it by class.
        // The first handler that matches decides, so moving a handler changes the status reported
        // for every class that can reach it.
        throw;
    } catch (const KaPaxNet::ConnectionRefusedException_t& e) {
        NUV_TRACE(GetCbTracer, 1, "PingServer: PingServer() failed with exception: " << e);
        return ConnectionRefused;
    } catch (const KaNuvHttp::ServiceUnknownException& e) {
        NUV_TRACE(GetCbTracer, 1, "PingServer: PingServer() failed with exception: " << e);
        return ServiceUnknown;
    } catch (const KaNuvHttp::NUVCBUnavailableException& e) {
        NUV_TRACE(GetCbTracer, 1, "PingServer: PingServer() failed with exception: " << e);
        return CbUnavailable;
    } catch (const KaNuvHttp::ProxyUnavailableException& e) {
        NUV_TRACE(GetCbTracer, 1, "PingServer: PingServer() failed with exception: " << e);
        return ProxyUnavailable;
    } catch (const KaSecCore::SecCoreException& e) {
        NUV_TRACE(GetCbTracer, 1, "PingServer: PingServer() failed with exception: " << e);
        return SecurityFailure;
    } catch (const KaSecSsl::SecSslException& e) {
        NUV_TRACE(GetCbTracer, 1, "PingServer: PingServer() failed with exception: " << e);
        return SecurityFailure;
    } catch (const KaSecSsl::SecSslIOException& e) {
        NUV_TRACE(GetCbTracer, 1, "PingServer: PingServer() failed with exception: " << e);
        return SecurityFailure;
    } catch (const KaPaxNet::UnknownHostException_t& e) {
        NUV_TRACE(GetCbTracer, 1, "PingServer: PingServer() failed with exception: " << e);
        return UnknownHost;
    } catch (const KaPaxNet::NoRouteToHostException_t& e) {
        NUV_TRACE(GetCbTracer, 1, "PingServer: PingServer() failed with exception: " << e);
        return NoRouteToHost;
    } catch (const KaPaxNet::ConnectionTimeoutException_t& e) {
        // A timeout is reported as a failed connection, the same as any other ConnectException_t.
        NUV_TRACE(GetCbTracer, 1, "PingServer: PingServer() failed with exception: " << e);
        return ConnectFailed;
    } catch (const KaPaxNet::ConnectException_t& e) {
        NUV_TRACE(GetCbTracer, 1, "PingServer: PingServer() failed with exception: " << e);
        return ConnectFailed;
    } catch (const KaPaxIo::IOException_t& e) {
        NUV_TRACE(GetCbTracer, 1, "PingServer: PingServer() failed with IOException_t: " << e);
        return ServiceFailed;
    } catch (const KaPaxMsg::Exception_t& e) {
        NUV_TRACE(GetCbTracer, 1, "PingServer: PingServer() failed with Exception_t: " << e);
        return ServiceFailed;
    } catch (...) {
        // An exception of any other type becomes ServiceFailed and is not traced.
        return ServiceFailed;
    }
}

}  // namespace

void LocateServer(const char* host, const KaPaxArray::CharArray_t& basePath, KaPaxArray::CharArray_t& protocol,
                  KaPaxArray::CharArray_t& bindAddress, int& port) {
    // The outputs are reset first. An early return for a non-OK status or an oversized reply
    // therefore leaves them empty, with port -1.
    protocol = KaPaxArray::CharArray_t();
    bindAddress = KaPaxArray::CharArray_t();
    port = -1;
    const std::string path = NormalisePath(basePath.View());
    // A null host is handled as an empty name.
    const std::string name = host ? host : "";
    NUV_TRACE(GetCbTracer, 17, "LocateServer: Locating " << path.c_str() << " on " << name.c_str());
    std::string url =
        StartsNoCase(name, "http://") || StartsNoCase(name, "https://") ? name : BrokerScheme() + "://" + name;
    url += path;

    KaNuvHttp::HttpOutputRequest request = KaNuvHttp::HttpClient::GetGlobalClient().CreateRequest(
        KaNuvHttp::HttpMethod("Locate"), KaPaxNet::URI_t(url.c_str()), false, false);
    request.SetBodyLength(0);
    request.SetConnectionClose();
    request.Close();
    KaNuvHttp::HttpInputResponse response = request->ReceiveResponse(false, false);
    // Getting no response at all is an error and is thrown with the URL. A non-OK answer, by
    // contrast, only returns empty results.
    if (response.IsNull())
        NUV_THROW(KaNuvHttp::NUVCBUnavailableException, Cb, Messages::Warn(Messages::CbUnavailable) << url);
    if (response.GetStatus() != KaNuvHttp::HttpStatus::OK) {
        KaNuvHttp::LocateReply::EndUnwanted(response);
        return;
    }
    // Keeps the cap named in the trace equal to the limit that ReadBounded applies.
    static_assert(MaxLocateReplyBytes == KaNuvHttp::LocateReply::MaxReplyBytes);
    std::string reply;
    // A reply larger than the cap is dropped entirely, and the outputs stay reset.
    if (!KaNuvHttp::LocateReply::ReadBounded(response, request, reply)) {
        NUV_TRACE(GetCbTracer, 1,
                  "LocateServer: the reply from " << url.c_str() << " exceeds " << MaxLocateReplyBytes
                                                  << " bytes and is ignored");
        return;
    }
    KaPaxArray::CharArray_t foundProtocol, foundBind;
    int foundPort = -1;
    KaNuvHttp::LocateReply::ApplyAll(reply, false, foundProtocol, foundBind, foundPort);
    response.Close();
    protocol = foundProtocol;
    port = foundPort;
    // When the reply names no bind address, the host exactly as the caller gave it is used,
    // including any scheme.
    bindAddress = foundBind.IsEmpty() ? KaPaxArray::CharArray_t(name) : foundBind;
}

ServiceStatus PingServer(const KaPaxNet::URI_t& uri, KaPaxArray::CharArray_t& senderId,
                         KaPaxArray::CharArray_t& serverVersion, KaPaxArray::CharArray_t& serverInfo1,
                         KaPaxArray::CharArray_t& serverInfo2, KaPaxArray::CharArray_t& reflect, int& connectionCount,
                         int& elapsedMs) {
    const std::string text = uri.ToString().Std();
    NUV_TRACE(GetCbTracer, 17, "PingServer: Ping " << text.c_str());
    const std::string portText = uri.GetPort().Std();
    const std::string host = uri.GetHost().Std();
    std::string url;
    // If the URI carries a port that is not the broker port configured for its host, the ping goes
    // straight to host:port on PingPath. Otherwise the URI is used as it stands.
    if (!portText.empty() && portText != CBPort(host.c_str()).ToStdString()) {
        std::string scheme = uri.GetScheme().Std();
        // A missing scheme, or a "file" scheme, is sent as http.
        if (scheme.empty() || strcasecmp(scheme.c_str(), "file") == 0) scheme = "http";
        // An IPv6 literal is bracketed, so "::1" becomes "[::1]" before the ":port" is added.
        const std::string hostText = host.find(':') != std::string::npos ? "[" + host + "]" : host;
        url = scheme + "://" + hostText + ":" + portText + PingPath;
    } else {
        url = text;
        if (uri.GetPath().GetLength() < 2) {
            if (url.empty() || url.back() != '/') url += '/';
            url += PingPath + 1;
        }
    }
    NUV_TRACE(GetCbTracer, 17, "PingServer: Request uri " << url.c_str());
    // Only the outputs are cleared. `reflect` is input, the body whose echo is expected.
    senderId = serverVersion = serverInfo1 = serverInfo2 = KaPaxArray::CharArray_t();
    connectionCount = 0;
    elapsedMs = 0;

    long long start = 0;
    bool started = false;
    // Reports 0 when the failure came before the clock started, for example when `reflect` is too
    // long.
    auto elapsed = [&] { return started ? static_cast<int>(NowMs() - start) : 0; };
    KaNuvHttp::HttpOutputRequest request;
    KaNuvHttp::HttpInputResponse response;
    try {
        try {
            // This throw lands in the handler just below, so an oversized reflect is reported
            // through StatusOfSendFailure like any failed send.
            if (reflect.GetLength() > MaxPingReflectBytes)
                NUV_THROW(KaPaxMsg::IllegalArgumentError_t, Cb, Messages::Warn(Messages::PingReflectTooLong));
            start = NowMs();
            started = true;
            request = KaNuvHttp::HttpClient::GetGlobalClient().CreateRequest(
                KaNuvHttp::HttpMethod("Ping"), KaPaxNet::URI_t(url.c_str()), false, false);
            request.SetNuvServer(false);
            request.SetBodyLength(reflect.GetLength());
            request.SetConnectionClose();
            if (reflect.GetLength() > 0) request.Write(reflect.GetData(), reflect.GetLength());
            request.Close();
            response = request.ReceiveResponse();
        } catch (...) {
            // The elapsed time is recorded before the failure is turned into a status.
            elapsedMs = elapsed();
            return StatusOfSendFailure();
        }
        if (response.IsNull()) {
            elapsedMs = elapsed();
            return NoResponse;
        }
        std::string echo;
        bool overflow = false;
        try {
            char piece[PingReadPieceBytes];
            // Reads fixed-size pieces until Read returns 0 or less.
            for (int got; (got = response.Read(piece, sizeof piece)) > 0;) {
                // The check runs before appending, so `echo` never holds more than
                // MaxPingReplyBytes. The piece that would cross the cap is discarded.
                if (echo.size() + static_cast<size_t>(got) > static_cast<size_t>(MaxPingReplyBytes)) {
                    overflow = true;
                    break;
                }
                echo.append(piece, static_cast<size_t>(got));
            }
        } catch (const KaPaxIo::IOException_t& e) {
            elapsedMs = elapsed();
            NUV_TRACE(GetCbTracer, 1, "PingServer: PingServer() failed with IOException_t: " << e);
            CloseQuietly(response);
            return EchoMismatch;
        }
        // Taken after the body is read, so the time covers the whole exchange.
        elapsedMs = elapsed();
        if (const char* id = response.GetHeader(KaNuvHttp::HttpHeaderKey("senderid"))) senderId = id;
        const char* count = response.GetHeader(KaNuvHttp::HttpHeaderKey("NUVConnCount"));
        // A header that is not a number gives atoi's 0.
        if (count && *count) connectionCount = std::atoi(count);
        if (const char* server = response.GetHeader(KaNuvHttp::HttpHeaderKey("server")))
            SplitServerHeader(server, serverVersion, serverInfo1, serverInfo2);
        const bool ok = response.GetStatus() == KaNuvHttp::HttpStatus::OK;
        // Even with an OK status, an overflowed echo cannot equal `reflect`, so the result is
        // EchoMismatch.
        if (overflow) {
            // An answer past the cap is shut, not drained.
            request->Shutdown();
            return ok ? EchoMismatch : ServiceFailed;
        }
        response.Close();
        if (!ok) return ServiceFailed;
        // An empty `reflect` answered by an empty body counts as ServiceOk.
        return echo == reflect.View() ? ServiceOk : EchoMismatch;
    } catch (const KaPaxMsg::RuntimeException_t& e) {
        elapsedMs = elapsed();
        NUV_TRACE(GetCbTracer, 1, "PingServer: PingServer() failed with exception: " << e);
        CloseQuietly(response);
        return NoResponse;
    }
}

// Pings with an empty body and throws away every detail except the status.
ServiceStatus PingServer(const KaPaxNet::URI_t& uri) {
    KaPaxArray::CharArray_t senderId, version, info1, info2, reflect;
    int count = 0;
    int elapsedMs = 0;
    return PingServer(uri, senderId, version, info1, info2, reflect, count, elapsedMs);
}

}  // namespace KaNuvCb
