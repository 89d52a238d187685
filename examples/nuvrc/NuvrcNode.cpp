// nuvrc node: a dispatcher with one server whose reverse administration channels go to the proxies
// named on the command line. It prints each change of a proxy's state as the dispatcher's
// reverse-channel report shows it, and the whole status report on SIGUSR1.
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>
#include "ExampleEcho.h"
#include "ExampleOptions.h"
#include "KaNuvHttp/Dispatcher.h"
#include "KaNuvHttp/DispatcherImpl.h"
#include "KaNuvHttp/HttpServer.h"
#include "KaNuvHttp/HttpServerImpl.h"
#include "KaNuvHttp/NUVReverseChannelHandler.h"
#include "KaNuvRc/RCPort.h"
#include "KaPaxConfig/ConfigNamespace_t.h"
#include "KaPaxConfig/ConfigUpdate_t.h"
#include "KaPaxConfig/Configuration_t.h"
#include "KaPaxIo/CharArrayOutputStream_t.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxNet/InetAddress_t.h"
#include "KaPaxRuntime/App_t.h"
#include "NuvrcRoles.h"

namespace Nuvrc {

namespace {

// How often the proxies' states are looked at for changes.
constexpr int StatePollMs = 100;
// Whether a proxy whose attempt failed for good (a connect time-out, no route, a TLS failure) is
// tried again on the retry interval like one that refused.
constexpr const char* RetryFailedKey = "RETRY_RC_FAILED_CONNECTION";

struct NodeSettings {
    std::string bind;
    // Each "HOST[:PORT][,COREID]" as given.
    std::vector<std::string> proxies;
    bool http = false;
};

bool ParseNode(int argc, char** argv, CommonSettings& common, NodeSettings& s, KaPaxConfig::ConfigUpdate_t& sets,
               std::string& error) {
    const OwnOption own = [&](const std::string& a, const std::function<bool(std::string&)>& value, std::string&) {
        std::string v;
        if (a == "--bind") return value(s.bind) ? 1 : -1;
        if (a == "--http") {
            s.http = true;
            return 1;
        }
        if (a != "--proxy") return 0;
        if (!value(v)) return -1;
        s.proxies.push_back(v);
        return 1;
    };
    if (!ParseOptions(argc, argv, common, sets, own, error) || common.help) return error.empty();
    if (common.port < 0) error = "node needs --port";
    if (s.proxies.empty()) error = "node needs at least one --proxy";
    return error.empty();
}

// "HOST[:PORT][,COREID]" as an entry of RC_CHANNELS; a proxy without a port gets the port the
// reverse-channel port table gives its host. False with `error` set for an entry that would break
// the list.
bool ChannelEntry(const std::string& proxy, std::string& entry, std::string& error) {
    const size_t comma = proxy.find(',');
    const std::string address = proxy.substr(0, comma);
    const std::string coreId = comma == std::string::npos ? std::string() : proxy.substr(comma + 1);
    const size_t colon = address.find(':');
    const std::string host = address.substr(0, colon);
    std::string port = colon == std::string::npos ? std::string() : address.substr(colon + 1);
    int number = 0;
    if (host.empty() || proxy.find_first_of("; \t") != std::string::npos || coreId.find(',') != std::string::npos ||
        (!port.empty() && !ParsePort(port, 1, number))) {
        error = "--proxy takes HOST[:PORT][,COREID], not " + proxy;
        return false;
    }
    if (port.empty()) port = KaNuvRc::RCPort(host.c_str()).ToStdString();
    entry = host + ":" + port + (coreId.empty() ? std::string() : "," + coreId);
    return true;
}

// The state of each proxy as the reverse-channel report shows it: key -> "<group>: <state text>"
// (the text without its time stamp and duration).
std::map<std::string, std::string> ProxyStates(KaNuvHttp::Dispatcher& dispatcher) {
    std::map<std::string, std::string> states;
    const auto handler = dispatcher->GetReverseChannelHandler();
    if (!handler) return states;
    KaPaxIo::CharArrayOutputStream_t out;
    handler->WriteServerInfo(out, false, false);
    std::istringstream report(out.ToCharArray().ToStdString());
    static const std::pair<const char*, const char*> groups[] = {{" Opened from ", "Opened"},
                                                                 {" Trying to connect from ", "TryingToConnect"},
                                                                 {" Pending from ", "Pending"},
                                                                 {" Failed from ", "Failed"}};
    std::string group = "ToBeRemoved";
    for (std::string line; std::getline(report, line);) {
        if (line.starts_with(" Additional Status")) break;
        if (!line.starts_with("  ")) {
            group = "ToBeRemoved";
            for (const auto& [title, name] : groups)
                if (line.starts_with(title)) group = name;
            continue;
        }
        const size_t keyEnd = line.find(" \t");
        if (keyEnd == std::string::npos) continue;
        std::string text = line.substr(keyEnd + 2);
        text = text.substr(0, text.find(" \t"));
        while (!text.empty() && text.back() == ' ') text.pop_back();
        states[line.substr(2, keyEnd - 2)] = group + ": " + text;
    }
    return states;
}

// The dispatcher opens no reverse channels for a server bound to the loopback address by name or
// number, whatever the proxies are: the node then says so once for each proxy instead of staying
// silent about them.
void SaySkippedProxies(KaNuvHttp::Dispatcher& dispatcher, KaNuvHttp::HttpServer& server, const std::string& channels) {
    const auto handler = dispatcher->GetReverseChannelHandler();
    if (handler && handler->GetServerCount() > 0) return;
    const std::string bind = server.GetBindAddress().ToStdString();
    const std::string reason =
        bind.empty() ? std::string("the dispatcher opens no reverse channels for this server")
                     : "a node bound to " + bind + " opens no reverse channels; bind it to another address";
    std::istringstream entries(channels);
    for (std::string entry; std::getline(entries, entry, ';');)
        Say("nuvrc node proxy " + entry.substr(0, entry.find(',')) + " skipped: " + reason);
}

void PrintReport(KaNuvHttp::Dispatcher& dispatcher) {
    KaPaxIo::CharArrayOutputStream_t out;
    dispatcher->WriteServerInfo(out, false, false);
    std::string report = out.ToCharArray().ToStdString();
    if (!report.empty() && report.back() == '\n') report.pop_back();
    Say(report + "\nnuvrc node end of report");
}

}  // namespace

int RunNode(int argc, char** argv) {
    CommonSettings common;
    NodeSettings s;
    KaPaxConfig::ConfigUpdate_t sets;
    std::string error;
    const bool parsed = ParseNode(argc, argv, common, s, sets, error);
    if (const int exit = ExampleOptions::CommandLineExit(parsed, common.help, "nuvrc", error, Usage); exit >= 0)
        return exit;
    sigset_t signals = ExampleOptions::BlockStopSignals();
    sigaddset(&signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    ExampleEcho::EchoHandler echo;
    try {
        if (!sets.IsEmpty()) sets.Apply(false);
        if (s.http) {
            KaPaxConfig::ConfigUpdate_t protocol;
            protocol.SetAttr("nuv.outbound.protocol", "PROTOCOL", "http");
            protocol.Apply(false);
        }
        std::string channels;
        for (const std::string& proxy : s.proxies) {
            std::string entry;
            if (!ChannelEntry(proxy, entry, error)) {
                std::fprintf(stderr, "nuvrc: %s\n%s", error.c_str(), Usage);
                return 2;
            }
            channels += (channels.empty() ? "" : ";") + entry;
        }
        KaPaxConfig::Configuration_t configuration;
        configuration.SetAttrValue("SERVER_PORT", std::to_string(common.port).c_str());
        if (!s.bind.empty()) configuration.SetAttrValue("SERVER_BIND_ADDR", s.bind.c_str());
        configuration.SetAttrValue("ENABLE_REVERSE_ADMIN_CHANNELS", "TRUE");
        configuration.SetAttrValue("RC_CHANNELS", channels.c_str());
        // A node stands alone: nobody would call RetryFailedRCPConnections for it, so a proxy that
        // timed out once (a network down for a while) would never be tried again. It keeps trying
        // on its retry interval until a proxy answers, unless "nuv.http" says otherwise.
        const KaPaxConfig::Configuration_t http =
            KaPaxConfig::ConfigNamespace_t(KaPaxStr::String_t("nuv.http"), KaPaxRuntime::App_t::GetKAResourceGroup())
                .Open();
        if (http.IsNull() || http.GetAttrValue(RetryFailedKey).IsEmpty())
            configuration.SetAttrValue(RetryFailedKey, "TRUE");
        if (!common.certFile.empty()) {
            // The channels' client presents the same certificate; plain requests stay possible, as
            // the requests that come through a client's tunnel are.
            UseTlsFiles(configuration, common);
        }
        KaNuvHttp::HttpServer server(configuration, "nuvrc");
        if (!common.certFile.empty() && !ExampleOptions::TlsUsable(server, "nuvrc")) return 2;
        server.SetApplicationInfo("nuvrc", "1.0");
        KaNuvHttp::Dispatcher dispatcher(KaPaxConfig::Configuration_t(), true, false);
        dispatcher.Register(&echo);
        if (!dispatcher.AddServer(server, false)) {
            std::fprintf(stderr, "nuvrc: the dispatcher refused the server\n");
            return 2;
        }
        const std::string host = s.bind.empty() ? KaPaxNet::InetAddress_t::GetLocalHost().GetHostName().Std() : s.bind;
        const std::string port = std::to_string(server.GetPort());
        Say("nuvrc node " + host + ":" + port + " serving on " + port);
        SaySkippedProxies(dispatcher, server, channels);

        std::map<std::string, std::string> states;
        const char* stoppedBy = nullptr;
        while (!stoppedBy) {
            const int signal = WaitForSignal(signals, StatePollMs);
            if (signal == SIGINT || signal == SIGTERM) stoppedBy = signal == SIGINT ? "SIGINT" : "SIGTERM";
            for (const auto& [key, state] : ProxyStates(dispatcher)) {
                std::string& known = states[key];
                if (known == state) continue;
                // Only a broken channel takes an open proxy out of its state ("CONNECTION BROKEN"),
                // and a worker may take it up again before the next look.
                if (known.starts_with("Opened") && !state.starts_with("Pending"))
                    Say("nuvrc node proxy " + key + " channel lost: CONNECTION BROKEN");
                Say("nuvrc node proxy " + key + " " + state);
                known = state;
            }
            if (signal == SIGUSR1) PrintReport(dispatcher);
        }
        dispatcher.RemoveAllServers();
        dispatcher.Deregister(&echo);
        Say(std::string("nuvrc node stopped by ") + stoppedBy);
    } catch (const KaPaxMsg::Exception_t& e) {
        std::fprintf(stderr, "nuvrc: %s\n", ExampleOptions::ErrorText(e).c_str());
        return 2;
    }
    ExitCleanly();
}

}  // namespace Nuvrc
