/*
 * Provides the shared pieces of the status report: the display texts for a server's namespace and
 * bind address, the four columns of the server table, and the page head. WriteHead builds the head
 * in one string and writes it to the stream.
 */
#include "KaNuvHttp/dispatcher/DisStatusReport.h"
#include "KaNuvHttp/HttpServerImpl.h"

namespace KaNuvHttp::DisStatusReport {

std::string NamespaceText(const HttpServer& server) {
    const std::string name = server->GetNamespace().ToStdString();
    // Only the exact lowercase "default" becomes "<default>"; any other spelling, such as
    // "Default", is shown as it is.
    return name == "default" ? std::string("<default>") : name;
}

std::string BindAddressText(const HttpServer& server) {
    const std::string address = server->GetBindAddress().ToStdString();
    return address.empty() ? std::string("ANY") : address;
}

std::vector<HtmlFrame::Column> ServerColumns() {
    return {{"Resource Group", ""}, {"Server Port", ""}, {"Bind Address", ""}, {"Open Connections", ""}};
}

void WriteHead(const KaPaxIo::OutputStream_t& out, const std::vector<HtmlFrame::InfoRow>& info) {
    std::string text = HtmlFrame::PageHead(PageName) + HtmlFrame::TitleTable(Title) + HtmlFrame::InfoTable(info);
    // The server table's header row goes last, after the information table, in the same string.
    text += HtmlFrame::ColumnTableHeader(ServerColumns(), true);
    // The whole head reaches the stream through a single WriteText call.
    HtmlFrame::WriteText(out, text);
}

}  // namespace KaNuvHttp::DisStatusReport
