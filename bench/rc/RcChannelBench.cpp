// The program behind bench/rc/run-channel-bench.sh: opening administration channels over TLS to the
// test proxy (tests/KaNuvHttp/support/RcProxyHarness.h), to be set against `openssl s_time -new`
// handshakes to the same proxy port.
//   RcChannelBench pki DIR
//       writes a test PKI into DIR: ca.pem, proxy.pem/.key (core ID "proxy-core"), node.pem/.key
//   RcChannelBench proxy ROOT CERT KEY CA
//       runs the proxy (TLS, client certificates required); prints "port N", then once a second
//       "records N turned M" while it has handled new "RCCOMM"s (refusals on standard error);
//       runs until it is killed
//   RcChannelBench node PORT COUNT CERT KEY CA PROXY_ID [full]
//       a node server and its client engine open COUNT administration channels, one after the
//       other, to https://127.0.0.1:PORT/ (the "RCCOMM", the proxy's 200, the 38 turn-around
//       bytes), each handed to the node's dispatcher as an establisher does. The opening runs on one thread, found by
//       its name to read its CPU time. Prints "channels N seconds S rate R cpu_us C process_cpu_us P resumed U": C is
//       the opening thread's CPU per channel, P the whole node process's, U the channels whose TLS session was
//       resumed. A client resumes the session of its previous channel to the proxy; with "full" the node forgets its
//       sessions after each channel, so that every channel makes a full handshake. With RC_BENCH_HOLD
//       set in the environment, it keeps its channels open until its standard input ends.
#include <sys/resource.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include "KaNuvHttp/DisSocketHandler.h"
#include "KaNuvHttp/Dispatcher.h"
#include "KaNuvHttp/DispatcherImpl.h"
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvHttp/HttpServer.h"
#include "KaNuvHttp/HttpServerConnection.h"
#include "KaNuvHttp/RcOptions.h"
#include "KaNuvHttp/client/HttpClientImpl.h"
#include "KaNuvHttp/support/RcProxyHarness.h"
#include "KaPaxConfig/Configuration_t.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxRuntime/Dir_t.h"
#include "KaPaxThread/Runnable_i.h"
#include "KaPaxThread/Thread_t.h"
#include "KaSecSsl/SslConnection.h"
#include "KaSecSsl/SslContextCache.h"
#include "platform/KaSec/TestPki.h"

namespace {

// The opening thread's name; the system keeps exactly these 15 bytes of it.
constexpr const char* OpenerName = "RcChannelOpener";
// Channels opened before the clock starts: the first ones load the certificates and warm caches.
constexpr int WarmUpChannels = 5;

int Pki(const std::string& dir) {
    KaSecTest::TestPki pki;
    const KaSecTest::TestPki::Node proxy = pki.Issue("proxy-core");
    const KaSecTest::TestPki::Node node = pki.Issue("node-bench");
    namespace fs = std::filesystem;
    fs::create_directories(dir);
    const auto copy = [&](const std::string& from, const char* to) {
        fs::copy_file(from, fs::path(dir) / to, fs::copy_options::overwrite_existing);
    };
    copy(pki.GetCaFile(), "ca.pem");
    copy(proxy.certificateFile, "proxy.pem");
    copy(proxy.keyFile, "proxy.key");
    copy(node.certificateFile, "node.pem");
    copy(node.keyFile, "node.key");
    return 0;
}

int Proxy(const char* root, const char* cert, const char* key, const char* ca) {
    KaPaxRuntime::Dir_t::SetRoot(root);
    KaNuvRcTest::RcProxySettings settings;
    settings.certificateFile = cert;
    settings.keyFile = key;
    settings.caFile = ca;
    KaNuvRcTest::RcProxy proxy(settings);
    std::printf("port %d\n", proxy.Port());
    std::fflush(stdout);
    for (size_t reported = 0;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const std::vector<KaNuvRcTest::RccommRecord> records = proxy.Records();
        if (records.size() == reported) continue;
        reported = records.size();
        size_t turned = 0;
        for (const KaNuvRcTest::RccommRecord& r : records) {
            turned += r.outcome == "turned";
            if (r.outcome != "turned") std::fprintf(stderr, "%s\n", r.outcome.c_str());
        }
        std::printf("records %zu turned %zu\n", reported, turned);
        std::fflush(stdout);
    }
}

// User and system CPU time of the thread of this process named `name`, in microseconds; -1 when
// no thread has that name.
long long ThreadCpuMicros(const std::string& name) {
    DIR* dir = ::opendir("/proc/self/task");
    if (!dir) return -1;
    long long result = -1;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const std::string task = std::string("/proc/self/task/") + e->d_name;
        std::ifstream comm(task + "/comm");
        std::string line;
        if (!std::getline(comm, line) || line != name) continue;
        std::ifstream statFile(task + "/stat");
        std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
        // Fields 14 (utime) and 15 (stime), counted after the command name's closing parenthesis.
        std::istringstream fields(stat.substr(stat.rfind(')') + 2));
        std::string skip;
        for (int i = 3; i < 14; ++i) fields >> skip;
        long long user = 0, system = 0;
        fields >> user >> system;
        result = (user + system) * 1000000 / ::sysconf(_SC_CLK_TCK);
    }
    ::closedir(dir);
    return result;
}

long long ProcessCpuMicros() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto micros = [](const timeval& t) { return t.tv_sec * 1000000LL + t.tv_usec; };
    return micros(usage.ru_utime) + micros(usage.ru_stime);
}

// Opens the channels on a thread of its own and reports, between the warm-up and the measured
// channels and at the end, so that the main thread reads the opener's CPU time by its name.
class Opener : public KaPaxThread::Runnable_i {
public:
    Opener(KaNuvHttp::Dispatcher dispatcher, KaNuvHttp::HttpClient client, KaNuvHttp::HttpServer server,
           KaPaxNet::URI_t uri, KaNuvHttp::RcOptions options, int count, bool full)
        : dispatcher_(std::move(dispatcher)),
          client_(std::move(client)),
          server_(std::move(server)),
          uri_(std::move(uri)),
          options_(std::move(options)),
          count_(count),
          full_(full) {}

    void Run(const KaPaxThread::Thread_t&) override {
        try {
            OpenChannels(WarmUpChannels);
            Step(1);
            WaitFor(2);
            OpenChannels(count_);
        } catch (const KaPaxMsg::Exception_t& e) {
            failure_ = e.GetMessageList().Format().Std();
        } catch (const std::exception& e) {
            failure_ = e.what();
        }
        Step(3);
        // The main thread reads this thread's CPU time before it lets it end.
        WaitFor(4);
    }
    void Done(bool) override { Step(5); }

    void Step(int step) {
        std::lock_guard<std::mutex> lock(mutex_);
        step_ = step;
        changed_.notify_all();
    }
    void WaitFor(int step) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return step_ >= step; });
    }
    const std::string& Failure() const { return failure_; }
    // Measured channels whose TLS session was resumed.
    int Resumed() const { return resumed_; }

private:
    void OpenChannels(int count) {
        resumed_ = 0;
        for (int i = 0; i < count; ++i) {
            KaNuvHttp::HttpServerConnection* channel = client_->CreateReverseChannel(&uri_, 1, server_, options_);
            const KaSecSsl::SslConnection tls = KaSecSsl::SslConnection::FromConnection((*channel)->GetSslConnection());
            if (!tls.IsNull() && tls.IsSessionReused()) ++resumed_;
            // The proxy's ticket came before its 200: forgotten, the next channel starts afresh.
            if (full_) KaSecSsl::SslContextCache::ForgetClientSessions();
            // As a node's establisher does: the dispatcher serves the channel from now on. The
            // proxy keeps one channel per node and closes the one before, which the dispatcher
            // then lets go.
            const KaNuvHttp::DisSocketHandler::Options admin(KaNuvHttp::DisSocketHandler::Options::ReverseAdmin,
                                                             (*channel)->GetServerKey().ToStdString());
            if (!dispatcher_->AddConnection(channel, server_, admin)) delete channel;
        }
    }

    KaNuvHttp::Dispatcher dispatcher_;
    KaNuvHttp::HttpClient client_;
    KaNuvHttp::HttpServer server_;
    KaPaxNet::URI_t uri_;
    KaNuvHttp::RcOptions options_;
    int count_;
    bool full_;
    int resumed_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    int step_ = 0;
    std::string failure_;
};

int Node(int port, int count, const char* cert, const char* key, const char* ca, const char* proxyId, bool full) {
    KaPaxConfig::Configuration_t serverConfig;
    serverConfig.SetAttrValue("SERVER_BIND_ADDR", "127.0.0.1");
    serverConfig.SetAttrValue("SSL_OWN_CERTIFICATE_FILENAME", cert);
    serverConfig.SetAttrValue("SSL_PRIVATE_KEY_FILENAME", key);
    serverConfig.SetAttrValue("SSL_CA_CERTIFICATE_FILENAME", ca);
    KaNuvHttp::HttpServer server(serverConfig, "rcbenchnode");
    KaNuvHttp::Dispatcher dispatcher(KaPaxConfig::Configuration_t(), true, false);
    dispatcher.AddServer(server, false);
    KaPaxConfig::Configuration_t clientConfig;
    clientConfig.SetAttrValue("SSL_OWN_CERTIFICATE_FILENAME", cert);
    clientConfig.SetAttrValue("SSL_PRIVATE_KEY_FILENAME", key);
    clientConfig.SetAttrValue("SSL_CA_CERTIFICATE_FILENAME", ca);
    KaNuvHttp::HttpClient client(clientConfig);
    const KaPaxNet::URI_t uri(("https://127.0.0.1:" + std::to_string(port) + "/").c_str());
    auto* opener =
        new Opener(dispatcher, client, server, uri,
                   KaNuvHttp::RcOptions(KaPaxArray::CharArray_t("1"), {}, KaPaxStr::String_t(proxyId)), count, full);
    KaPaxThread::Thread_t thread(OpenerName);
    thread.Start(opener);

    opener->WaitFor(1);
    const long long cpuBefore = ThreadCpuMicros(OpenerName);
    const long long processBefore = ProcessCpuMicros();
    const auto start = std::chrono::steady_clock::now();
    opener->Step(2);
    opener->WaitFor(3);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long long cpuAfter = ThreadCpuMicros(OpenerName);
    const long long processAfter = ProcessCpuMicros();
    const std::string failure = opener->Failure();
    const int resumed = opener->Resumed();
    opener->Step(4);
    opener->WaitFor(5);
    int status = 0;
    if (!failure.empty()) {
        std::fprintf(stderr, "opening failed: %s\n", failure.c_str());
        status = 1;
    } else if (cpuBefore < 0 || cpuAfter < 0) {
        std::fprintf(stderr, "no thread named %s\n", OpenerName);
        status = 1;
    } else {
        std::printf("channels %d seconds %.3f rate %.1f cpu_us %.1f process_cpu_us %.1f resumed %d\n", count, seconds,
                    count / seconds, static_cast<double>(cpuAfter - cpuBefore) / count,
                    static_cast<double>(processAfter - processBefore) / count, resumed);
    }
    std::fflush(stdout);
    // The proxy reads a channel's turn-around after the node has gone on; closing the channels
    // before it read the last one would make it refuse that one.
    if (std::getenv("RC_BENCH_HOLD") != nullptr) {
        char sink[256];
        while (std::fread(sink, 1, sizeof sink, stdin) > 0) {
        }
    }
    dispatcher.RemoveAllServers();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "pki" && argc == 3) return Pki(argv[2]);
    if (mode == "proxy" && argc == 6) return Proxy(argv[2], argv[3], argv[4], argv[5]);
    const bool full = argc == 9 && std::string(argv[8]) == "full";
    if (mode == "node" && (argc == 8 || full)) {
        const int count = std::atoi(argv[3]);
        if (count < 1) return 2;
        return Node(std::atoi(argv[2]), count, argv[4], argv[5], argv[6], argv[7], full);
    }
    std::fprintf(stderr, "usage: %s pki DIR | proxy ROOT CERT KEY CA | node PORT COUNT CERT KEY CA PROXY_ID [full]\n",
                 argv[0]);
    return 2;
}
