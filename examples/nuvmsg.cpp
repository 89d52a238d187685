// nuvmsg: messages with KaNuvMsg::Messenger, both ends.
//   nuvmsg serve [--port P] [--base PATH] [--handler PATH[:none|remote|all]]... [--not-local]
//                [--no-broker] [--serial] [--keep-alive] [--tls CERT KEY [--cacert CA]]
//                [--set NAMESPACE:KEY=VALUE]...
//   nuvmsg send [-d TEXT | -d @FILE] [-p NAME=VALUE]... [--keep-alive] [--async] [--target-id ID]
//               [-n COUNT] [-c THREADS] [-v] [--cacert FILE] [--set NAMESPACE:KEY=VALUE]... URL
// serve: every handler answers with the message's body, its properties, "Handler" (its key) and
// "Seen-Path" (the path and query it received), under the status named by the property
// "Reply-Status" (default 200). Prints "nuvmsg serving <base address> (broker address <address>)"
// once the broker has taken its paths, or after a note when it did not answer within 5 s (it then
// serves unregistered); SIGINT or SIGTERM stops it, also while it waits for the broker.
// send: the reply's body to standard output (-v: its status text, ID and properties to standard
// error). Exit status 0 when the reply's status text is "OK", 1 for another status, 2 for a failure
// or a bad command line.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "ExampleOptions.h"
#include "KaNuvHttp/HttpInputRequest.h"
#include "KaNuvMsg/IncomingMsg.h"
#include "KaNuvMsg/IncomingReply.h"
#include "KaNuvMsg/Messenger.h"
#include "KaNuvMsg/MessengerImpl.h"
#include "KaNuvMsg/MsgHandler.h"
#include "KaNuvMsg/MsgHandlerReg.h"
#include "KaNuvMsg/MsgReplyHandler.h"
#include "KaNuvMsg/MsgStatus.h"
#include "KaNuvMsg/OutgoingMsg.h"
#include "KaNuvMsg/OutgoingReply.h"
#include "KaPaxConfig/ConfigUpdate_t.h"
#include "KaPaxConfig/Configuration_t.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxStr/String_t.h"

namespace {

const char* const Usage =
    "usage: nuvmsg serve [--port P] [--base PATH] [--handler PATH[:none|remote|all]]... [--not-local]\n"
    "                    [--no-broker] [--serial] [--keep-alive] [--tls CERT KEY [--cacert CA]]\n"
    "                    [--set NAMESPACE:KEY=VALUE]...\n"
    "       nuvmsg send [-d TEXT | -d @FILE] [-p NAME=VALUE]... [--keep-alive] [--async]\n"
    "                   [--target-id ID] [-n COUNT] [-c THREADS] [-v] [--cacert FILE]\n"
    "                   [--set NAMESPACE:KEY=VALUE]... URL\n"
    "serve: a messenger (--port 0, the default, takes a free port; --base defaults to /nuvmsg)\n"
    "whose handlers (default: one under the base path itself, mode none) answer with the body,\n"
    "the properties, \"Handler\" and \"Seen-Path\", under the status of the property \"Reply-Status\".\n"
    "serve listens on 127.0.0.1, with --not-local on every interface; --no-broker registers\n"
    "nothing with the broker; --serial makes the handlers not thread-safe; --keep-alive keeps\n"
    "connections open.\n"
    "send: one message (or COUNT over THREADS threads) to URL; a URL without a port goes to the\n"
    "broker port of its host. The reply's body goes to standard output, with -v its status,\n"
    "ID and properties to standard error. Exit 0 for \"OK\", 1 for another status, 2 for a failure.\n"
    "serve runs until SIGINT or SIGTERM (exit 0); exit 2 for a bad command line or a failure.\n"
    "--set NAMESPACE:KEY=VALUE sets a configuration value in this process first.\n";

// Bounds of what one command line can ask for.
constexpr int MaxCount = 10000000;
constexpr int MaxThreads = 256;
constexpr size_t MaxBodyFileBytes = 256u << 20;
constexpr int ReadBufferBytes = 64 * 1024;

std::string ReadAll(const KaPaxIo::InputStream_t& in) {
    std::string body;
    std::vector<char> buffer(ReadBufferBytes);
    for (int n; (n = in.Read(buffer.data(), ReadBufferBytes)) >= 0;) body.append(buffer.data(), static_cast<size_t>(n));
    return body;
}

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Header fields of the protocol and the library, which are no properties of a message.
bool IsProtocolField(const std::string& name) {
    static const char* const Fields[] = {"host",
                                         "content-length",
                                         "transfer-encoding",
                                         "connection",
                                         "user-agent",
                                         "senderid",
                                         "targetid",
                                         "targeturi",
                                         "nuvmessageid",
                                         "expect",
                                         "content-encoding",
                                         "accept-encoding",
                                         "te",
                                         "keep-alive",
                                         "trailer",
                                         "upgrade",
                                         "reply-status",
                                         "contenttypenuvinternal",
                                         "acceptnuvinternal",
                                         "via",
                                         "authorization",
                                         "proxy-authorization"};
    const std::string lower = Lower(name);
    for (const char* f : Fields)
        if (lower == f) return true;
    return false;
}

class EchoHandler : public KaNuvMsg::MsgHandler {
public:
    EchoHandler(std::string path, std::string key, KaNuvMsg::MsgHandler::AuthenticateMode mode, bool serial,
                bool keepAlive)
        : path_(std::move(path)), key_(std::move(key)), mode_(mode), serial_(serial), keepAlive_(keepAlive) {}

    bool IsAuthRequired() override { return false; }
    const char* GetBasePath() override { return path_.c_str(); }
    bool IsThreadSafe() const override { return !serial_; }
    KaNuvMsg::MsgHandler::AuthenticateMode Mode() const { return mode_; }

    void Process(KaNuvMsg::IncomingMsg& msg) override {
        const KaPaxNet::URI_t uri = msg.GetURI();
        std::string seen = uri.GetPath().Std();
        if (!uri.GetQuery().IsEmpty()) seen += "?" + uri.GetQuery().Std();
        const KaPaxStr::String_t status = msg.GetProperty("Reply-Status");
        KaNuvHttp::HttpInputRequest request = msg.GetInputRequest();
        KaNuvMsg::OutgoingReply reply = msg.CreateReply(KaNuvMsg::OutputMsg::Options().KeepAlive(keepAlive_));
        reply.SetStatus(KaNuvMsg::MsgStatus(status.IsEmpty() ? "200" : status.c_str()));
        for (int i = 0; i < request.GetHeaderCount(); ++i) {
            const std::string name = request.GetHeaderKey(i).GetName();
            const char* value = request.GetHeaderValue(i);
            if (!IsProtocolField(name) && value) reply.SetProperty(name.c_str(), value);
        }
        reply.SetProperty("Handler", key_.c_str());
        reply.SetProperty("Seen-Path", seen.c_str());
        // The body goes back piece by piece as it is read: the server never holds it twice.
        // The buffer is on the stack, as the echo of nuvserve has it: a zeroed heap buffer of
        // this size cost more per message than the rest of the handler.
        char buffer[ReadBufferBytes];
        for (int n; (n = msg.Read(buffer, ReadBufferBytes)) >= 0;)
            if (n > 0) reply.Write(buffer, n);
        reply.Close();
    }

private:
    std::string path_;
    std::string key_;
    KaNuvMsg::MsgHandler::AuthenticateMode mode_;
    bool serial_;
    bool keepAlive_;
};

struct HandlerSpec {
    std::string path;
    KaNuvMsg::MsgHandler::AuthenticateMode mode = KaNuvMsg::MsgHandler::NONE;
};

struct Settings {
    bool help = false;
    bool serve = false;
    // serve
    std::string port = "0";
    std::string base = "/nuvmsg";
    std::vector<HandlerSpec> handlers;
    bool notLocal = false;
    bool noBroker = false;
    bool serial = false;
    std::string certFile, keyFile, caFile;
    // send
    std::string data;
    bool hasData = false;
    std::vector<std::pair<std::string, std::string>> properties;
    bool async = false;
    std::string targetId;
    int count = 1;
    int threads = 1;
    bool verbose = false;
    std::string url;
    // both
    bool keepAlive = false;
};

bool HandlerOption(const std::string& text, HandlerSpec& spec, std::string& error) {
    const size_t colon = text.rfind(':');
    spec.path = text.substr(0, colon);
    if (colon == std::string::npos) return true;
    const std::string mode = text.substr(colon + 1);
    if (mode == "none")
        spec.mode = KaNuvMsg::MsgHandler::NONE;
    else if (mode == "remote")
        spec.mode = KaNuvMsg::MsgHandler::REMOTE;
    else if (mode == "all")
        spec.mode = KaNuvMsg::MsgHandler::ALL;
    else {
        error = "--handler takes PATH[:none|remote|all]";
        return false;
    }
    return true;
}

bool DataOption(const std::string& text, Settings& s, std::string& error) {
    s.hasData = true;
    if (!text.starts_with("@")) {
        s.data = text;
        return true;
    }
    std::ifstream in(text.substr(1), std::ios::binary);
    if (!in) {
        error = "cannot read " + text.substr(1);
        return false;
    }
    std::ostringstream all;
    all << in.rdbuf();
    s.data = all.str();
    if (s.data.size() > MaxBodyFileBytes) {
        error = "a body file may have at most 256 MiB";
        return false;
    }
    return true;
}

bool Parse(int argc, char** argv, Settings& s, KaPaxConfig::ConfigUpdate_t& sets, std::string& error) {
    if (argc < 2) {
        error = "serve or send?";
        return false;
    }
    const std::string command = argv[1];
    if (command == "--help" || command == "-h") {
        s.help = true;
        return true;
    }
    if (command != "serve" && command != "send") {
        error = "unknown command " + command;
        return false;
    }
    s.serve = command == "serve";
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        std::string v;
        auto value = [&](std::string& out) { return ExampleOptions::Value(argc, argv, i, out, error); };
        if (a == "--help" || a == "-h") {
            s.help = true;
        } else if (a == "--set") {
            if (!value(v) || !ExampleOptions::AddSetting(v, sets, error)) return false;
        } else if (a == "--keep-alive") {
            s.keepAlive = true;
        } else if (s.serve && a == "--port") {
            if (!value(s.port) || !ExampleOptions::Port(s.port, error)) return false;
        } else if (s.serve && a == "--base") {
            if (!value(s.base)) return false;
        } else if (s.serve && a == "--handler") {
            HandlerSpec spec;
            if (!value(v) || !HandlerOption(v, spec, error)) return false;
            s.handlers.push_back(spec);
        } else if (s.serve && a == "--not-local") {
            s.notLocal = true;
        } else if (s.serve && a == "--no-broker") {
            s.noBroker = true;
        } else if (s.serve && a == "--serial") {
            s.serial = true;
        } else if (s.serve && a == "--tls") {
            if (!value(s.certFile) || !value(s.keyFile)) return false;
        } else if (a == "--cacert") {
            if (!value(s.caFile)) return false;
        } else if (!s.serve && a == "-d") {
            if (!value(v) || !DataOption(v, s, error)) return false;
        } else if (!s.serve && a == "-p") {
            if (!value(v)) return false;
            const size_t equals = v.find('=');
            if (equals == std::string::npos || equals == 0) {
                error = "-p takes NAME=VALUE";
                return false;
            }
            s.properties.emplace_back(v.substr(0, equals), v.substr(equals + 1));
        } else if (!s.serve && a == "--async") {
            s.async = true;
        } else if (!s.serve && a == "--target-id") {
            if (!value(s.targetId)) return false;
        } else if (!s.serve && (a == "-n" || a == "-c")) {
            if (!value(v)) return false;
            if (!ExampleOptions::Number(v, 1, a == "-n" ? MaxCount : MaxThreads, a == "-n" ? s.count : s.threads)) {
                error = a + " takes a number from 1 to " + std::to_string(a == "-n" ? MaxCount : MaxThreads);
                return false;
            }
        } else if (!s.serve && a == "-v") {
            s.verbose = true;
        } else if (!s.serve && !a.starts_with("-") && s.url.empty()) {
            s.url = a;
        } else {
            error = "unknown argument " + a;
            return false;
        }
    }
    if (s.serve) return ExampleOptions::TlsFiles(s.certFile, s.keyFile, s.caFile, error);
    if (s.url.empty() && !s.help) {
        error = "send needs a URL";
        return false;
    }
    return true;
}

int Serve(const Settings& s, const sigset_t& stops) {
    KaPaxConfig::Configuration_t configuration;
    configuration.SetAttrValue("APP_NAME", "nuvmsg");
    configuration.SetAttrValue("SERVER_PORT", s.port.c_str());
    if (!s.certFile.empty()) ExampleOptions::ServeTls(configuration, s.certFile, s.keyFile, s.caFile);
    // The program registers its paths with the broker itself, and takes them back itself at its stop,
    // the base path with them (below): a broker that does not answer would hold the messenger's own
    // registration, and its deregistration at its end, for the client's whole read time-out, while
    // the program could neither serve nor stop.
    KaNuvMsg::Messenger messenger(configuration, KaNuvMsg::Messenger::Options()
                                                     .SetBasePath(s.base.c_str())
                                                     .LocalReceiptOnly(!s.notLocal)
                                                     .RegisterWithCb(false)
                                                     .DeregisterFromCb(false));
    const KaNuvMsg::Messenger::OptionsImpl* options =
        KaNuvMsg::Messenger::OptionsImpl::GetImpl(messenger->GetOptions());
    const KaPaxArray::CharArray_t base = options->GetBasePath();
    std::vector<HandlerSpec> specs = s.handlers;
    if (specs.empty()) specs.push_back(HandlerSpec());
    std::vector<std::unique_ptr<EchoHandler>> handlers;
    // The paths the messenger would register: its base path, then each handler's.
    std::vector<ExampleOptions::BrokerPath> paths;
    if (!s.noBroker)
        paths.push_back(
            {base.ToStdString(), static_cast<KaNuvCb::CBOptions::Authenticate>(options->GetAuthenticationMethod())});
    for (const HandlerSpec& spec : specs) {
        const std::string key = KaNuvMsg::MsgHandlerReg::Key(base, spec.path.c_str()).Std();
        handlers.push_back(std::make_unique<EchoHandler>(spec.path, key, spec.mode, s.serial, s.keepAlive));
        messenger.Register(handlers.back().get(), false,
                           static_cast<KaNuvMsg::Messenger::Options::Authenticate>(spec.mode));
        if (!s.noBroker) paths.push_back({key, static_cast<KaNuvCb::CBOptions::Authenticate>(spec.mode)});
    }
    const char* signal = ExampleOptions::RegisterWithBroker(paths, messenger->GetServer(), stops, "nuvmsg");
    if (!signal) {
        std::printf("nuvmsg serving %s (broker address %s)\n", messenger.GetBaseAddress().ToString().c_str(),
                    messenger.GetBaseCbAddress().ToString().c_str());
        std::fflush(stdout);
        signal = ExampleOptions::WaitForStop(stops);
    }
    // The broker stops sending callers here before the port goes: every handler's path and the base
    // path (the messenger's own deregistration comes only with its last handle, which a serving
    // thread may still hold when the process ends).
    ExampleOptions::DeregisterFromBroker(ExampleOptions::PathsOf(paths), "nuvmsg");
    messenger.Close();
    for (auto& h : handlers) messenger.Deregister(h.get(), false);
    std::printf("nuvmsg stopped by %s\n", signal);
    std::fflush(stdout);
    return 0;
}

struct Result {
    std::string status;
    std::string id;
    std::string body;
    std::vector<std::pair<std::string, std::string>> properties;
};

Result Collect(KaNuvMsg::IncomingReply& reply, const Settings& s) {
    Result r;
    r.body = ReadAll(reply);
    r.status = reply.GetStatus().GetMsg();
    r.id = reply.GetMessageID().Std();
    std::vector<std::string> names = {"Handler", "Seen-Path"};
    for (const auto& [name, value] : s.properties) names.push_back(name);
    for (const std::string& name : names) {
        const KaPaxStr::String_t v = reply.GetProperty(name.c_str());
        if (!v.IsEmpty()) r.properties.emplace_back(name, v.Std());
    }
    return r;
}

// Takes the asynchronous replies on the client threads; each sender picks its own up by message ID.
class ReplyCollector : public KaNuvMsg::MsgReplyHandler {
public:
    explicit ReplyCollector(const Settings& s) : s_(s) {}
    void Process(KaNuvMsg::IncomingReply& reply) override {
        Result r = Collect(reply, s_);
        std::lock_guard<std::mutex> lock(mutex_);
        results_[r.id] = std::move(r);
    }
    void Attach() override {}
    void Detach() override {}
    bool Take(const std::string& id, Result& out) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = results_.find(id);
        if (it == results_.end()) return false;
        out = std::move(it->second);
        results_.erase(it);
        return true;
    }

private:
    const Settings& s_;
    std::mutex mutex_;
    std::map<std::string, Result> results_;
};

// One message and its reply; throws the library's failures.
Result SendOne(const KaNuvMsg::Messenger& messenger, const Settings& s, ReplyCollector& collector) {
    KaNuvMsg::OutputMsg::Options options;
    options.KeepAlive(s.keepAlive);
    if (!s.targetId.empty()) options.SetTargetID(s.targetId.c_str());
    KaNuvMsg::OutgoingMsg msg = messenger.CreateMsg(KaPaxNet::URI_t(s.url.c_str()), options);
    for (const auto& [name, value] : s.properties) msg.SetProperty(name.c_str(), value.c_str());
    if (s.hasData) msg.Write(s.data.data(), static_cast<int>(s.data.size()));
    msg.Close();
    if (!s.async) {
        KaNuvMsg::IncomingReply reply = msg.ReceiveReply();
        return Collect(reply, s);
    }
    msg.ReceiveAsyncReply();
    Result r;
    if (!collector.Take(msg.GetMessageID().Std(), r)) r.status = "(no reply)";
    return r;
}

int Send(const Settings& s) {
    KaPaxConfig::Configuration_t configuration;
    configuration.SetAttrValue("APP_NAME", "nuvmsg");
    if (!s.caFile.empty()) configuration.SetAttrValue("SSL_CA_CERTIFICATE_FILENAME", s.caFile.c_str());
    KaNuvMsg::Messenger messenger(configuration, KaNuvMsg::Messenger::Options().SendOnly(true).RegisterWithCb(false));
    ReplyCollector collector(s);
    if (s.async) messenger.RegisterReplyHandler(&collector);
    if (s.count == 1 && s.threads == 1) {
        const Result r = SendOne(messenger, s, collector);
        std::fwrite(r.body.data(), 1, r.body.size(), stdout);
        std::fflush(stdout);
        if (s.verbose) {
            std::fprintf(stderr, "status: %s\nid: %s\n", r.status.c_str(), r.id.c_str());
            for (const auto& [name, value] : r.properties)
                std::fprintf(stderr, "%s: %s\n", name.c_str(), value.c_str());
        }
        if (s.async) messenger.RegisterReplyHandler(nullptr);
        return r.status == "OK" ? 0 : 1;
    }
    std::atomic<int> next{0};
    std::atomic<int> notOk{0};
    std::atomic<int> failed{0};
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < s.threads; ++t) {
        threads.emplace_back([&] {
            while (next++ < s.count) {
                try {
                    if (SendOne(messenger, s, collector).status != "OK") ++notOk;
                } catch (const KaPaxMsg::Exception_t& e) {
                    if (failed++ == 0) std::fprintf(stderr, "nuvmsg: %s\n", ExampleOptions::ErrorText(e).c_str());
                }
            }
        });
    }
    for (std::thread& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%d messages in %.3f s: %.1f msg/s\n", s.count, seconds, seconds > 0 ? s.count / seconds : 0.0);
    std::fflush(stdout);
    if (s.async) messenger.RegisterReplyHandler(nullptr);
    return failed > 0 ? 2 : notOk > 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    Settings s;
    KaPaxConfig::ConfigUpdate_t sets;
    std::string error;
    const bool parsed = Parse(argc, argv, s, sets, error);
    if (const int exit = ExampleOptions::CommandLineExit(parsed, s.help, "nuvmsg", error, Usage); exit >= 0)
        return exit;
    const sigset_t stops = ExampleOptions::BlockStopSignals();
    int code = 0;
    try {
        if (!sets.IsEmpty()) sets.Apply(false);
        code = s.serve ? Serve(s, stops) : Send(s);
    } catch (const KaPaxMsg::Exception_t& e) {
        std::fprintf(stderr, "nuvmsg: %s\n", ExampleOptions::ErrorText(e).c_str());
        code = 2;
    }
    // Client threads may still be finishing with a connection: the process ends here without running
    // the destructors that such a thread could still be using.
    std::fflush(nullptr);
    std::quick_exit(code);
}
