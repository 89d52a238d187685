// Pieces shared by the status report's socket-set and pipelining forms: the heading of the HTML
// page and the values of a server row.
#pragma once
#include <string>
#include <vector>
#include "KaNuvHttp/common/DisHtmlFrame.h"
#include "KaNuvHttp/HttpServer.h"
#include "KaPaxIo/OutputStream_t.h"

namespace KaNuvHttp::DisStatusReport {

// Page name and title of the status report.
inline constexpr const char* PageName = "Status Report";
inline constexpr const char* Title = "QX Kavelin HTTP Communication Status Report";
inline constexpr const char* IncomingTitle = "QX Kavelin HTTP Communication Incoming Connections";

// The configuration namespace, "<default>" for the default one (escaped by the frame in HTML).
std::string NamespaceText(const HttpServer& server);
// The bind address, "ANY" when the server listens on every address.
std::string BindAddressText(const HttpServer& server);
// The server table's columns.
std::vector<HtmlFrame::Column> ServerColumns();
// Page head, title table, information table and the server table's header row.
void WriteHead(const KaPaxIo::OutputStream_t& out, const std::vector<HtmlFrame::InfoRow>& info);

}  // namespace KaNuvHttp::DisStatusReport
