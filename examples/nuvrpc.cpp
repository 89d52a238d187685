// nuvrpc: remote procedure calls with KaNuvRpc, both ends.
//   nuvrpc serve [--port P] [--bind ADDR] [--app NAME] [--mount] [--serial METHOD]...
//                [--tls CERT KEY [--cacert CA]] [--set NAMESPACE:KEY=VALUE]...
//   nuvrpc call (--url URL | --host HOST --service NAME) [--target-id ID] [--utf16] [-n COUNT]
//               [-c THREADS] [--cacert CA] [--set NAMESPACE:KEY=VALUE]... METHOD [ARG]...
// serve: an RpcServer on a messenger of its own (with --mount, on a dispatcher and server) with
// the methods "Add" (the sum of its arguments), "Count" (their number, a registered function)
// and "Fail" (refuses its call with its first argument as the text). Prints "nuvrpc serving
// <address>" once the broker has taken its path, or after a note when it did not answer within 5 s
// (it then serves unregistered); SIGINT or SIGTERM stops it, also while it waits for the broker.
// call: one call (or COUNT over THREADS threads) with the texts ARG... as arguments; prints the
// integer result. Exit 0 for a result, 1 for a SOAP fault (code and string on standard error),
// 2 for any other failure. With -n or -c it prints the rate, then each result with the number of
// calls that returned it ("results: 3 x 6400"), and each failure with its count on standard error.
#include <strings.h>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
#include "ExampleOptions.h"
#include "KaNuvHttp/Dispatcher.h"
#include "KaNuvHttp/HttpServer.h"
#include "KaNuvHttp/URIHandler.h"
#include "KaNuvMsg/Messenger.h"
#include "KaNuvMsg/MessengerImpl.h"
#include "KaNuvMsg/MsgHandler.h"
#include "KaNuvRpc/RpcCharHandler.h"
#include "KaNuvRpc/RpcClient.h"
#include "KaNuvRpc/RpcServer.h"
#include "KaNuvSoap/SOAPArgInt.h"
#include "KaNuvSoap/SOAPArgString.h"
#include "KaNuvSoap/SOAPArgUnicodeString.h"
#include "KaNuvSoap/SOAPFaultCode.h"
#include "KaNuvSoap/SoapFaultException.h"
#include "KaPaxArray/UTF16CharArray_t.h"
#include "KaPaxConfig/ConfigUpdate_t.h"
#include "KaPaxConfig/Configuration_t.h"
#include "KaPaxMsg/Exception_t.h"

namespace {

const char* const Usage =
    "usage: nuvrpc serve [--port P] [--bind ADDR] [--app NAME] [--mount] [--serial METHOD]...\n"
    "                    [--tls CERT KEY [--cacert CA]] [--set NAMESPACE:KEY=VALUE]...\n"
    "       nuvrpc call (--url URL | --host HOST --service NAME) [--target-id ID] [--utf16]\n"
    "                   [-n COUNT] [-c THREADS] [--cacert CA] [--set NAMESPACE:KEY=VALUE]...\n"
    "                   METHOD [ARG]...\n"
    "serve: the methods Add (sum of the arguments), Count (their number) and Fail (refuses the\n"
    "call) on a messenger of the server's own (--port 0, the default, takes a free port; --bind\n"
    "names the address, default 127.0.0.1), or with --mount on a dispatcher and server; --app names the\n"
    "service (default nuvrpc); --serial METHOD (Add or Fail) runs that method one call at a time.\n"
    "call: prints the integer result. Exit 0 for a result, 1 for a SOAP fault, 2 for a failure.\n"
    "serve runs until SIGINT or SIGTERM (exit 0); exit 2 for a bad command line or a failure.\n"
    "--set NAMESPACE:KEY=VALUE sets a configuration value in this process first.\n";

// Bounds of what one command line can ask for.
constexpr int MaxCount = 10000000;
constexpr int MaxThreads = 256;
constexpr int MaxArgs = 1000;

struct Settings {
    bool serve = false;
    bool help = false;
    std::string port = "0";
    std::string bind = "127.0.0.1";
    std::string app = "nuvrpc";
    bool mount = false;
    std::vector<std::string> serial;
    std::string certFile, keyFile, caFile;
    std::string url, host, service, targetId;
    bool utf16 = false;
    int count = 1;
    int threads = 1;
    std::string method;
    std::vector<std::string> args;
};

bool Parse(int argc, char** argv, Settings& s, KaPaxConfig::ConfigUpdate_t& sets, std::string& error) {
    if (argc < 2) {
        error = "serve or call?";
        return false;
    }
    const std::string mode = argv[1];
    if (mode == "--help" || mode == "-h") {
        s.help = true;
        return true;
    }
    if (mode != "serve" && mode != "call") {
        error = "unknown mode " + mode;
        return false;
    }
    s.serve = mode == "serve";
    int i = 2;
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](std::string& out) { return ExampleOptions::Value(argc, argv, i, out, error); };
        std::string text;
        if (a == "--set") {
            if (!value(text) || !ExampleOptions::AddSetting(text, sets, error)) return false;
        } else if (a == "--cacert") {
            if (!value(s.caFile)) return false;
        } else if (s.serve && a == "--port") {
            if (!value(s.port) || !ExampleOptions::Port(s.port, error)) return false;
        } else if (s.serve && a == "--bind") {
            if (!value(s.bind)) return false;
        } else if (s.serve && a == "--app") {
            if (!value(s.app)) return false;
        } else if (s.serve && a == "--mount") {
            s.mount = true;
        } else if (s.serve && a == "--serial") {
            if (!value(text)) return false;
            if (text != "Add" && text != "Fail") {
                error = "--serial takes Add or Fail";
                return false;
            }
            s.serial.push_back(text);
        } else if (s.serve && a == "--tls") {
            if (!value(s.certFile) || !value(s.keyFile)) return false;
        } else if (!s.serve && a == "--url") {
            if (!value(s.url)) return false;
        } else if (!s.serve && a == "--host") {
            if (!value(s.host)) return false;
        } else if (!s.serve && a == "--service") {
            if (!value(s.service)) return false;
        } else if (!s.serve && a == "--target-id") {
            if (!value(s.targetId)) return false;
        } else if (!s.serve && a == "--utf16") {
            s.utf16 = true;
        } else if (!s.serve && (a == "-n" || a == "-c")) {
            if (!value(text)) return false;
            if (!ExampleOptions::Number(text, 1, a == "-n" ? MaxCount : MaxThreads, a == "-n" ? s.count : s.threads)) {
                error = a + " takes a number from 1 to " + std::to_string(a == "-n" ? MaxCount : MaxThreads);
                return false;
            }
        } else if (a == "--help" || a == "-h") {
            s.help = true;
        } else if (!s.serve && !a.empty() && a[0] != '-') {
            break;
        } else {
            error = "unknown option " + a;
            return false;
        }
    }
    if (s.serve) return ExampleOptions::TlsFiles(s.certFile, s.keyFile, s.caFile, error);
    if (i >= argc) {
        error = "call needs a METHOD";
        return false;
    }
    s.method = argv[i++];
    for (; i < argc; ++i) s.args.push_back(argv[i]);
    if (s.args.size() > static_cast<size_t>(MaxArgs)) {
        error = "at most " + std::to_string(MaxArgs) + " arguments";
        return false;
    }
    if (s.url.empty() == (s.host.empty() || s.service.empty())) {
        error = "call takes --url URL or --host HOST --service NAME";
        return false;
    }
    return true;
}

// "Add": the sum of the arguments as integers. An argument that is not one, or a sum outside int,
// refuses the call (a "Client" fault) naming it, rather than answering a wrong sum.
class AddHandler : public KaNuvRpc::RpcCharHandler {
public:
    using KaNuvRpc::RpcCharHandler::Process;
    int Process(const char*, bool, int argc, const char** argv) override {
        long long sum = 0;
        for (int i = 0; i < argc; ++i) {
            const std::string_view text = argv[i] ? argv[i] : "";
            std::string_view digits = text;
            const bool negative = digits.starts_with('-');
            if (negative || digits.starts_with('+')) digits.remove_prefix(1);
            // Digits only (no blanks, no exponent, nothing after them), and within int.
            long long value = 0;
            const char* end = digits.data() + digits.size();
            const auto [stop, error] = std::from_chars(digits.data(), end, value);
            if (digits.empty() || digits[0] < '0' || digits[0] > '9' || error != std::errc() || stop != end ||
                value > -static_cast<long long>(std::numeric_limits<int>::min()) ||
                (!negative && value > std::numeric_limits<int>::max()))
                throw KaPaxMsg::IllegalArgumentError_t(("Add: argument " + std::to_string(i + 1) + " \"" +
                                                        std::string(text) + "\" is not an integer within int")
                                                           .c_str());
            sum += negative ? -value : value;
        }
        if (sum < std::numeric_limits<int>::min() || sum > std::numeric_limits<int>::max())
            throw KaPaxMsg::IllegalArgumentError_t(("Add: the sum " + std::to_string(sum) + " is outside int").c_str());
        return static_cast<int>(sum);
    }
    void Attach() override {}
    void Detach() override {}
};

// "Fail": refuses the call with its first argument as the text.
class FailHandler : public KaNuvRpc::RpcCharHandler {
public:
    using KaNuvRpc::RpcCharHandler::Process;
    int Process(const char*, bool, int argc, const char** argv) override {
        throw KaPaxMsg::IllegalArgumentError_t(argc > 0 ? argv[0] : "Fail");
    }
    void Attach() override {}
    void Detach() override {}
};

int Count(const char*, bool, int argc, const char**) { return argc; }

KaNuvRpc::RpcServerHandler::Options HandlerOptions(const Settings& s, const char* method) {
    bool serial = false;
    for (const std::string& m : s.serial) serial = serial || m == method;
    return KaNuvRpc::RpcServerHandler::Options().SetThreadSafe(!serial);
}

// The server's path below its messenger's base path.
constexpr const char* RpcPath = "/nuvrpcserver/";

// The host part of an address on which a server bound to `bind` is reached from this host: the
// loopback address for every interface, an IPv6 address in brackets.
std::string PasteableHost(const std::string& bind) {
    if (bind.empty() || bind == "0.0.0.0") return "127.0.0.1";
    if (bind == "::" || bind == "[::]") return "[::1]";
    if (bind.find(':') != std::string::npos && bind.front() != '[') return "[" + bind + "]";
    return bind;
}

int Serve(const Settings& s, const sigset_t& stops) {
    KaPaxConfig::Configuration_t configuration;
    configuration.SetAttrValue("APP_NAME", s.app.c_str());
    configuration.SetAttrValue("SERVER_PORT", s.port.c_str());
    if (!s.bind.empty()) configuration.SetAttrValue("SERVER_BIND_ADDR", s.bind.c_str());
    if (!s.certFile.empty()) ExampleOptions::ServeTls(configuration, s.certFile, s.keyFile, s.caFile);
    AddHandler add;
    FailHandler fail;
    KaNuvHttp::HttpServer http;
    KaNuvHttp::Dispatcher dispatcher;
    KaNuvRpc::RpcServer server;
    // Without --mount the program's own messenger carries the server, as the server's own would
    // (every interface unless SERVER_BIND_ADDR says otherwise, registered with the broker); a call
    // that comes before the messenger's first handler waits for it, which comes once every method is.
    const bool secure = strcasecmp(configuration.GetValue("SECURE_COMM").c_str(), "SSL") == 0;
    const KaNuvMsg::Messenger::Options::Authenticate authentication =
        secure ? KaNuvMsg::Messenger::Options::ALL : KaNuvMsg::Messenger::Options::NONE;
    KaNuvMsg::Messenger messenger;
    if (s.mount) {
        http = KaNuvHttp::HttpServer(configuration, "nuvrpc");
        if (!s.certFile.empty() && !ExampleOptions::TlsUsable(http, "nuvrpc")) return 2;
        // The address names the port the server took.
        configuration.SetAttrValue("SERVER_PORT", std::to_string(http.GetPort()).c_str());
        dispatcher = KaNuvHttp::Dispatcher(configuration, true, false);
        server = KaNuvRpc::RpcServer(configuration, nullptr, true);
    } else {
        messenger = KaNuvMsg::Messenger(configuration, KaNuvMsg::Messenger::Options()
                                                           .SetAuthenticationMethod(authentication)
                                                           .LocalReceiptOnly(false)
                                                           .RegisterWithCb(false));
        server = KaNuvRpc::RpcServer(configuration, KaNuvRpc::RpcServer::Options()
                                                        .SetThreadSafe(true)
                                                        .CreateInternalServer(false)
                                                        .SetRequireAuthentication(secure)
                                                        .SetBasePath(RpcPath));
    }
    server.Register("Add", &add, HandlerOptions(s, "Add"));
    server.Register("Count", &Count);
    server.Register("Fail", &fail, HandlerOptions(s, "Fail"));
    // What a user can paste: the scheme in lower case, the address the port listens on (not the
    // host's name, which may not resolve where the caller is), the port and the server's path.
    std::string port;
    std::string path;
    if (s.mount) {
        dispatcher.Register(static_cast<KaNuvHttp::URIHandler*>(server));
        dispatcher.AddServer(http, false);
        port = std::to_string(http.GetPort());
        path = server.GetBasePath();
    } else {
        messenger.Register(static_cast<KaNuvMsg::MsgHandler*>(server), false, authentication);
        const KaPaxNet::URI_t base = messenger.GetBaseAddress();
        port = base.GetPort().Std();
        // One "/" between the messenger's base path and the server's.
        path = base.GetPath().Std();
        if (!path.empty() && path.back() == '/') path.pop_back();
        path += RpcPath;
    }
    const std::string address =
        std::string(secure ? "https://" : "http://") + PasteableHost(s.bind) + (port.empty() ? "" : ":" + port) + path;
    // The program registers the messenger's base path with the broker itself, within a bound and
    // while it takes the stop signals: a broker that does not answer would otherwise hold the start.
    std::vector<ExampleOptions::BrokerPath> paths;
    if (!s.mount) {
        const KaNuvMsg::Messenger::OptionsImpl* options =
            KaNuvMsg::Messenger::OptionsImpl::GetImpl(messenger->GetOptions());
        paths.push_back({options->GetBasePath().ToStdString(),
                         static_cast<KaNuvCb::CBOptions::Authenticate>(options->GetAuthenticationMethod())});
    }
    const char* signal =
        ExampleOptions::RegisterWithBroker(paths, s.mount ? http : messenger->GetServer(), stops, "nuvrpc");
    if (!signal) {
        std::printf("nuvrpc serving %s\n", address.c_str());
        std::fflush(stdout);
        signal = ExampleOptions::WaitForStop(stops);
    }
    // The broker stops sending callers here before the port goes.
    ExampleOptions::DeregisterFromBroker(ExampleOptions::PathsOf(paths), "nuvrpc");
    server.Close();
    if (!s.mount) {
        messenger.Close();
        messenger.Deregister(static_cast<KaNuvMsg::MsgHandler*>(server), false);
    }
    if (s.mount) {
        dispatcher.RemoveAllServers();
        dispatcher.Deregister(static_cast<KaNuvHttp::URIHandler*>(server));
    }
    std::fprintf(stderr, "nuvrpc: %s, stopped\n", signal);
    return 0;
}

// One call by service: the located call with the arguments named as a URL call names them.
int CallByService(const KaNuvRpc::RpcClient& client, const Settings& s) {
    KaNuvRpc::RpcCall call = client.CreateCall(s.host.c_str(), s.service.c_str(), s.method.c_str());
    std::vector<std::unique_ptr<KaNuvSoap::SOAPArg>> args;
    std::vector<const KaNuvSoap::SOAPArg*> pointers;
    for (size_t i = 0; i < s.args.size(); ++i) {
        const std::string argName = std::string("p").append(std::to_string(i));
        const KaPaxArray::UTF16CharArray_t name(argName.c_str());
        if (s.utf16) {
            const KaPaxArray::UTF16CharArray_t text(s.args[i].c_str());
            args.push_back(std::make_unique<KaNuvSoap::SOAPArgUnicodeString>(name.GetData(), text.GetData()));
        } else {
            args.push_back(std::make_unique<KaNuvSoap::SOAPArgString>(name.GetData(), s.args[i].c_str()));
        }
        args.back()->SetTypeAttribute();
        pointers.push_back(args.back().get());
    }
    call.SetArgs(static_cast<int>(pointers.size()), pointers.data());
    int value = 0;
    KaNuvSoap::SOAPArgInt result(KaPaxArray::UTF16CharArray_t("result").GetData(), &value);
    result.SetTypeAttribute();
    const KaNuvSoap::SOAPArg* results[1] = {&result};
    call.Invoke(1, results, "UTF-8");
    return value;
}

int CallOnce(const KaNuvRpc::RpcClient& client, const Settings& s) {
    if (s.url.empty()) return CallByService(client, s);
    const KaPaxNet::URI_t uri(s.url.c_str());
    const KaNuvRpc::RpcCall::Options options =
        KaNuvRpc::RpcCall::Options().SetTargetID(KaPaxStr::String_t(s.targetId.c_str()));
    if (s.utf16) {
        std::vector<KaPaxArray::UTF16CharArray_t> texts;
        std::vector<const unsigned short*> pointers;
        for (const std::string& a : s.args) texts.emplace_back(a.c_str());
        for (const auto& t : texts) pointers.push_back(t.GetData());
        return client.Call(s.method.c_str(), uri, options, static_cast<int>(pointers.size()), pointers.data());
    }
    std::vector<const char*> pointers;
    for (const std::string& a : s.args) pointers.push_back(a.c_str());
    return client.Call(s.method.c_str(), uri, options, static_cast<int>(pointers.size()), pointers.data());
}

// What a failed call came to: the text that says why (a SOAP fault's code and string) and whether
// it was a fault.
std::string Describe(const KaPaxMsg::Exception_t& e, bool& fault) {
    const auto* soapFault = dynamic_cast<const KaNuvSoap::SoapFaultException*>(&e);
    fault = soapFault != nullptr;
    if (!soapFault) return ExampleOptions::ErrorText(e);
    const KaNuvSoap::SOAPFaultCode* code = soapFault->GetFaultCode();
    std::string text = std::string("SOAP fault ") + (code ? code->GetCode().c_str() : "") + ": " +
                       (code ? code->GetString().c_str() : "");
    // The server's own words on what it refused, when its detail carries them.
    const KaNuvSoap::SOAPFaultDetail* detail = soapFault->GetFaultDetail();
    if (detail && detail->IsMsgSet()) text += " (" + detail->GetMsg().Std() + ")";
    return text;
}

// The exit code of a failed call, its reason on standard error.
int Failure(const KaPaxMsg::Exception_t& e) {
    bool fault = false;
    std::fprintf(stderr, "nuvrpc: %s\n", Describe(e, fault).c_str());
    return fault ? 1 : 2;
}

// What the calls of a run came to: how often each result came back and each failure was seen.
// Only the first MaxOutcomeKinds different values or texts are told apart; a run of a repeated
// call normally has one of each.
constexpr size_t MaxOutcomeKinds = 16;
const char* const OtherOutcomes = "(others)";

struct Outcomes {
    std::map<std::string, int> results, failures;
    int faults = 0, failed = 0;

    static void Count(std::map<std::string, int>& kinds, const std::string& kind, int times = 1) {
        auto it = kinds.find(kind);
        if (it == kinds.end() && kinds.size() >= MaxOutcomeKinds) it = kinds.emplace(OtherOutcomes, 0).first;
        if (it == kinds.end()) it = kinds.emplace(kind, 0).first;
        it->second += times;
    }
    void Merge(const Outcomes& other) {
        for (const auto& [kind, times] : other.results) Count(results, kind, times);
        for (const auto& [kind, times] : other.failures) Count(failures, kind, times);
        faults += other.faults;
        failed += other.failed;
    }
    // "3 x 6400, 4 x 2": each kind with its count.
    static std::string List(const std::map<std::string, int>& kinds, const char* separator) {
        std::string text;
        for (const auto& [kind, times] : kinds)
            text.append(text.empty() ? "" : separator).append(kind).append(" x ").append(std::to_string(times));
        return text;
    }
};

int Call(const Settings& s) {
    KaPaxConfig::Configuration_t configuration;
    configuration.SetAttrValue("APP_NAME", "nuvrpc");
    if (!s.caFile.empty()) configuration.SetAttrValue("SSL_CA_CERTIFICATE_FILENAME", s.caFile.c_str());
    const KaNuvRpc::RpcClient client(configuration);
    if (s.count == 1 && s.threads == 1) {
        try {
            std::printf("%d\n", CallOnce(client, s));
            return 0;
        } catch (const KaPaxMsg::Exception_t& e) {
            return Failure(e);
        }
    }
    std::atomic<int> next{0};
    std::vector<Outcomes> perThread(static_cast<size_t>(s.threads));
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < s.threads; ++t) {
        threads.emplace_back([&, t] {
            Outcomes& mine = perThread[static_cast<size_t>(t)];
            while (next++ < s.count) {
                try {
                    Outcomes::Count(mine.results, std::to_string(CallOnce(client, s)));
                } catch (const KaPaxMsg::Exception_t& e) {
                    bool fault = false;
                    Outcomes::Count(mine.failures, Describe(e, fault));
                    ++(fault ? mine.faults : mine.failed);
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Outcomes all;
    for (const Outcomes& o : perThread) all.Merge(o);
    // The rate counts only calls that returned a result: a run whose calls fail fast must not
    // look like a fast server.
    const int answered = s.count - all.faults - all.failed;
    std::printf("%d calls in %.3f s: %.1f calls/s\n", answered, seconds, seconds > 0 ? answered / seconds : 0.0);
    if (answered > 0) std::printf("results: %s\n", Outcomes::List(all.results, ", ").c_str());
    if (all.faults + all.failed > 0) {
        std::fprintf(stderr, "%d of %d calls failed\n", all.faults + all.failed, s.count);
        std::fprintf(stderr, "nuvrpc: %s\n", Outcomes::List(all.failures, "\nnuvrpc: ").c_str());
    }
    return all.failed > 0 ? 2 : all.faults > 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    Settings s;
    KaPaxConfig::ConfigUpdate_t sets;
    std::string error;
    const bool parsed = Parse(argc, argv, s, sets, error);
    if (const int exit = ExampleOptions::CommandLineExit(parsed, s.help, "nuvrpc", error, Usage); exit >= 0)
        return exit;
    const sigset_t stops = ExampleOptions::BlockStopSignals();
    int code = 0;
    try {
        if (!sets.IsEmpty()) sets.Apply(false);
        code = s.serve ? Serve(s, stops) : Call(s);
    } catch (const KaPaxMsg::Exception_t& e) {
        std::fprintf(stderr, "nuvrpc: %s\n", ExampleOptions::ErrorText(e).c_str());
        code = 2;
    }
    // Client threads may still be finishing with a connection: the process ends here without running
    // the destructors that such a thread could still be using.
    std::fflush(nullptr);
    std::quick_exit(code);
}
