// The built-in information pages every dispatcher answers under its information prefix: ping, version,
// details, status, the client engine's connections and one page per registered information module.
#pragma once
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>
#include "KaNuvHttp/DisInfoModule.h"
#include "KaNuvHttp/URIHandler.h"
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxConfig/Configuration_t.h"
#include "KaPaxIo/InputStream_t.h"
#include "KaPaxIo/OutputStream_t.h"
#include "KaPaxNet/URI_t.h"
#include "KaPaxThread/Mutex_t.h"

namespace KaNuvHttp {

class DispatcherImpl;
class HttpOutputResponse;

class DisInfoHandler : public URIHandler {
public:
    // The ping echoes what it collected in reads of this size; once more than MaxPingEchoBytes are
    // collected it stops reading, so an echo holds at most MaxPingEchoBytes plus one read.
    static constexpr int PingReadBytes = 256;
    static constexpr int MaxPingEchoBytes = 512000;
    // Pages that ignore the request body read it away in pieces of this size.
    static constexpr int DiscardReadBytes = 128;
    // Content types: the HTML form; the text form and the ping's echo, both sent with
    // "X-Content-Type-Options: nosniff" so that no browser takes them for markup.
    static constexpr const char* HtmlPageType = "text/html";
    static constexpr const char* TextPageType = "text/plain; charset=utf-8";
    static constexpr const char* PingEchoType = "text/plain";

    // What a request path asks for.
    struct Page {
        bool redirect = false;
        std::string word;
    };

    // `dispatcher` owns the handler and is used for the status page only.
    DisInfoHandler(const KaPaxConfig::Configuration_t& config, DispatcherImpl* dispatcher, const char* prefix);
    // Same prefix, dispatcher and local-only flag; no modules.
    DisInfoHandler(const DisInfoHandler& other);
    DisInfoHandler& operator=(const DisInfoHandler&) = delete;
    ~DisInfoHandler() override;

    void Process(HttpInputRequest& request, const KaPaxNet::URI_t& uri) override;
    const char* GetURI() override { return prefix_.c_str(); }
    // Pages run concurrently and read the body themselves.
    bool GetThreadAwareFlag() const override { return true; }
    bool GetMemoryBasedFlag() const override { return false; }

    // Re-reads LOCAL_INFO_ONLY: the given configuration, then the "nuv.http" extension namespace, then
    // "nuv.http" of its resource group; the first non-empty value wins, none keeps the flag.
    bool ConfigUpdated(const KaPaxConfig::Configuration_t& config);
    bool IsLocalInfoOnly() const;

    // The module is not owned. Removing waits until no page that may still call the module is running
    // (a module that removes itself from its own WriteInfo is not waited for).
    void AddModule(DisInfoModule* module);
    void RemoveModule(DisInfoModule* module);

    // The page word of a request path (escaped, as in the URI): the redirect for the prefix without its
    // slash and for a path outside the prefix.
    static Page ParsePath(std::string_view path, std::string_view prefix);
    // HTML for a query "html" (any case) or a User-Agent containing "Mozilla" (any case).
    static bool WantsHtml(const KaPaxNet::URI_t& uri, const char* userAgent);

    // Reads the status page's body to its end: verbose when its last line is exactly "true".
    static bool IsVerbose(const KaPaxIo::InputStream_t& body);

    // The details report of the request's server (also the head of every module page).
    void WriteDetailsReport(HttpInputRequest& request, const KaPaxIo::OutputStream_t& out, bool html);

private:
    // The modules as they stood when a page began; held, it keeps removals waiting.
    class Walk;

    void ServePing(HttpInputRequest& request, bool html);
    void ServeModuleList(HttpInputRequest& request, bool html);
    void ServeVersion(HttpInputRequest& request, bool html);
    void ServeDetails(HttpInputRequest& request, bool html);
    void ServeStatus(HttpInputRequest& request, bool html);
    void ServeConnections(HttpInputRequest& request, bool html);
    // False when no module has the name: the caller redirects.
    bool ServeModules(HttpInputRequest& request, const std::string& word, bool html);
    void Redirect(HttpInputRequest& request);
    void Refuse(HttpInputRequest& request);

    const std::string prefix_;
    DispatcherImpl* const dispatcher_;
    // Guards modules_ and localInfoOnly_.
    mutable KaPaxThread::Mutex_t mutex_;
    // In registration order; an entry may be null (skipped by every page).
    std::vector<DisInfoModule*> modules_;
    bool localInfoOnly_ = false;
    // Shared by running pages, taken alone by a removal to wait for them.
    std::shared_mutex walks_;
};

}  // namespace KaNuvHttp
