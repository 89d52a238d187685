// The dispatcher's status reports: the status page in its three forms and the proxy connection
// report.
#include <string>
#include <string_view>
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/common/DisHtmlFrame.h"
#include "KaNuvHttp/DisServerPool.h"
#include "KaNuvHttp/dispatcher/DisStatusReport.h"
#include "KaNuvHttp/DispatcherImpl.h"
#include "KaNuvHttp/HttpServerImpl.h"
#include "KaNuvHttp/IPCache.h"
#include "KaNuvHttp/NUVReverseChannelHandler.h"
#include "KaPaxIo/CharArrayOutputStream_t.h"
#include "KaPaxRuntime/App_t.h"
#include "KaPaxThread/MutexLock_t.h"

namespace KaNuvHttp {

// Chooses the report by mode: with a server pool, the reverse-channel proxy report once that
// handler has been created, else the pool's own report; without a pool, the pipelining servers in
// serverMap_. The verbose flag reaches only the proxy report, and the result is true whenever a
// report is written.
bool DispatcherImpl::WriteServerInfo(const KaPaxIo::OutputStream_t& out, bool html, bool verbose) {
    NUV_METHOD_TRACE(GetHttpProcTracer, "DispatcherImpl::WriteServerInfo()");
    if (serverPool_) {
        // Set by CreateRcHandlerLocked and cleared by ReleaseRcHandlerLocked, so this follows
        // whether a reverse-channel handler currently exists.
        if (rcProxyCreated_.load())
            WriteRcProxyServerInfo(out, html, verbose);
        else
            serverPool_->WriteServerInfo(out, html);
        return true;
    }
    // Held while the list is built and written: PipeliningServersLocked reads serverMap_ and
    // expects this lock to be held by its caller.
    KaPaxThread::MutexLock_t lock(serverMutex_);
    WritePipeliningServerInfo(out, html, PipeliningServersLocked());
    return true;
}

void DispatcherImpl::WriteRcProxyServerInfo(const KaPaxIo::OutputStream_t& out, bool html, bool verbose) {
    NUV_METHOD_TRACE(GetHttpProcTracer, "DispatcherImpl::WriteRcProxyServerInfo()");
    if (!serverPool_) return;
    // The text form is three plain sections in a row: server configuration, outbound servers, then
    // the proxies' connection lists.
    if (!html) {
        WriteServerConfigInfo(out, false);
        serverPool_->WriteOutboundServerInfo(out, false);
        if (const auto rc = GetReverseChannelHandler()) rc->WriteServerInfo(out, false, verbose);
        return;
    }
    // A whole page: the server rows in their table, the connection lists (text) preformatted.
    HtmlFrame::WriteText(out, HtmlFrame::PageHead(DisStatusReport::PageName) +
                                  HtmlFrame::TitleTable(DisStatusReport::Title) +
                                  HtmlFrame::ColumnTableHeader(DisStatusReport::ServerColumns(), true));
    WriteServerConfigInfo(out, true);
    // The connection lists are gathered in a buffer first so they can be escaped as one block and
    // set inside a single pre element.
    KaPaxIo::CharArrayOutputStream_t lists;
    serverPool_->WriteOutboundServerInfo(lists, true);
    // The proxies' report is text: preformatted too, its names and reasons escaped.
    if (const auto rc = GetReverseChannelHandler()) rc->WriteServerInfo(lists, true, verbose);
    // The server table is closed first, so the preformatted lists follow it rather than falling
    // inside a table row.
    HtmlFrame::WriteText(
        out, HtmlFrame::TableEnd() + "<pre>" +
                 HtmlFrame::Escape(std::string_view(lists.GetData(), static_cast<size_t>(lists.GetLength()))) +
                 "</pre>\n");
    HtmlFrame::WriteText(out, HtmlFrame::Footer(true));
}

void DispatcherImpl::WritePipeliningServerInfo(const KaPaxIo::OutputStream_t& out, bool html,
                                               const std::vector<HttpServer>& servers) {
    if (html) {
        // The core ID shown in the head comes from the first server; with no servers it is an
        // empty text.
        const std::string senderId = servers.empty() ? std::string() : servers.front()->GetSenderID().ToStdString();
        DisStatusReport::WriteHead(out, {{"Node:", IPCache::GetHostName().ToStdString()},
                                         {"Application:", KaPaxRuntime::App_t::GetName().Std()},
                                         {"Component ID:", KaPaxRuntime::App_t::GetComponentId().Std()},
                                         {"KA Core ID:", senderId}});
    }
    // Only the HTML rows use this counter; it counts up from zero across the rows.
    int row = 0;
    for (HttpServer server : servers) {
        const std::string name = DisStatusReport::NamespaceText(server);
        const std::string port = std::to_string(server->GetPort());
        const std::string address = DisStatusReport::BindAddressText(server);
        const std::string count = std::to_string(server.GetOpenConnectionCount());
        if (html)
            HtmlFrame::WriteText(out, HtmlFrame::DataRow(row++, {name, port, address, count}));
        else
            HtmlFrame::WriteText(out, name + "\t" + port + "\t" + address + "\t" + count + "\n");
    }
    // HTML closes the table and the page. Text ends with one blank line, even when there are no
    // servers.
    HtmlFrame::WriteText(out, html ? HtmlFrame::TableEnd() + HtmlFrame::Footer(true) : std::string("\n"));
}

bool DispatcherImpl::WriteServerConfigInfo(const KaPaxIo::OutputStream_t& out, bool html) {
    NUV_METHOD_TRACE(GetHttpProcTracer, "DispatcherImpl::WriteServerConfigInfo()");
    if (!serverPool_) return false;
    return serverPool_->WriteServerConfigInfo(out, html);
}

bool DispatcherImpl::WriteProxyServerInfo(ConnectionTypeStreams& streams, bool html) const {
    NUV_METHOD_TRACE(GetHttpProcTracer, "DispatcherImpl::WriteProxyServerInfo()");
    if (!serverPool_) return false;
    return serverPool_->WriteProxyServerInfo(streams, html);
}

// The caller must hold serverMutex_. Only the map's keys are copied, so the result can be used
// after the map changes.
std::vector<HttpServer> DispatcherImpl::PipeliningServersLocked() const {
    std::vector<HttpServer> servers;
    servers.reserve(serverMap_.size());
    for (const auto& entry : serverMap_) servers.push_back(entry.first);
    return servers;
}

}  // namespace KaNuvHttp
