// The server pool's part of the status reports: the status page of socket-set mode and the
// connection reports of the reverse-channel proxy.
#include <string>
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/common/DisHtmlFrame.h"
#include "KaNuvHttp/DisServerPool.h"
#include "KaNuvHttp/DisSocketSetPool.h"
#include "KaNuvHttp/dispatcher/DisSrvSocketHandler.h"
#include "KaNuvHttp/dispatcher/DisStatusReport.h"
#include "KaNuvHttp/HttpServerImpl.h"
#include "KaNuvHttp/IPCache.h"
#include "KaNuvHttp/ServerConfig.h"
#include "KaPaxNet/InetAddress_t.h"
#include "KaPaxRuntime/App_t.h"
#include "KaPaxThread/MutexLock_t.h"

namespace KaNuvHttp {

// Always returns true. Everything is written under the pool's lock. In HTML mode a head comes
// first, then one row per server. Next comes the incoming-connections table, with column headers
// in HTML or a plain title otherwise. Last come the client rows of every server's pool.
bool DisServerPool::WriteServerInfo(const KaPaxIo::OutputStream_t& out, bool html) {
    NUV_METHOD_TRACE(GetHttpProcTracer, "DisServerPool::WriteServerInfo()");
    KaPaxThread::MutexLock_t lock(mutex_);
    if (html) {
        KaPaxArray::CharArray_t senderId, appName, appVersion;
        // Servers are kept sorted by port, then bind address, so the application info comes from
        // the lowest-port server. With no servers, the three fields stay empty in the head.
        if (!servers_.empty())
            servers_.front().server->GetConfigObject()->GetApplicationInfo(senderId, appName, appVersion);
        DisStatusReport::WriteHead(out, {{"Node:", IPCache::GetHostName().ToStdString()},
                                         {"Application:", KaPaxRuntime::App_t::GetName().Std()},
                                         {"Version:", appVersion.ToStdString()},
                                         {"Component ID:", KaPaxRuntime::App_t::GetComponentId().Std()},
                                         {"KA Core ID:", senderId.ToStdString()}});
    }
    // Runs under the lock taken above, which WriteServerRows needs and does not take itself.
    WriteServerRows(out, html);
    if (html) {
        HtmlFrame::WriteText(out, HtmlFrame::TableEnd() + HtmlFrame::TitleTable(DisStatusReport::IncomingTitle) +
                                      HtmlFrame::ColumnTableHeader(
                                          {{"Source Application", "50%"}, {"Source IP", "25%"}, {"Target IP", "25%"}}));
    } else {
        HtmlFrame::WriteText(out, std::string("\n\n") + DisStatusReport::IncomingTitle + "\n\n");
    }
    // One counter for the whole table: the colours alternate across servers and buckets.
    int row = 0;
    // Entries without a listening handler have no pool to ask and are skipped.
    for (const Entry& e : servers_)
        if (e.handler) e.handler->GetPool()->WriteAllClientInfo(out, html, row);
    HtmlFrame::WriteText(out, html ? HtmlFrame::TableEnd() + HtmlFrame::Footer(true) : std::string("\n"));
    return true;
}

// Writes the same server rows as WriteServerInfo, without the head or the incoming-connections
// table. Always returns true.
bool DisServerPool::WriteServerConfigInfo(const KaPaxIo::OutputStream_t& out, bool html) {
    NUV_METHOD_TRACE(GetHttpProcTracer, "DisServerPool::WriteServerConfigInfo()");
    KaPaxThread::MutexLock_t lock(mutex_);
    WriteServerRows(out, html);
    return true;
}

// The caller must hold mutex_. Each row gives namespace, port, bind address and open-connection
// count. The HTML row index starts at 0 on every call. In plain text the fields are separated by
// four spaces and each row ends with a blank line.
void DisServerPool::WriteServerRows(const KaPaxIo::OutputStream_t& out, bool html) {
    int row = 0;
    for (const Entry& e : servers_) {
        if (!e.handler) continue;
        const std::string name = DisStatusReport::NamespaceText(e.server);
        const std::string port = std::to_string(e.server->GetPort());
        const std::string address = DisStatusReport::BindAddressText(e.server);
        const std::string count = std::to_string(e.handler->GetPool()->GetNumberOfOpenConnections());
        if (html)
            HtmlFrame::WriteText(out, HtmlFrame::DataRow(row++, {name, port, address, count}));
        else
            HtmlFrame::WriteText(out, "  " + name + "    " + port + "    " + address + "    " + count + "\n\n");
    }
}

// For each server, the pool's proxy info is gathered into fresh streams. Only the section of
// ordinary accepted connections is written, headed by the server's address. Servers whose section
// is empty write nothing.
bool DisServerPool::WriteOutboundServerInfo(const KaPaxIo::OutputStream_t& out, bool html) {
    NUV_METHOD_TRACE(GetHttpProcTracer, "DisServerPool::WriteOutboundServerInfo()");
    KaPaxThread::MutexLock_t lock(mutex_);
    HtmlFrame::WriteText(out, "\nQX Kavelin HTTP Communication Incoming Connections \n");
    for (const Entry& e : servers_) {
        if (!e.handler) continue;
        ConnectionTypeStreams streams;
        e.handler->GetPool()->WriteProxyInfo(streams, html);
        const std::string accepted =
            streams.SectionText(ConnectionTypeStreams::SectionOf(DisSocketHandler::Options::Ordinary));
        if (accepted.empty()) continue;
        std::string address = e.server->GetBindAddress().ToStdString();
        // An empty bind address stands for the local host, which is named by its host name
        // instead.
        if (address.empty()) address = KaPaxNet::InetAddress_t::GetLocalHost().GetHostName().Std();
        HtmlFrame::WriteText(out, " To " + address + ":\n" + accepted + "\n");
    }
    HtmlFrame::WriteText(out, "\nQX Kavelin HTTP Communication Reverse Channel Connections \n");
    return true;
}

// Fills the caller's streams rather than writing output. For each server, queued connect
// connections are dumped even when the entry has no handler. The pool's proxy info is added only
// when a handler exists.
bool DisServerPool::WriteProxyServerInfo(ConnectionTypeStreams& streams, bool html) {
    NUV_METHOD_TRACE(GetHttpProcTracer, "DisServerPool::WriteProxyServerInfo()");
    KaPaxThread::MutexLock_t lock(mutex_);
    for (const Entry& e : servers_) {
        e.server->DumpQueuedConnectConnections(streams, html);
        if (e.handler) e.handler->GetPool()->WriteProxyInfo(streams, html);
    }
    return true;
}

}  // namespace KaNuvHttp
