/*
 * Serves the dispatcher's information pages under a prefix. Process turns the path into a page
 * word and chooses HTML or plain text from the query or the User-Agent. It answers ping to anyone
 * and refuses everything else to non-local callers when LOCAL_INFO_ONLY is set. Otherwise it
 * builds a built-in page or the sections of the modules with the matching name. Each page is
 * collected in a memory stream and sent by Send with its exact length. Pages read a copy of the
 * module list under a shared hold on walks_, which RemoveModule takes exclusively to wait for
 * pages that may still call a removed module.
 */
#include "KaNuvHttp/dispatcher/DisInfoHandler.h"
#include <algorithm>
#include <cctype>
#include <mutex>
#include <new>
#include <string>
#include "KaNuvCore/Messages.h"
#include "KaNuvCore/NuvVersion.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvCore/WhatString.h"
#include "KaNuvHttp/common/DisHtmlFrame.h"
#include "KaNuvHttp/DispatcherImpl.h"
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvHttp/client/HttpClientImpl.h"
#include "KaNuvHttp/common/HttpExtensionConfig.h"
#include "KaNuvHttp/HttpInputRequest.h"
#include "KaNuvHttp/HttpInputRequestImpl.h"
#include "KaNuvHttp/HttpOutputResponse.h"
#include "KaNuvHttp/HttpServer.h"
#include "KaNuvHttp/HttpServerConnection.h"
#include "KaNuvHttp/IPCache.h"
#include "KaNuvHttp/RequestPath.h"
#include "KaNuvHttp/ServerConfig.h"
#include "KaPaxConfig/ConfigNamespace_t.h"
#include "KaPaxIo/CharArrayOutputStream_t.h"
#include "KaPaxIo/DataInputStream_t.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxNet/MalformedURIException_t.h"
#include "KaPaxRuntime/App_t.h"
#include "KaPaxThread/MutexLock_t.h"

namespace KaNuvHttp {

using KaNuvCore::Messages;
using KaPaxArray::CharArray_t;
using KaPaxIo::CharArrayOutputStream_t;
using KaPaxIo::OutputStream_t;
using KaPaxStr::String_t;

namespace {

// The modules of a page run on the thread that serves it; a module that deregisters itself from its
// own WriteInfo must not wait for the page it is part of.
thread_local int walksOnThisThread = 0;

bool ContainsIgnoreCase(std::string_view text, std::string_view part) {
    // The cast to unsigned char keeps tolower defined for bytes above 127.
    auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
    return std::search(text.begin(), text.end(), part.begin(), part.end(),
                       [&](char a, char b) { return lower(a) == lower(b); }) != text.end();
}

void Write(const OutputStream_t& out, std::string_view text) {
    // The size is narrowed to int for the stream; empty text writes nothing.
    if (!text.empty()) out.Write(text.data(), static_cast<int>(text.size()));
}

std::string Text(const CharArray_t& value) { return std::string(value.View()); }
// A null string gives empty text.
std::string Text(const String_t& value) { return value.IsNull() ? std::string() : value.Std(); }

// The values the pages show about the request's server; empty without a server.
struct ServerValues {
    explicit ServerValues(HttpInputRequest& request) {
        // A null request, or a request without a server configuration, leaves all three values
        // empty.
        const ServerConfig* config = request.IsNull() ? nullptr : request->GetConfigObject();
        if (!config) return;
        CharArray_t id, name, version;
        config->GetApplicationInfo(id, name, version);
        senderId = Text(id);
        appName = Text(name);
        appVersion = Text(version);
    }
    std::string senderId, appName, appVersion;
};

// Reads the rest of the body in small pieces and drops it.
void Discard(HttpInputRequest& request) {
    char buffer[DisInfoHandler::DiscardReadBytes];
    // Read returns a negative count at the end of the body; every piece read before that is
    // dropped.
    while (request.Read(buffer, sizeof buffer) >= 0) {
    }
}

// The open connections of the server the request arrived at, in decimal.
std::string OpenConnections(HttpInputRequest& request) {
    // Gives "0" when there is no request, connection or server.
    if (request.IsNull() || request->GetConnection().IsNull()) return "0";
    HttpServer server = request.GetConnection().GetServer();
    return server.IsNull() ? "0" : std::to_string(server.GetOpenConnectionCount());
}

// A page whose type the browser must take as given: never sniffed into markup.
HttpOutputResponse CreateTypedPage(HttpInputRequest& request, const char* contentType) {
    // Every page is a 200; only the content type differs.
    HttpOutputResponse response = request.CreateResponse(HttpStatus(HttpStatusTable::OK));
    response.SetHeader(HttpHeaderKey(HttpHeaderKeyTable::ContentType), contentType);
    response.SetHeader(HttpHeaderKey("X-Content-Type-Options"), "nosniff");
    return response;
}

// The text form carries values from peers and modules (a User-Agent, a module's name) unescaped:
// as plain text, so that a browser shows them instead of running them. The HTML form escapes them.
// Neither may be sniffed into another type.
HttpOutputResponse CreatePage(HttpInputRequest& request, bool html) {
    return CreateTypedPage(request, html ? DisInfoHandler::HtmlPageType : DisInfoHandler::TextPageType);
}

// Sends the collected body with its exact length; the request stream is closed before the response.
// A HEAD request gets the head alone, with the length a GET would get.
void Send(HttpInputRequest& request, HttpOutputResponse& response, const CharArrayOutputStream_t& body, bool close) {
    response.SetBodyLength(body.GetLength());
    if (close) response.SetConnectionClose();
    if (body.GetLength() > 0 && request.GetMethod() != HttpMethodTable::HEAD)
        response.Write(body.GetData(), body.GetLength());
    request.Close();
    response.Close();
}

// A module's section; a failing module leaves what it wrote and the page goes on.
void WriteModule(DisInfoModule& module, const OutputStream_t& out, bool html) {
    try {
        module.WriteInfo(out, html);
    } catch (...) {
        NUV_TRACE(GetHttpDispTracer, 1, "DisInfoHandler: an information module failed to write its section.");
    }
}

// The navigation row of the module list: each cell a link, its text and target escaped.
void WriteNavigation(const OutputStream_t& out, const std::vector<std::pair<std::string, std::string>>& links) {
    std::string text =
        "<table width=700 border=1 rules=none cellspacing=0 cellpadding=0>\n"
        "  <tr height=30 bgcolor=\"#DBDBDB\" align=\"center\">\n";
    for (const auto& [target, name] : links) {
        text += "    <td><font size=\"-1\" face=\"Tahoma,Verdana,Arial,Helvetica\">&raquo;&nbsp;<a href=\"";
        // Both the target and the text are escaped, because module names come from the modules.
        text += HtmlFrame::Escape(target) + "\">" + HtmlFrame::Escape(name) + "</a></font></td>\n";
    }
    text += "  </tr>\n</table>\n<br>\n\n";
    Write(out, text);
}

// A module's page, relative to the page list: its name as a path segment ("./" first, so that a name
// beginning with "//" never leaves this server), then the HTML query.
std::string ModuleLink(const std::string& name) { return "./" + RequestPath::Encode(name) + "?html"; }

}  // namespace

// The module list as a page began: a copy, so that the list may change meanwhile, and a shared hold
// on the walks, so that a removal waits until no page can still call a module it copied.
class DisInfoHandler::Walk {
public:
    // hold_ is declared first, so the shared hold exists before the copy is made. A RemoveModule
    // that erases after the copy therefore waits for this walk; one that erased before it leaves
    // the module out of the copy.
    explicit Walk(DisInfoHandler& handler) : hold_(handler.walks_) {
        {
            KaPaxThread::MutexLock_t lock(handler.mutex_);
            modules_ = handler.modules_;
        }
        // Counted per thread, so a module that deregisters from its own WriteInfo skips the wait
        // in RemoveModule.
        ++walksOnThisThread;
    }
    ~Walk() { --walksOnThisThread; }
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;

    const std::vector<DisInfoModule*>& Modules() const noexcept { return modules_; }

private:
    std::shared_lock<std::shared_mutex> hold_;
    std::vector<DisInfoModule*> modules_;
};

DisInfoHandler::DisInfoHandler(const KaPaxConfig::Configuration_t& config, DispatcherImpl* dispatcher,
                               const char* prefix)
    : prefix_(prefix ? prefix : ""), dispatcher_(dispatcher) {
    ConfigUpdated(config);
}

// Copies the prefix, the dispatcher and the LOCAL_INFO_ONLY value, read under the other's mutex;
// the copy starts with no modules.
DisInfoHandler::DisInfoHandler(const DisInfoHandler& other)
    : URIHandler(other),
      prefix_(other.prefix_),
      dispatcher_(other.dispatcher_),
      localInfoOnly_(other.IsLocalInfoOnly()) {}

DisInfoHandler::~DisInfoHandler() = default;

bool DisInfoHandler::ConfigUpdated(const KaPaxConfig::Configuration_t& config) {
    KaPaxThread::MutexLock_t lock(mutex_);
    // The resource group is the process's own, unless HARG_ID gives a non-empty one.
    String_t group = KaPaxRuntime::App_t::GetKAResourceGroup();
    const String_t harg = config.GetValue("HARG_ID");
    if (!harg.IsNull() && !harg.IsEmpty()) group = harg;
    const KaPaxConfig::Configuration_t base = KaPaxConfig::ConfigNamespace_t(String_t("nuv.http"), group).Open();
    const KaPaxConfig::Configuration_t extension = HttpExtensionConfig::Open(group);
    // The first source with a non-empty LOCAL_INFO_ONLY decides, in this order: the given
    // configuration, the extension configuration, then the nuv.http namespace. When none sets it,
    // the value kept so far stays.
    for (const KaPaxConfig::Configuration_t* c : {&config, &extension, &base}) {
        const String_t value = c->GetValue("LOCAL_INFO_ONLY");
        if (value.IsNull() || value.IsEmpty()) continue;
        localInfoOnly_ = c->GetBool("LOCAL_INFO_ONLY");
        break;
    }
    NUV_TRACE(GetHttpServerTracer, 17,
              "DisInfoHandler::ConfigUpdated(): LOCAL_INFO_ONLY: '" << (localInfoOnly_ ? "true" : "false") << "'");
    return true;
}

bool DisInfoHandler::IsLocalInfoOnly() const {
    KaPaxThread::MutexLock_t lock(mutex_);
    return localInfoOnly_;
}

void DisInfoHandler::AddModule(DisInfoModule* module) {
    KaPaxThread::MutexLock_t lock(mutex_);
    try {
        // Duplicates are not checked: a module added twice is shown twice, and RemoveModule
        // removes one entry per call.
        modules_.push_back(module);
    } catch (const std::bad_alloc&) {
        NUV_THROW(KaPaxMsg::RuntimeException_t, HttpDisp,
                  Messages::Error(Messages::MemoryAllocation) << "DispatcherImpl::DispatcherImpl");
    }
}

void DisInfoHandler::RemoveModule(DisInfoModule* module) {
    {
        KaPaxThread::MutexLock_t lock(mutex_);
        // Only the first matching entry goes; a module that is not listed returns at once, without
        // waiting for any page.
        auto it = std::find(modules_.begin(), modules_.end(), module);
        if (it == modules_.end()) return;
        modules_.erase(it);
    }
    // A page on this thread holds the walks itself: waiting here would never end.
    if (walksOnThisThread == 0) std::unique_lock<std::shared_mutex> wait(walks_);
}

// Example with prefix "/info/": "/info" (the bare prefix) and "/other" both redirect.
// "/info/status//" drops trailing slashes down to "status", and "/info/" leaves an empty word,
// which is the module list. A lone "/" left after the prefix is kept, because stripping stops at
// one character.
DisInfoHandler::Page DisInfoHandler::ParsePath(std::string_view path, std::string_view prefix) {
    Page page;
    const std::string_view bare = prefix.ends_with('/') ? prefix.substr(0, prefix.size() - 1) : prefix;
    if (path == bare || !path.starts_with(prefix)) {
        page.redirect = true;
        return page;
    }
    std::string_view rest = path.substr(prefix.size());
    while (rest.size() >= 2 && rest.back() == '/') rest.remove_suffix(1);
    // Page words and module names are compared decoded; a broken escape names nothing.
    try {
        // The decoded word is compared with module names; a malformed escape keeps the raw text,
        // which then matches only a name spelled exactly so.
        page.word = KaPaxNet::URI_t::Decode(rest).Std();
    } catch (const KaPaxNet::MalformedURIException_t&) {
        page.word = std::string(rest);
    }
    return page;
}

// HTML is chosen when the query is exactly "html" in any case, or the User-Agent contains
// "mozilla" in any case; "?html=1" alone gives text.
bool DisInfoHandler::WantsHtml(const KaPaxNet::URI_t& uri, const char* userAgent) {
    std::string query = uri.GetQuery().Std();
    std::transform(query.begin(), query.end(), query.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    if (query == "html") return true;
    return userAgent && ContainsIgnoreCase(userAgent, "mozilla");
}

// Reads the body line by line to its end. Only the last line decides, and verbose means it is
// exactly "true". Exceptions other than end of stream pass to the caller.
bool DisInfoHandler::IsVerbose(const KaPaxIo::InputStream_t& body) {
    bool verbose = false;
    KaPaxIo::DataInputStream_t lines(body);
    try {
        for (;;) verbose = lines.ReadLine().View() == "true";
    } catch (const KaPaxIo::EOFException_t&) {
    }
    return verbose;
}

void DisInfoHandler::Process(HttpInputRequest& request, const KaPaxNet::URI_t& uri) {
    const Page page = ParsePath(uri.GetPath().View(), prefix_);
    // A path outside the prefix, or the bare prefix without its slash, gets a 307 to the prefix.
    if (page.redirect) return Redirect(request);
    NUV_TRACE(GetHttpDispTracer, 1, "DisInfoHandler:: Processing " << page.word.c_str());
    const bool html = WantsHtml(uri, request.GetHeader(HttpHeaderKey(HttpHeaderKeyTable::UserAgent)));
    // ping is answered before the local-only check, so a remote caller can ping even when
    // everything else is refused.
    if (page.word == "ping") return ServePing(request, html);
    if (IsLocalInfoOnly() && !request->IsLocalRequest()) return Refuse(request);
    const std::string& w = page.word;
    if (w.empty() || w == "info") return ServeModuleList(request, html);
    if (w == "version") return ServeVersion(request, html);
    if (w == "status") return ServeStatus(request, html);
    if (w == "details") return ServeDetails(request, html);
    if (w == "connections") return ServeConnections(request, html);
    // A word that names neither a built-in page nor a module redirects to the list.
    if (!ServeModules(request, w, html)) Redirect(request);
}

void DisInfoHandler::Redirect(HttpInputRequest& request) {
    HttpOutputResponse response = request.CreateResponse(HttpStatus(HttpStatusTable::TemporaryRedirect));
    // Location is the prefix as configured; the response carries no body.
    response.SetHeader(HttpHeaderKey(HttpHeaderKeyTable::Location), prefix_.c_str());
    response.SetBodyLength(0);
    request.Close();
    response.Close();
}

void DisInfoHandler::Refuse(HttpInputRequest& request) {
    HttpOutputResponse response = request.CreateResponse(HttpStatus(HttpStatusTable::Forbidden));
    response.SetBodyLength(0);
    response.SetConnectionClose();
    // The response first: closing it ends the connection, so the body is never read.
    response.Close();
    request.Close();
}

void DisInfoHandler::ServePing(HttpInputRequest& request, bool html) {
    CharArrayOutputStream_t body;
    char buffer[PingReadBytes];
    try {
        // The length is checked before each write, so the echo holds at most MaxPingEchoBytes +
        // PingReadBytes bytes.
        for (;;) {
            const int n = request.Read(buffer, sizeof buffer);
            // Once past the limit, the read that finds it is dropped and the rest is left unread.
            if (n < 0 || body.GetLength() > MaxPingEchoBytes) break;
            if (n > 0) body.Write(buffer, n);
        }
    } catch (const KaPaxIo::IOException_t& e) {
        NUV_TRACE(GetHttpDispTracer, 1, "DisInfoHandler: ping body ends early: " << e.what());
    }
    const std::string count = OpenConnections(request);
    // Any body gets its echo and keeps the connection open. An empty body gets the ping page
    // instead, and Send closes the connection only for the HTML form.
    if (body.GetLength() > 0) {
        // An echo is data, never markup: a caller must not be able to plant a page on this origin.
        HttpOutputResponse response = CreateTypedPage(request, DisInfoHandler::PingEchoType);
        response.SetHeader(HttpHeaderKey("NUVConnCount"), count.c_str());
        return Send(request, response, body, false);
    }
    HttpOutputResponse response = CreatePage(request, html);
    response.SetHeader(HttpHeaderKey("NUVConnCount"), count.c_str());
    if (html) {
        const ServerValues server(request);
        HtmlFrame::WritePageHead(body, "Ping");
        HtmlFrame::WriteTitleTable(body, std::string(HtmlFrame::ProductTitle) + " Ping");
        HtmlFrame::WriteInfoTable(body, {{"Application:", std::string("NUV ") + KaNuvCore::NuvVersion::Version() +
                                                              "; " + server.appName + " " + server.appVersion},
                                         {"KA Core ID:", server.senderId},
                                         {"Open Connections:", count}});
        HtmlFrame::WriteFooter(body, true);
    }
    Send(request, response, body, html);
}

void DisInfoHandler::ServeModuleList(HttpInputRequest& request, bool html) {
    // The body is drained before the page is built; a list request carries nothing the page uses.
    Discard(request);
    const std::string host = Text(IPCache::GetHostName());
    const std::string application = Text(KaPaxRuntime::App_t::GetName());
    const ServerConfig* config = request->GetConfigObject();
    const std::string version = config ? Text(config->GetAppVersion()) : std::string();
    // The walk is taken only after the values that need no module list.
    Walk walk(*this);
    CharArrayOutputStream_t body;
    if (html) {
        HtmlFrame::WritePageHead(body, "Information Modules");
        HtmlFrame::WriteTitleTable(body, std::string(HtmlFrame::ProductTitle) + " Information Modules");
        HtmlFrame::WriteInfoTable(body, {{"Node:", host}, {"Application:", application}, {"Version:", version}});
        // The built-in pages come first as fixed relative links, and the modules follow in the
        // order they were added.
        std::vector<std::pair<std::string, std::string>> links = {{"ping?html", "ping"},
                                                                  {"version?html", "version"},
                                                                  {"status?html", "status"},
                                                                  {"connections?html", "global client"}};
        for (DisInfoModule* module : walk.Modules()) {
            // Null entries in the list are skipped here and in every other walk.
            if (!module) continue;
            const std::string name = Text(module->GetName());
            links.emplace_back(ModuleLink(name), name);
        }
        WriteNavigation(body, links);
        HtmlFrame::WriteFooter(body, true);
    } else {
        std::string text = std::string(HtmlFrame::ProductTitle) + " Information Modules:\n\n";
        text += "\tNode:         " + host;
        text += "\n\tApplication:  " + application;
        text += "\n\tVersion:      " + version;
        text += "\n\tModules:      ping";
        text += "\n\t              version";
        text += "\n\t              status";
        text += "\n\t              outgoing connections";
        for (DisInfoModule* module : walk.Modules())
            if (module) text += "\n\t              " + Text(module->GetName());
        text += "\n\n";
        Write(body, text);
    }
    HttpOutputResponse response = CreatePage(request, html);
    Send(request, response, body, true);
}

void DisInfoHandler::ServeVersion(HttpInputRequest& request, bool html) {
    using W = KaNuvCore::WhatString;
    // A field whose getter returns null is shown with an empty value.
    const std::pair<const char*, const char*> fields[] = {
        {"CR", W::GetCR()},       {"Name", W::GetName()},       {"Ver", W::GetVer()},          {"FileN", W::GetFileN()},
        {"FileV", W::GetFileV()}, {"Rtype", W::GetRtype()},     {"CBID", W::GetCBID()},        {"OS", W::GetOS()},
        {"OSV", W::GetOSV()},     {"Arch", W::GetArch()},       {"Bits", W::GetBits()},        {"Desc", W::GetDesc()},
        {"Build", W::GetBuild()}, {"BuildOS", W::GetBuildOS()}, {"Compiler", W::GetCompiler()}};
    CharArrayOutputStream_t body;
    if (html) {
        HtmlFrame::WritePageHead(body, "Version Report");
        HtmlFrame::WriteTitleTable(body, std::string(HtmlFrame::ProductTitle) + " Version Report");
        std::vector<HtmlFrame::InfoRow> rows = {{"BegWS:", "1.0"}};
        for (const auto& [name, value] : fields) rows.push_back({std::string(name) + ":", value ? value : ""});
        rows.push_back({"EndWS:", ""});
        HtmlFrame::WriteInfoTable(body, rows);
        HtmlFrame::WriteFooter(body, true);
    } else {
        std::string text = std::string("\n") + HtmlFrame::ProductTitle + " Version Report\n\nBegWS    :1.0";
        for (const auto& [name, value] : fields) {
            std::string label(name);
            // Labels shorter than 9 characters are padded to 9, so every colon lines up under
            // "BegWS    :"; for example, "Ver" becomes "Ver      :".
            label.resize(std::max<size_t>(label.size(), 9), ' ');
            text += "\n" + label + ":" + (value ? value : "");
        }
        text += "\nEndWS    :";
        Write(body, text);
        HtmlFrame::WriteFooter(body, false);
    }
    HttpOutputResponse response = CreatePage(request, html);
    Send(request, response, body, true);
}

// The HTML form returns without a footer: the callers add their module sections and then the
// footer.
void DisInfoHandler::WriteDetailsReport(HttpInputRequest& request, const OutputStream_t& out, bool html) {
    const ServerValues server(request);
    const std::string host = Text(IPCache::GetHostName());
    const std::string application = Text(KaPaxRuntime::App_t::GetName());
    const std::string component = Text(KaPaxRuntime::App_t::GetComponentId());
    if (html) {
        HtmlFrame::WritePageHead(out, "Details Report");
        HtmlFrame::WriteTitleTable(out, std::string(HtmlFrame::ProductTitle) + " Details Report");
        HtmlFrame::WriteInfoTable(out, {{"Node:", host},
                                        {"Application:", application},
                                        {"Version:", server.appVersion},
                                        {"Component ID:", component},
                                        {"KA Core ID:", server.senderId}});
        return;
    }
    std::string text = std::string("\n") + HtmlFrame::ProductTitle + " Details Report\n\n";
    text += "\tNode:         " + host;
    text += "\n\tApplication:  " + application;
    text += "\n\tVersion:      " + server.appVersion;
    text += "\n\tComponent ID: " + component;
    text += "\n\tKA Core ID:    " + server.senderId;
    text += "\n\n";
    Write(out, text);
}

void DisInfoHandler::ServeDetails(HttpInputRequest& request, bool html) {
    CharArrayOutputStream_t body;
    WriteDetailsReport(request, body, html);
    {
        // The walk ends before the page is sent, so a removal waits only for the modules' writing,
        // never for the client.
        Walk walk(*this);
        for (DisInfoModule* module : walk.Modules()) {
            if (!module) continue;
            const std::string name = Text(module->GetName());
            if (html)
                Write(body, "\n<br>\n<b>" + HtmlFrame::Escape(name) + "</b>\n<br>\n");
            else
                Write(body, "\n\n" + name + "\n");
            WriteModule(*module, body, html);
        }
    }
    HtmlFrame::WriteFooter(body, html);
    HttpOutputResponse response = CreatePage(request, html);
    Send(request, response, body, true);
}

void DisInfoHandler::ServeStatus(HttpInputRequest& request, bool html) {
    // Reading the verbose flag consumes the whole request body.
    const bool verbose = IsVerbose(request);
    CharArrayOutputStream_t body;
    // Without a dispatcher the page is sent with an empty body.
    if (dispatcher_) dispatcher_->WriteServerInfo(body, html, verbose);
    HttpOutputResponse response = CreatePage(request, html);
    Send(request, response, body, true);
}

void DisInfoHandler::ServeConnections(HttpInputRequest& request, bool html) {
    CharArrayOutputStream_t body;
    if (html) HtmlFrame::WritePageHead(body, "Outgoing Connections");
    HttpClient client = HttpClient::GetGlobalClient();
    // With no global client the page carries only its HTML frame, or nothing in text form.
    if (!client.IsNull()) client->DumpConnections(body, html);
    if (html) HtmlFrame::WriteFooter(body, true);
    HttpOutputResponse response = CreatePage(request, html);
    Send(request, response, body, true);
}

// Every module with exactly this name writes its section after a single details report, and the
// body is drained once, at the first match. When nothing matches, the result is false, with
// nothing read and nothing sent.
bool DisInfoHandler::ServeModules(HttpInputRequest& request, const std::string& word, bool html) {
    CharArrayOutputStream_t body;
    bool found = false;
    {
        Walk walk(*this);
        for (DisInfoModule* module : walk.Modules()) {
            if (!module) continue;
            const std::string name = Text(module->GetName());
            NUV_TRACE(GetHttpDispTracer, 1, "Module: " << word.c_str() << " - " << name.c_str());
            if (name != word) continue;
            if (!found) {
                Discard(request);
                WriteDetailsReport(request, body, html);
                found = true;
            }
            WriteModule(*module, body, html);
        }
    }
    if (!found) return false;
    HtmlFrame::WriteFooter(body, html);
    HttpOutputResponse response = CreatePage(request, html);
    Send(request, response, body, true);
    return true;
}

// Register and Deregister forward to the info pages' module list; Deregister may wait for pages
// still being built on other threads.
void DispatcherImpl::Register(DisInfoModule* module) { infoPages_->AddModule(module); }

void DispatcherImpl::Deregister(DisInfoModule* module) { infoPages_->RemoveModule(module); }

}  // namespace KaNuvHttp
