// nuvrc: a node behind a firewall and the reverse-channel proxy it opens its channels to.
//   nuvrc node --port P [--bind ADDR] --proxy HOST[:PORT][,COREID]... [--http]
//              [--tls CERT KEY --cacert CA] [--set NAMESPACE:KEY=VALUE]...
//   nuvrc proxy [--port P] [--bind ADDR] [--tls CERT KEY --cacert CA] [--node SERVERKEY=COREID]...
//               [--buffer DIR] [--wait SECONDS] [--node-tunnels N] [--set NAMESPACE:KEY=VALUE]...
// The node serves its information pages and /echo/ also over the channels; the proxy completes a
// client's CONNECT to a node's server key over a data channel the node opens on request.
// Exit status: 0 after a clean stop, 2 for a bad command line or a role that cannot start.
#include <pthread.h>
#include <time.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include "ExampleOptions.h"
#include "NuvrcRoles.h"

namespace Nuvrc {

const char* const Usage =
    "usage: nuvrc node --port P [--bind ADDR] --proxy HOST[:PORT][,COREID]... [--http]\n"
    "                  [--tls CERT KEY --cacert CA] [--set NAMESPACE:KEY=VALUE]...\n"
    "       nuvrc proxy [--port P] [--bind ADDR] [--tls CERT KEY --cacert CA] [--node SERVERKEY=COREID]...\n"
    "                   [--buffer DIR] [--wait SECONDS] [--node-tunnels N] [--set NAMESPACE:KEY=VALUE]...\n"
    "node:  a server on P (--port 0: a free port) whose reverse administration channels go to each\n"
    "       --proxy (a proxy without a port gets this host's reverse-channel proxy port of HOST;\n"
    "       COREID: the ID the proxy's certificate must carry); --http opens them over plain HTTP.\n"
    "       Serves the information pages and /echo/. Prints \"nuvrc node <server key> serving on\n"
    "       <port>\" and each change of a proxy's state; SIGUSR1 prints the status report.\n"
    "proxy: listens on P (default: this host's reverse-channel proxy port) on every interface\n"
    "       unless --bind names one (so does a node); with --tls it asks TLS peers for\n"
    "       certificates and takes channels only over TLS (nodes open data channels\n"
    "       over TLS only: no tunnel without it). Takes the nodes' \"RCCOMM\" channels (--node:\n"
    "       that server key only from the node with that ID, for good; else a key only from the\n"
    "       node that announced it while that node's channel lives) and answers a CONNECT to a\n"
    "       node's server key over a data channel it asks the node for through store-and-forward\n"
    "       (--buffer: its buffer directory; --wait: how long the request may wait, default 30 s;\n"
    "       --node-tunnels: CONNECTs that may wait for one node, default 64); other requests get\n"
    "       404. Prints \"nuvrc proxy listening on <port>\" and one line per channel and per tunnel.\n"
    "--set NAMESPACE:KEY=VALUE sets a configuration value in this process first.\n"
    "SIGINT or SIGTERM stops either role (exit 0); exit 2 for a bad command line or a role that\n"
    "cannot start.\n";

// Flushes every C stream, then ends the process with status 0 through quick_exit, which runs no
// static destructors and no atexit handlers, only handlers registered with at_quick_exit.
void ExitCleanly() {
    std::fflush(nullptr);
    std::quick_exit(0);
}

// The static mutex keeps lines from different threads whole: each line and its newline go out in
// one fputs, and stdout is flushed at once so every line shows up even when output goes to a pipe.
void Say(const std::string& line) {
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Waits up to `ms` for one of `signals`, which the caller must already have blocked. It returns
// the signal's number, or 0 on time-out or on any error other than EINTR. An interrupted wait
// restarts with the full time, so the total wait can run longer than `ms`.
int WaitForSignal(const sigset_t& signals, int ms) {
    // Splits milliseconds into seconds and nanoseconds: 1250 ms becomes {1, 250000000}.
    timespec wait{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    for (;;) {
        const int signal = sigtimedwait(&signals, nullptr, &wait);
        if (signal > 0) return signal;
        if (errno != EINTR) return 0;
    }
}

// `low` lets --port take 0 (a free port), while a port written in a --proxy entry must be 1 to
// 65535.
bool ParsePort(const std::string& text, int low, int& port) { return ExampleOptions::Number(text, low, 65535, port); }

// Handles the options both roles share and passes every other argument to `own`. `own` returns 1
// when it took the option, 0 when it does not know it, and a negative number when its value is
// bad; only the 0 case gets a message here. The `value` lambda fetches the next argument through
// ExampleOptions::Value, so --tls calls it twice to read CERT and then KEY.
bool ParseOptions(int argc, char** argv, CommonSettings& common, KaPaxConfig::ConfigUpdate_t& sets,
                  const OwnOption& own, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const std::function<bool(std::string&)> value = [&](std::string& out) {
            return ExampleOptions::Value(argc, argv, i, out, error);
        };
        std::string v;
        if (a == "--help" || a == "-h") {
            common.help = true;
            // --help stops parsing at once and returns true, so later arguments and the TLS-file
            // check are skipped.
            return true;
        } else if (a == "--port") {
            if (!value(v)) return false;
            if (!ParsePort(v, 0, common.port)) {
                error = "--port takes a number from 0 to 65535";
                return false;
            }
        } else if (a == "--tls") {
            if (!value(common.certFile) || !value(common.keyFile)) return false;
        } else if (a == "--cacert") {
            if (!value(common.caFile)) return false;
        } else if (a == "--set") {
            if (!value(v) || !ExampleOptions::AddSetting(v, sets, error)) return false;
        } else if (const int taken = own(a, value, error); taken <= 0) {
            if (taken == 0) error = "unknown argument " + a;
            return false;
        }
    }
    // Runs once after every argument is read, so the certificate, key and CA files are checked
    // together whatever order they were given in.
    return ExampleOptions::TlsFiles(common.certFile, common.keyFile, common.caFile, error);
}

// Without --cacert, the process's own certificate file is also used as its CA certificate file.
void UseTlsFiles(KaPaxConfig::Configuration_t& configuration, const CommonSettings& common) {
    configuration.SetAttrValue("SSL_OWN_CERTIFICATE_FILENAME", common.certFile.c_str());
    configuration.SetAttrValue("SSL_PRIVATE_KEY_FILENAME", common.keyFile.c_str());
    configuration.SetAttrValue("SSL_CA_CERTIFICATE_FILENAME",
                               (common.caFile.empty() ? common.certFile : common.caFile).c_str());
}

}  // namespace Nuvrc

// The role word becomes argv[0] of the role's own command line, so its parser starts at index 1,
// as ParseOptions does.
int main(int argc, char** argv) {
    const std::string role = argc > 1 ? argv[1] : "";
    if (role == "node") return Nuvrc::RunNode(argc - 1, argv + 1);
    if (role == "proxy") return Nuvrc::RunProxy(argc - 1, argv + 1);
    if (role == "--help" || role == "-h") {
        std::fputs(Nuvrc::Usage, stdout);
        return 0;
    }
    // Both "no role" and an unknown role print the usage text to stderr and exit with 2.
    std::fprintf(stderr, "nuvrc: %s\n%s", role.empty() ? "a role is needed" : ("unknown role " + role).c_str(),
                 Nuvrc::Usage);
    return 2;
}
