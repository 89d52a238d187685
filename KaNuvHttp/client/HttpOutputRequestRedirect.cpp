// The request engine's answers to what is not the wanted response: redirects,
// authentication challenges toward servers, 417, and the broker look-up on a 404
// from a broker port; and the "Authorization" values it sends.
#include <strings.h>
#include <cstdio>
#include <cstdlib>
#include "KaNuvCore/Messages.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/AuthorizationExceptionAfterConnectionShutdownAndDelete.h"
#include "KaNuvHttp/CBPort.h"
#include "KaNuvHttp/ConnectionRefusedExceptionAfterConnectionShutdownAndDelete.h"
#include "KaNuvHttp/Encode.h"
#include "KaNuvHttp/HeaderParser.h"
#include "KaNuvHttp/client/HttpClientConnection.h"
#include "KaNuvHttp/client/HttpClientImpl.h"
#include "KaNuvHttp/client/HttpInputResponseImpl.h"
#include "KaNuvHttp/client/HttpOutputRequestImpl.h"
#include "KaNuvHttp/client/LocateReply.h"
#include "KaNuvHttp/message/HeaderFieldRules.h"
#include "KaNuvHttp/RedirectFailureExceptionAfterConnectionShutdownAndDelete.h"
#include "KaNuvHttp/RequestDeniedByServerExceptionAfterConnectionShutdownAndDelete.h"
#include "KaNuvHttp/ServiceUnknownExceptionAfterConnectionShutdownAndDelete.h"
#include "KaPaxIo/DataInputStream_t.h"
#include "KaPaxIo/IOException_t.h"
#include "KaSecCore/Uuid.h"

namespace KaNuvHttp {

using KaNuvCore::Messages;

namespace {

// Lowers byte by byte; the cast to unsigned char keeps bytes above 127 from reaching tolower as
// negative values.
std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

// Scheme, host and port as a request to the URI uses them; a missing port is the broker's.
std::string OriginOf(const KaPaxNet::URI_t& uri) {
    const std::string& host = uri.GetHost().Std();
    const std::string port =
        uri.GetPort().IsEmpty() ? KaNuvCb::CBPort(host.c_str()).ToStdString() : uri.GetPort().Std();
    return Lower(uri.GetScheme().Std()) + "://" + Lower(host) + ":" + port;
}

// The scheme compare ignores case, so "HTTPS" counts too.
bool IsHttps(const KaPaxNet::URI_t& uri) { return strcasecmp(uri.GetScheme().c_str(), "https") == 0; }

}  // namespace

// Splits the challenge's qop text at commas, dropping spaces, tabs and quotes, and looks for a
// token that is exactly "auth". For example, `"auth-int, auth"` gives "auth-int" and then "auth",
// so the result is true. `"auth-int"` alone gives false.
bool HttpOutputRequestImpl::OffersAuth(const std::string& list) {
    std::string token;
    // Running one step past the end makes the last token close as if a comma followed it. An empty
    // list gives a single empty token, which is never "auth".
    for (size_t i = 0; i <= list.size(); ++i) {
        if (i == list.size() || list[i] == ',') {
            if (token == "auth") return true;
            token.clear();
        } else if (list[i] != ' ' && list[i] != '\t' && list[i] != '"') {
            token.push_back(list[i]);
        }
    }
    return false;
}

bool HttpOutputRequestImpl::AnswersAlgorithm(const KaPaxArray::CharArray_t& algorithm) {
    // Any other (SHA-256, SHA-512-256, MD5-sess and the like) hashes differently: an MD5 answer to
    // it is sure to be refused, and would read as wrong credentials.
    return algorithm.IsEmpty() || strcasecmp(algorithm.c_str(), "MD5") == 0;
}

// A fresh UUID text each time, so no two digest answers share a client nonce.
KaPaxArray::CharArray_t HttpOutputRequestImpl::NewClientNonce() {
    return KaSecCore::Uuid::GenerateUuid().ToString().ToCharArray();
}

// The interim answer becomes the response before the connection shuts down, so the refused status
// and headers can still be read after the exception.
void HttpOutputRequestImpl::PrepareRefusal() {
    if (!interim_.IsNull()) KeepInterimAsResponse();
    ShutdownKeepingResponse();
}

void HttpOutputRequestImpl::RequestDenied(const HttpStatus& status) {
    // Without a connection there is nothing to shut down, so this throws a different error
    // instead.
    if (!connection_)
        NUV_THROW(KaPaxMsg::IllegalStateError_t, HttpClient,
                  Messages::Error(Messages::NullPointer)
                      << "HttpOutputRequestImpl::RequestDenied(): HttpClientConnection=NULL");
    PrepareRefusal();
    NUV_THROW(RequestDeniedByServerExceptionAfterConnectionShutdownAndDelete, HttpClient,
              Messages::Error(Messages::RequestDenied) << status.GetMsg() << status.GetCode());
}

// Each case either returns whether the request is sent again or throws. RequestDenied always
// throws, so the cases below it never fall into the next label. statusOnly skips the broker
// look-up on 404.
bool HttpOutputRequestImpl::ProcessRedirection(const HttpStatus& status, bool fromInterim, bool statusOnly) {
    NUV_METHOD_TRACE(GetHttpProcTracer, "HttpOutputRequestImpl::ProcessRedirection()");
    // When the status came from the final response rather than an interim one, it is copied into
    // interim_, because the handlers below read headers from there.
    if (!fromInterim) interim_ = response_;
    switch (static_cast<HttpStatus::E>(status)) {
        case HttpStatus::MovedPermanently:
        case HttpStatus::Found:
        case HttpStatus::SeeOther:
        case HttpStatus::TemporaryRedirect: return FollowRedirect(status);
        case HttpStatus::UseProxy:
            // A server must not choose the client's proxy: the answer is the caller's, and
            // while the body waits it is refused like any other final answer.
            NUV_TRACE(GetHttpClientTracer, 1, "HttpOutputRequestImpl: Received 305 Use Proxy");
            RequestDenied(status);
        case HttpStatus::Unauthorized: return AnswerChallenge(status);
        case HttpStatus::Forbidden:
            NUV_TRACE(GetHttpClientTracer, 1, "HttpOutputRequestImpl: Received 403 Forbidden");
            PrepareRefusal();
            NUV_THROW(AuthorizationExceptionAfterConnectionShutdownAndDelete, HttpClient,
                      Messages::Error(Messages::ForbiddenInterim) << status.GetMsg() << status.GetCode());
        // Only on a connection to the host's broker port: the path is looked up there, and a port
        // of -1 means nothing is registered for it. Any other 404 is an ordinary refusal.
        case HttpStatus::NotFound:
            if (!statusOnly && connection_ && connection_->GetPort() == KaNuvCb::CBPortNumber(connection_->GetHost())) {
                KaPaxArray::CharArray_t protocol, bindAddress;
                int port = 0;
                LocateServer(connection_->GetHost(), uri_.GetPath().ToCharArray(), protocol, bindAddress, port, false,
                             false);
                if (port == -1) {
                    PrepareRefusal();
                    NUV_THROW(ServiceUnknownExceptionAfterConnectionShutdownAndDelete, HttpClient,
                              Messages::Error(Messages::NoServerRegisteredInterim) << uri_.ToString());
                }
            }
            RequestDenied(status);
        case HttpStatus::ExpectationFailed:
            NUV_TRACE(GetHttpClientTracer, 9,
                      "HttpOutputRequestImpl: Received 417 Expectation Failed - I'll try again");
            // Sent once more without the expectation, so that a server refusing it cannot loop us.
            expectRefused_ = true;
            resending_ = true;
            state_ = LinePending;
            if (!interim_.IsNull()) interim_->Reset();
            return true;
        // On the broker port a 503 means the broker itself refused, which gets its own exception.
        // Elsewhere it is a plain refusal.
        case HttpStatus::ServiceUnavailable:
            if (connection_ && connection_->GetPort() == KaNuvCb::CBPortNumber(connection_->GetHost())) {
                PrepareRefusal();
                NUV_THROW(ConnectionRefusedExceptionAfterConnectionShutdownAndDelete, HttpClient,
                          Messages::Error(Messages::BrokerRefusedInterim) << uri_.ToString());
            }
            RequestDenied(status);
        default:
            // Marks the response as received before throwing, unlike the other refusals.
            responseReceived_ = true;
            NUV_TRACE(GetHttpClientTracer, 1,
                      "HttpOutputRequestImpl: Received error response I cannot "
                          << "handle: " << status.GetCode() << " - " << status.GetMsg());
            RequestDenied(status);
    }
}

bool HttpOutputRequestImpl::FollowRedirect(const HttpStatus& status) {
    NUV_TRACE(GetHttpClientTracer, 1,
              "HttpOutputRequestImpl: Received " << status.GetCode() << " - " << status.GetMsg());
    const char* location = interim_->GetHeader(HttpHeaderKey::Location);
    // A redirect without a Location is not followed; the answer goes to the caller as it is.
    if (!location || !*location) return false;
    // The count goes up before the check. With maxRedirects 5, the sixth redirect throws.
    if (++redirects_ > client_.operator->()->GetConfig().maxRedirects) {
        PrepareRefusal();
        NUV_THROW(RedirectFailureExceptionAfterConnectionShutdownAndDelete, HttpClient,
                  Messages::Error(Messages::RedirectsUsedUp));
    }
    // A relative Location resolves against the current URI. A Location that carries its own
    // authority also goes through the client's URI resolution.
    const KaPaxNet::URI_t reference(location);
    KaPaxNet::URI_t target = uri_.Resolve(reference);
    if (reference.HasAuthority()) client_.operator->()->ResolveURI(target);
    // Only HTTP is followed; a redirect elsewhere ("ftp:", "mailto:") is the caller's answer.
    if (!IsHttps(target) && strcasecmp(target.GetScheme().c_str(), "http") != 0) return false;
    // Nor is a target without a host ("http:///x").
    if (target.GetHost().IsEmpty()) return false;
    // A Location that resolves to the very same URI would repeat forever, so it fails at once.
    if (target.ToString() == uri_.ToString()) {
        PrepareRefusal();
        NUV_THROW(RedirectFailureExceptionAfterConnectionShutdownAndDelete, HttpClient,
                  Messages::Error(Messages::RedirectToSelf));
    }
    // A 303 is followed with a bodiless GET, whatever the first method was. 301, 302 and 307 keep
    // the method and body.
    if (status == HttpStatus::SeeOther) {
        method_ = HttpMethod::GET;
        bodyless_ = true;
        bodyLength_ = 0;
    }
    // The head for the new target starts again from the caller's own fields; what
    // authorized the caller toward one origin is not shown to another.
    if (callerFieldsKept_) header_ = callerFields_;
    header_.DeleteHeader(HttpHeaderKey::Expect);
    // Once a hop goes from https to http, the flag stays set for the rest of this request. From
    // then on, FollowRedirect strips Authorization and AnswerChallenge refuses.
    if (IsHttps(uri_) && !IsHttps(target)) credentialsBarred_ = true;
    if (credentialsBarred_ || OriginOf(target) != OriginOf(uri_)) header_.DeleteHeader(HttpHeaderKey::Authorization);
    uri_ = target;
    NUV_TRACE(GetHttpClientTracer, 1, "HttpOutputRequestImpl: Redirected to " << location);
    // The head is built again for the new URI. The output stream saved before the head was written
    // is restored, so the body can be sent again from the start.
    state_ = HeadNotBuilt;
    resending_ = true;
    streamsInstalled_ = false;
    if (!headOutput_.IsNull()) output_ = headOutput_;
    headOutput_ = KaPaxIo::OutputStream_t();
    CloseStreamsQuietly();
    return true;
}

bool HttpOutputRequestImpl::AnswerChallenge(const HttpStatus& status) {
    NUV_TRACE(GetHttpClientTracer, 1, "HttpOutputRequestImpl: Received 401 Unauthorized");
    // After a redirect from https to http no credentials go out: the challenge is the caller's.
    if (credentialsBarred_) RequestDenied(status);
    HttpClientImpl* engine = client_.operator->();
    const HttpClientCredentials* provider = engine->GetClientCredentialsProvider();
    // Counted before the check with >=. With maxWwwAuthTrials 3, the third 401 throws, so at most
    // two answers go out. A missing credentials provider also ends here.
    if (++wwwAuthTrials_ >= engine->GetConfig().maxWwwAuthTrials || !provider) {
        PrepareRefusal();
        NUV_THROW(AuthorizationExceptionAfterConnectionShutdownAndDelete, HttpClient,
                  Messages::Error(Messages::WwwAuthTrialsUsedUp));
    }
    const char* challenge = interim_->GetHeader(HttpHeaderKey::WWWAuthenticate);
    HeaderParser parser;
    // A response without WWW-Authenticate parses as empty text, so every part read from it comes
    // back empty.
    parser.Parse(KaPaxArray::CharArray_t(challenge ? challenge : ""));
    const KaPaxArray::CharArray_t realm = parser.GetHeaderPart("realm");
    KaPaxArray::CharArray_t user, credentials;
    HttpCredentials::E schemes{};
    if (!provider->GetCredentials(realm.c_str(), user, schemes, credentials)) {
        PrepareRefusal();
        NUV_THROW(AuthorizationExceptionAfterConnectionShutdownAndDelete, HttpClient,
                  Messages::Error(Messages::WwwAuthNoCredentials));
    }
    const KaPaxArray::CharArray_t qop = parser.GetHeaderPart("qop");
    const KaPaxArray::CharArray_t algorithm = parser.GetHeaderPart("algorithm");
    // Digest is chosen only when the provider allows it, the challenge is Digest, the algorithm is
    // plain MD5 or absent, and the qop is absent or offers "auth". Basic is tried only when Digest
    // was not chosen.
    const bool digestAsked = (schemes & HttpCredentials::Digest) && parser.IsDigest();
    const bool digest = digestAsked && AnswersAlgorithm(algorithm) && (qop.IsEmpty() || OffersAuth(qop.ToStdString()));
    const bool basic = !digest && (schemes & HttpCredentials::Basic) && parser.IsBasic();
    if (!digest && !basic) {
        PrepareRefusal();
        // An unsupported algorithm gets its own message naming the origin and the algorithm. Every
        // other mismatch gets the general one.
        if (digestAsked && !AnswersAlgorithm(algorithm))
            NUV_THROW(AuthorizationExceptionAfterConnectionShutdownAndDelete, HttpClient,
                      Messages::Error(Messages::DigestAlgorithmUnsupported)
                          << OriginOf(uri_).c_str() << algorithm.c_str());
        NUV_THROW(AuthorizationExceptionAfterConnectionShutdownAndDelete, HttpClient,
                  Messages::Error(Messages::WwwAuthSchemeMismatch));
    }
    HttpAuthCache* cache = engine->GetAuthCache();
    KaPaxArray::CharArray_t value;
    if (digest) {
        const KaPaxArray::CharArray_t nonce = parser.GetHeaderPart("nonce");
        const KaPaxArray::CharArray_t opaque = parser.GetHeaderPart("opaque");
        // The challenge is stored in the client's auth cache, if there is one, keyed by method and
        // URI.
        if (cache) cache->Store(method_, uri_, realm, nonce, opaque, qop);
        value =
            CreateAuthHeader(HttpCredentials::Digest, user, credentials, realm, nonce, opaque, qop, NewClientNonce());
    } else {
        if (cache) cache->Store(method_, uri_, realm, {}, {}, {});
        value = CreateAuthHeader(HttpCredentials::Basic, user, credentials, {}, {}, {}, {}, {});
    }
    // Deleted before it is set, so a value from an earlier answer is never sent next to the new
    // one.
    header_.DeleteHeader(HttpHeaderKey::Authorization);
    header_.SetHeader(HttpHeaderKey::Authorization, value.c_str());
    // The value itself stays out of the trace.
    NUV_TRACE(
        GetHttpClientTracer, 9,
        "HttpOutputRequestImpl: Resending request header " << (digest ? "(Digest " : "(Basic ") << user.c_str() << ")");
    // Only the request line and head go out again. State is LinePending, not HeadNotBuilt as after
    // a redirect, so the head with the new field is kept.
    state_ = LinePending;
    resending_ = true;
    return true;
}

KaPaxArray::CharArray_t HttpOutputRequestImpl::CreateAuthHeader(
    HttpCredentials::E scheme, KaPaxArray::CharArray_t user, KaPaxArray::CharArray_t credentials,
    KaPaxArray::CharArray_t realm, KaPaxArray::CharArray_t nonce, KaPaxArray::CharArray_t opaque,
    KaPaxArray::CharArray_t qop, KaPaxArray::CharArray_t cnonce) const {
    if (static_cast<int>(scheme) == 1) return KaPaxArray::CharArray_t("Basic ") + credentials;
    // The request target as sent (for CONNECT the host and port), as the server compares it.
    const std::string target = RequestTarget();
    // Only "auth" is ever answered; callers refuse a challenge that does not offer it.
    if (!qop.IsEmpty()) qop = KaPaxArray::CharArray_t("auth");
    // The nonce count goes only with a qop, as the client nonce does: without one the server
    // computes the digest from neither (RFC 2617 3.2.2).
    char count[9] = "";
    if (!qop.IsEmpty()) {
        HttpAuthCache* cache = client_.operator->()->GetAuthCache();
        // The nonce count comes from the auth cache for this nonce, or 1 with no cache, and is
        // written as eight hex digits. A count of 1 gives "00000001".
        std::snprintf(count, sizeof count, "%08x", cache ? cache->NextNonceCount(nonce) : 1);
    }
    // The second hash covers method and target. The provider's credentials go unhashed into the
    // first place of the digest text, so they must already be in the form the digest uses there.
    const std::string a2 = Encode::MD5Encode((std::string(method_.GetName()) + ":" + target).c_str()).ToStdString();
    std::string text = credentials.ToStdString() + ":" + nonce.ToStdString() + ":";
    if (!qop.IsEmpty()) text += std::string(count) + ":" + cnonce.ToStdString() + ":" + qop.ToStdString() + ":";
    text += a2;
    const std::string response = Encode::MD5Encode(text.c_str()).ToStdString();
    // The challenge's texts go back as they were read, quoted again.
    auto quoted = [](const KaPaxArray::CharArray_t& text) { return HeaderFieldRules::QuotedText(text.View()); };
    std::string value = "Digest username=\"" + quoted(user) + "\", realm=\"" + quoted(realm) + "\", nonce=\"" +
                        quoted(nonce) + "\", uri=\"" + HeaderFieldRules::QuotedText(target) + "\"";
    if (!qop.IsEmpty())
        value += ", qop=" + qop.ToStdString() + ", cnonce=\"" + quoted(cnonce) + "\", nc=" + std::string(count);
    value += ", response=\"" + response + "\"";
    if (!opaque.IsEmpty()) value += ", opaque=\"" + quoted(opaque) + "\"";
    return KaPaxArray::CharArray_t(value);
}

// Asks the broker on the host's broker port where the path's server is. The results come back
// through protocol, bindAddress and port, and the last flag is not read.
void HttpOutputRequestImpl::LocateServer(const char* host, const KaPaxArray::CharArray_t& path,
                                         KaPaxArray::CharArray_t& protocol, KaPaxArray::CharArray_t& bindAddress,
                                         int& port, bool statusOnly, bool) {
    const std::string name = host ? host : "";
    NUV_TRACE(GetHttpClientTracer, 0x11,
              "HttpOutputRequestImpl::LocateServer() Locating " << path.c_str() << " on " << name.c_str());
    // An IPv6 host is bracketed and gets the broker port like any other.
    std::string text = "http://" + (name.find(':') != std::string::npos ? "[" + name + "]" : name) + ":" +
                       KaNuvCb::CBPort(name.c_str()).ToStdString();
    if (path.IsEmpty() || path.c_str()[0] != '/') text += "/";
    text += path.ToStdString();
    // When the look-up succeeds but the reply names no bind address, the queried host name is used
    // instead.
    if (LocateReply::Exchange(text, statusOnly, false, false, protocol, bindAddress, port) && bindAddress.IsEmpty())
        bindAddress = KaPaxArray::CharArray_t(name);
}

}  // namespace KaNuvHttp
