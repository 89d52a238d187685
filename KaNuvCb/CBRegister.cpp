/*
 * Registers and deregisters a local HTTP server's base path with the broker on localhost. Each
 * call writes the server's settings as key lines to a new file in the registration directory,
 * takes a checksum of those lines, and posts the file path and checksum to the broker URL for that
 * path. If the first registration try does not get a 200, a CBRegHandler on a new thread takes
 * over, and it is given the file, the checksum and the file's lock. Any retry already running for
 * the same path is stopped before the new request is sent. At static initialisation the file also
 * gives the HTTP dispatcher a registration object, so dispatcher paths go through the same
 * Register.
 */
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
#include "KaNuvHttp/client/LocateReply.h"
#include "KaNuvHttp/HttpServer.h"
#include "KaNuvHttp/HttpStatus.h"
#include "KaNuvHttp/common/HttpExtensionConfig.h"
#include "KaNuvHttp/dispatcher/BrokerRegistration.h"
#include "KaPaxConfig/ConfigNamespace_t.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxRuntime/App_t.h"
#include "KaPaxThread/Thread_t.h"

namespace KaNuvCb {

namespace {

using namespace cbcommon_LNS;
using namespace cbregfile_LNS;
using Lines = RegistrationLines;

// The level ENFORCE_SERVER_SSL names: the extension namespace's value, else the one of
// "nuv.http"; a word it does not know keeps `method`.
CBOptions::Authenticate EnforcedMethod(CBOptions::Authenticate method) {
    // The resource group picks which configuration is read, both for the extension namespace and
    // for the "nuv.http" fallback below.
    const KaPaxStr::String_t group = KaPaxRuntime::App_t::GetKAResourceGroup();
    std::string word = KaNuvHttp::HttpExtensionConfig::Open(group).GetAttrValue("ENFORCE_SERVER_SSL").Std();
    // An unset or empty value in the extension falls through to the shared namespace. For example,
    // with the extension unset and nuv.http holding "remote", the result is REMOTE.
    if (word.empty())
        word = KaPaxConfig::ConfigNamespace_t(KaPaxStr::String_t("nuv.http"), group)
                   .Open()
                   .GetAttrValue("ENFORCE_SERVER_SSL")
                   .Std();
    // Compared without regard to case, so "all", "All" and "ALL" all select ALL.
    if (strcasecmp(word.c_str(), "ALL") == 0) return CBOptions::ALL;
    if (strcasecmp(word.c_str(), "REMOTE") == 0) return CBOptions::REMOTE;
    if (strcasecmp(word.c_str(), "NONE") == 0) return CBOptions::NONE;
    return method;
}

// Used only for the trace text: 2 prints ALL, 1 prints REMOTE, and every other value, including 0,
// prints NONE.
const char* MethodWord(int method) { return method == 2 ? "ALL" : method == 1 ? "REMOTE" : "NONE"; }

// Builds the body the broker reads: two CRLF-terminated lines. Path "p" and checksum "c" give
// "File=p\r\nChecksum=c\r\n".
std::string Body(const std::string& path, const std::string& checksum) {
    return "File=" + path + "\r\nChecksum=" + checksum + "\r\n";
}

// No separator is inserted, so the first character of basePath follows the port directly, as in
// "<scheme>://localhost:<port>/app".
std::string LocalBrokerUrl(const std::string& basePath) {
    return BrokerScheme() + "://localhost:" + CBPort() + basePath;
}

}  // namespace

// Returns false only if no registration file could be named or the retry thread could not be
// started. True means either the broker answered 200 or a retry thread now owns the attempt. A
// KaPaxMsg::Exception_t from writing the file, taking the checksum or building the URL is rethrown
// after the file is deleted.
bool Register(const KaPaxArray::CharArray_t& basePathText, int port, const KaPaxArray::CharArray_t& protocol,
              const KaPaxArray::CharArray_t& bindAddress, const CBOptions& options) {
    // Normalised once, so the trace, the file, the URL and StopRetry all see the same spelling of
    // the path.
    const std::string basePath = NormalisePath(basePathText.View());
    // A configured ENFORCE_SERVER_SSL level overrides the caller's option. The integer written
    // under "Authenticate" is this effective level.
    const int method = EnforcedMethod(options.GetAuthenticationMethod());
    NUV_TRACE(GetCbTracer, 17,
              "Register: Registering " << basePath.c_str() << ", Port: " << port << ", Protocol: " << protocol
                                       << ", BindAddr: " << bindAddress << ", Authentication: " << MethodWord(method));
    std::string path;
    try {
        // Failing to make the directory or the file name gives false, not an exception, unlike the
        // write below.
        path = NewRegistrationPath(RegistrationDirectory("Register"));
        NUV_TRACE(GetCbTracer, 9, "Register: Created tmp file: " << path.c_str());
    } catch (...) {
        return false;
    }
    // The same list goes to the writer and to the checksum, so the checksum covers exactly the
    // lines written.
    const Lines lines = {{"BasePath", basePath},
                         {"Protocol", protocol.ToStdString()},
                         {"Port", std::to_string(port)},
                         {"BindAddress", bindAddress.ToStdString()},
                         {"Authenticate", std::to_string(method)}};
    std::string checksum;
    std::string url;
    // Holds the lock taken when the file is written. It is moved into the retry handler if one
    // starts; otherwise it ends with this scope.
    KaPaxIo::FileDescriptor_t fileLock;
    try {
        NUV_TRACE(GetCbTracer, 9, "Register: Writing registration data to file");
        fileLock = WriteRegistrationFile(path, lines);
        NUV_TRACE(GetCbTracer, 9, "Register: Creating md5 hash on file");
        checksum = RegistrationChecksum("Register", path, lines);
        url = LocalBrokerUrl(basePath);
    } catch (const KaPaxMsg::Exception_t& e) {
        NUV_TRACE(GetCbTracer, 1, "Register: Registration failed with exception: " << e);
        DeleteIfRegularFile(path);
        // Rethrown as a new exception that carries the same message list, after the partly written
        // file has been removed.
        throw KaPaxMsg::Exception_t(e.GetMessageList());
    }
    // A retry of this path still running ends before the first try: it could otherwise
    // send an older registration after this one.
    CBRegHandler::StopRetry(basePath);
    // Declared outside the try so that the failure path below can end whatever part of the reply
    // arrived.
    KaNuvHttp::HttpInputResponse response;
    try {
        NUV_TRACE(GetCbTracer, 9, "Register: sending register request");
        response = SendToBroker("Register", url, Body(path, checksum));
        // Only 200 counts as accepted. In that case the file is no longer needed and is deleted
        // before returning.
        if (response.GetStatus() == KaNuvHttp::HttpStatus::OK) {
            KaNuvHttp::LocateReply::EndUnwanted(response);
            NUV_TRACE(GetCbTracer, 17, "Register: Registering successful");
            DeleteIfRegularFile(path);
            return true;
        }
        NUV_TRACE(GetCbTracer, 9, "Register: CB returned status: " << response.GetStatus().GetMsg());
    } catch (...) {
        // The retry thread takes over whatever went wrong.
    }
    // Reached on any status other than 200 or after any exception. The unread reply is ended
    // before the retry thread starts.
    KaNuvHttp::LocateReply::EndUnwanted(response);
    NUV_TRACE(GetCbTracer, 17, "Register: First try of registering failed, launching thread");
    // Stays null until the handler is constructed, so the delete in the catch does nothing if the
    // Thread_t constructor throws first.
    CBRegHandler* handler = nullptr;
    try {
        KaPaxThread::Thread_t thread("CB Client register thread");
        // The handler gets the path, the file, the checksum and the lock, so the registration file
        // stays on disk for its later tries.
        handler = new CBRegHandler(KaPaxArray::CharArray_t(basePath), KaPaxArray::CharArray_t(path),
                                   KaPaxArray::CharArray_t(checksum), std::move(fileLock));
        // Once Start returns, this function deletes neither the handler nor the file.
        thread.Start(handler);
    } catch (...) {
        NUV_TRACE(GetCbTracer, 1, "Register: launching thread failed");
        // The file is removed because no retry will use it.
        delete handler;
        DeleteIfRegularFile(path);
        return false;
    }
    NUV_TRACE(GetCbTracer, 17, "Register: thread for registering launched successfully");
    return true;
}

// Copies the handle so its getters can be called, then forwards the server's port, protocol and
// bind address.
bool Register(const KaPaxArray::CharArray_t& basePath, const KaNuvHttp::HttpServer& server, const CBOptions& options) {
    KaNuvHttp::HttpServer handle(server);
    return Register(basePath, handle.GetPort(), handle.GetProtocol(), handle.GetBindAddress(), options);
}

// Uses default CBOptions, so the authentication level is the default unless ENFORCE_SERVER_SSL
// names another.
bool Register(const KaPaxArray::CharArray_t& basePath, const KaNuvHttp::HttpServer& server) {
    return Register(basePath, server, CBOptions());
}

namespace {

// The dispatcher's way to the broker: it registers the paths it serves through Register above.
class DispatcherRegistration : public KaNuvHttp::BrokerRegistration {
public:
    // Casts the dispatcher's authenticate value straight to CBOptions's enum, so the two enums
    // must keep matching values. The boolean result of Register is discarded.
    void Register(const KaPaxArray::CharArray_t& path, const KaNuvHttp::HttpServer& server,
                  KaNuvHttp::Dispatcher::Options::Authenticate method) const override {
        KaNuvCb::Register(path, server,
                          CBOptions().SetAuthenticationMethod(static_cast<CBOptions::Authenticate>(method)));
    }
};

// Has static storage duration, so the pointer handed to Set below stays valid for the whole run.
const DispatcherRegistration dispatcherRegistration{};

// Hands the registration to the dispatcher when the library loads; this file is linked in with
// Register, which every registration needs.
[[maybe_unused]] const bool dispatcherRegistrationSet =
    (KaNuvHttp::BrokerRegistration::Set(&dispatcherRegistration), true);

}  // namespace

// Asks which server is registered for the path. If none is found, there is nothing to remove and
// true is returned. Otherwise it writes a three-key file, sends it once with its checksum, and
// returns whether the broker answered 200; there is no retry. Failing to locate the server or to
// write the file gives false, and exceptions while sending are rethrown after the file is deleted.
bool Deregister(const KaPaxArray::CharArray_t& basePathText) {
    NUV_TRACE(GetCbTracer, 17, "Deregister: Deregistering " << basePathText.c_str());
    const std::string basePath = NormalisePath(basePathText.View());
    // A retry of this process would register the path again after this.
    CBRegHandler::StopRetry(basePath);
    KaPaxArray::CharArray_t protocol, bindAddress;
    int port = -1;
    try {
        // Fills protocol, bindAddress and port for the path. Any throw here turns into false.
        LocateServer("localhost", KaPaxArray::CharArray_t(basePath), protocol, bindAddress, port);
    } catch (...) {
        return false;
    }
    // Port keeps its initial -1 when the lookup reports no registered server, and that case counts
    // as success.
    if (port == -1) return true;
    const std::string directory = RegistrationDirectory("DeRegister");
    std::string path;
    // Only three keys are sent: a deregistration carries no bind address and no authentication
    // level.
    const Lines lines = {{"BasePath", basePath}, {"Protocol", protocol.ToStdString()}, {"Port", std::to_string(port)}};
    KaPaxIo::FileDescriptor_t fileLock;
    try {
        path = NewRegistrationPath(directory);
        fileLock = WriteRegistrationFile(path, lines);
    } catch (...) {
        return false;
    }
    KaNuvHttp::HttpInputResponse response;
    try {
        const std::string checksum = RegistrationChecksum("DeRegister", path, lines);
        response = SendToBroker("DeRegister", LocalBrokerUrl(basePath), Body(path, checksum));
        // The status is read first, because the reply is ended and the file deleted on both
        // outcomes.
        const bool ok = response.GetStatus() == KaNuvHttp::HttpStatus::OK;
        KaNuvHttp::LocateReply::EndUnwanted(response);
        DeleteIfRegularFile(path);
        if (!ok) NUV_TRACE(GetCbTracer, 1, "DeRegister: Deregistering failed");
        return ok;
    } catch (const KaPaxMsg::RuntimeException_t& e) {
        NUV_TRACE(GetCbTracer, 1, "DeRegister: Deregistering failed with exception: " << e);
        KaNuvHttp::LocateReply::EndUnwanted(response);
        DeleteIfRegularFile(path);
        throw KaPaxMsg::RuntimeException_t(e.GetMessageList());
    } catch (...) {
        DeleteIfRegularFile(path);
        throw;
    }
}

}  // namespace KaNuvCb
