// The older file-transfer client: the shared transfers over an HTTP client of its own, each
// request asking for its connection to close after the reply.
#include "KaNuvFx/HttpFxClient.h"
#include <cstdlib>
#include "KaNuvCore/HandleSite.h"
#include "KaNuvCore/Messages.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvFx/FxTransfer.h"
#include "KaNuvFx/HttpFxClientImpl.h"
#include "KaNuvHttp/HttpInputResponse.h"

namespace KaNuvHttp {

namespace {

using KaNuvCore::Messages;
using KaNuvFx::FxTransferSpec;
using KaNuvFx::FxTransport;

// `atoi` of a set value; 0 when the key is not set.
int SetValue(const KaPaxConfig::Configuration_t& config, const char* key, bool& set) {
    // An empty value counts as unset and yields 0; a set but non-numeric value such as "abc" still
    // sets `set` and yields atoi's 0, which for FX_MAX_RETRIES means no tries at all.
    const KaPaxStr::String_t value = config.GetAttrValue(key);
    set = !value.IsEmpty();
    return set ? std::atoi(value.c_str()) : 0;
}

// Adapts FxTransport to the engine's own HttpClient. It is built as a temporary for each GetFile
// or PutFile call, so its engine reference only has to outlive that call.
class OwnClientTransport : public FxTransport {
public:
    OwnClientTransport(FxClientImpl& engine, const HttpClient& client) : engine_(engine), client_(client) {}
    HttpOutputRequest CreateTransfer(const HttpMethod& method, const KaPaxNet::URI_t& uri) const override {
        // Every transfer request asks for its connection to close after the reply. The third
        // argument is true only for a GET, false for a PUT.
        HttpOutputRequest request = client_.CreateRequest(method, uri, method == HttpMethod::GET);
        request.SetConnectionClose();
        return request;
    }
    HttpOutputRequest CreateProbe(const KaPaxNet::URI_t& uri) const override {
        // The probe is a HEAD and passes true as a GET does, but it does not ask for the
        // connection to close.
        return client_.CreateRequest(HttpMethod(HttpMethod::HEAD), uri, true);
    }
    // Each reply overwrites the engine's originator and authentication state, so those getters
    // report the latest reply of the latest transfer.
    void Received(const HttpInputResponse& reply) const override { engine_.Received(reply); }

private:
    FxClientImpl& engine_;
    HttpClient client_;
};

// The mode is cast by number, so FxClient::F1 values must match Overwrite 0, Create 1, Append 2
// and Resume 3. blockBytes stays at its default here; each caller sets it.
FxTransferSpec Spec(const KaPaxStr::String_t& localFile, const KaPaxNet::URI_t& uri,
                    const KaPaxStr::String_t& remoteName, int firstByte, int lastByte, FxClient::F1 mode, int tries) {
    FxTransferSpec spec;
    spec.remoteName = remoteName;
    spec.localFile = localFile;
    spec.uri = uri;
    spec.firstByte = firstByte;
    spec.lastByte = lastByte;
    spec.mode = static_cast<FxTransport::Mode>(mode);
    spec.tries = tries;
    return spec;
}

}  // namespace

// Each setting replaces a member's default only when the key is set; an unset key leaves the
// default in place.
FxClientImpl::FxClientImpl(const KaPaxConfig::Configuration_t& config, const HttpClientCredentials* credentials,
                           const char* identity) {
    NUV_METHOD_TRACE(GetFxProcTracer, "KaNuvHttp::FxClient constructor");
    bool set = false;
    // The number of tries is taken as configured: 0 or less makes none.
    const int retries = SetValue(config, "FX_MAX_RETRIES", set);
    if (set) maxRetries_ = retries;
    const int output = SetValue(config, "BUFFERSIZE_OUTPUT_STREAM", set);
    // Out-of-range sizes fall back rather than fail: "0" or "20000000" gives DefaultBufferBytes,
    // while "65536" is kept as 65536.
    if (set) outputBufferBytes_ = KaNuvFx::FxTransfer::BlockBytes(output, DefaultBufferBytes);
    const int input = SetValue(config, "BUFFERSIZE_INPUT_STREAM", set);
    if (set) inputBufferBytes_ = KaNuvFx::FxTransfer::BlockBytes(input, DefaultBufferBytes);
    // The client is built only after the settings are read, and the credentials provider is
    // attached to it.
    client_ = HttpClient(config, identity);
    client_.SetClientCredentialsProvider(credentials, 0);
}

FxClientImpl::~FxClientImpl() {
    // Replacing the client with a default one releases the configured one; any exception from that
    // is swallowed so the destructor never throws.
    try {
        client_ = HttpClient();
    } catch (...) {
    }
}

void FxClientImpl::Received(const HttpInputResponse& reply) {
    const char* originator = reply.GetOriginatorID();
    // A null originator is stored as an empty string, so GetOriginatorID has a string to return.
    originatorId_ = KaPaxArray::CharArray_t(originator ? originator : "");
    authenticated_ = reply.Authenticated();
}

HttpStatus FxClientImpl::GetFile(const KaPaxStr::String_t& localFile, const KaPaxNet::URI_t& uri,
                                 const KaPaxStr::String_t& remoteName, int firstByte, int lastByte, FxClient::F1 mode) {
    FxTransferSpec spec = Spec(localFile, uri, remoteName, firstByte, lastByte, mode, maxRetries_);
    // Downloads read with the input buffer size; uploads use the output size.
    spec.blockBytes = inputBufferBytes_;
    // FxHttpCreateFileExists is the message thrown when mode Create meets an existing local file.
    return KaNuvFx::FxTransfer::Get(OwnClientTransport(*this, client_), spec, Messages::FxHttpCreateFileExists);
}

HttpStatus FxClientImpl::PutFile(const KaPaxNet::URI_t& uri, const KaPaxStr::String_t& localFile,
                                 const KaPaxStr::String_t& remoteName, int firstByte, int lastByte, FxClient::F1 mode) {
    FxTransferSpec spec = Spec(localFile, uri, remoteName, firstByte, lastByte, mode, maxRetries_);
    spec.blockBytes = outputBufferBytes_;
    // Only the status is passed on; the reason phrase and the refused flag of FxPutResult are
    // dropped.
    return KaNuvFx::FxTransfer::Put(OwnClientTransport(*this, client_), spec).status;
}

void FxClientImpl::SetProxyInformationProvider(const HttpProxyInformation* provider) const {
    client_.SetHttpProxyInformationProvider(provider);
}

FxClient::FxClient(const KaPaxConfig::Configuration_t& config, const HttpClientCredentials* credentials,
                   const char* identity) {
    NUV_CREATE_IMPL(FxClientImpl, FxClient, "FxClient::FxClient", config, credentials, identity);
}

FxClient::~FxClient() = default;

HttpStatus FxClient::GetFile(const KaPaxStr::String_t& localFile, KaPaxNet::URI_t uri,
                             const KaPaxStr::String_t& remoteName, F1 mode) const {
    // The short overloads pass 0 and -1, the FxTransferSpec defaults for the byte range.
    return NUV_IMPL(FxClientImpl, FxClient, "FxClient::GetFile()")->GetFile(localFile, uri, remoteName, 0, -1, mode);
}

HttpStatus FxClient::GetFile(const KaPaxStr::String_t& localFile, KaPaxNet::URI_t uri,
                             const KaPaxStr::String_t& remoteName, int firstByte, int lastByte, F1 mode) const {
    return NUV_IMPL(FxClientImpl, FxClient, "FxClient::GetFile(...,start, end,...)")
        ->GetFile(localFile, uri, remoteName, firstByte, lastByte, mode);
}

HttpStatus FxClient::PutFile(KaPaxNet::URI_t uri, const KaPaxStr::String_t& localFile,
                             const KaPaxStr::String_t& remoteName, F1 mode) const {
    return NUV_IMPL(FxClientImpl, FxClient, "FxClient::PutFile()")->PutFile(uri, localFile, remoteName, 0, -1, mode);
}

HttpStatus FxClient::PutFile(KaPaxNet::URI_t uri, const KaPaxStr::String_t& localFile,
                             const KaPaxStr::String_t& remoteName, int firstByte, int lastByte, F1 mode) const {
    return NUV_IMPL(FxClientImpl, FxClient, "FxClient::PutFile(...,start, end,...)")
        ->PutFile(uri, localFile, remoteName, firstByte, lastByte, mode);
}

void FxClient::SetProxyInformationProvider(const HttpProxyInformation* provider) const {
    NUV_IMPL(FxClientImpl, FxClient, "FxClient::SetProxyInformationProvider()")->SetProxyInformationProvider(provider);
}

const char* FxClient::GetOriginatorID() const {
    return NUV_IMPL(FxClientImpl, FxClient, "FxClient::GetOriginatorID()")->GetOriginatorID();
}

bool FxClient::Authenticated() const {
    return NUV_IMPL(FxClientImpl, FxClient, "FxClient::Authenticated()")->Authenticated();
}

// Unlike the members above, this casts `impl` without the NUV_IMPL check.
FxClientImpl* FxClient::operator->() const { return static_cast<FxClientImpl*>(impl); }

}  // namespace KaNuvHttp
