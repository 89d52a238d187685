// The nuvfx example as built: "serve" driven by "get" and "put" over loopback, uploads and
// downloads resumed after a relay between them cut their connections, and an upload resumed after
// the server was killed.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvHttp/HttpHeaderKey.h"
#include "KaNuvHttp/support/ClientTestSupport.h"
#include "KaNuvHttp/support/ServerTestSupport.h"
#include "examples/ExampleProcess.h"

namespace {

using KaNuvServerTest::ProcessResult;
namespace fs = std::filesystem;

// One running "nuvfx serve" with uploads and downloads allowed.
class Serve : public KaNuvExampleTest::ExampleProcess {
public:
    Serve(const std::string& dir, std::vector<std::string> extra = {})
        : ExampleProcess(NUVFX_PATH, "nuvfx", Args(dir, std::move(extra)), dir + "/home") {}
    ~Serve() {
        if (!stopped_) Stop(SIGTERM, std::chrono::seconds(10));
    }
    // The exit code after `signal`, -1 when it did not end within ten seconds.
    int End(int signal) {
        stopped_ = true;
        return Stop(signal, std::chrono::seconds(10));
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(Port()) + "/nuvfxserver/"; }

private:
    bool stopped_ = false;
    static std::vector<std::string> Args(const std::string& dir, std::vector<std::string> extra) {
        std::vector<std::string> args = {"serve", "--base", dir + "/base", "--temp", dir + "/tmp", "--allow", "all"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
};

ProcessResult Fx(std::vector<std::string> args, int timeoutMs = 120000) {
    args.insert(args.begin(), NUVFX_PATH);
    args.insert(args.end(), {"--set", "nuv.http:CONTENT_ENCODING=NONE"});
    return KaNuvServerTest::Run(args, timeoutMs);
}

std::string Sha256(const std::string& path) {
    const std::string command = "sha256sum '" + path + "' 2>/dev/null";
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return "";
    char line[128] = {};
    const bool read = std::fgets(line, sizeof line, p) != nullptr;
    ::pclose(p);
    return read ? std::string(line).substr(0, 64) : "";
}

void RandomFile(const std::string& path, size_t bytes, unsigned seed) {
    std::mt19937_64 random(seed);
    std::ofstream out(path, std::ios::binary);
    std::vector<unsigned long long> block(8192);
    for (size_t written = 0; written < bytes;) {
        for (auto& v : block) v = random();
        const size_t n = std::min(bytes - written, block.size() * sizeof(block[0]));
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
        written += n;
    }
}

long long Size(const std::string& path) {
    std::error_code ignored;
    const auto size = fs::file_size(path, ignored);
    return ignored ? -1 : static_cast<long long>(size);
}

// The ".part" files under `dir`.
std::vector<std::string> Parts(const std::string& dir) {
    std::vector<std::string> parts;
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(dir, ignored); it != fs::recursive_directory_iterator();
         it.increment(ignored))
        if (it->path().string().ends_with(".part")) parts.push_back(it->path().string());
    return parts;
}

// A TCP relay on 127.0.0.1 toward `target`. It counts the bytes of one direction (the client's
// when `upload`, else the server's) over all its connections; when the count passes the next of
// `cuts`, it cuts the connection carrying them (both ends closed), or with `hold` stops forwarding
// that direction for good. With `gate`, it forwards nothing from the clients until that many
// connections came (or ten seconds passed), so that their requests reach the server together.
class Relay {
public:
    Relay(int target, bool upload, std::vector<long long> cuts, bool hold = false, int gate = 0)
        : target_(target), upload_(upload), cuts_(std::move(cuts)), hold_(hold), gate_(gate) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener_, 16);
        socklen_t length = sizeof a;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length);
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { Accept(); });
    }
    ~Relay() {
        stop_ = true;
        acceptor_.join();
        for (auto& t : pumps_) t.join();
        ::close(listener_);
    }
    int Port() const { return port_; }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/nuvfxserver/"; }
    long long Counted() const { return counted_; }

private:
    void Accept() {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(target_));
            if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                ::close(server);
                ::close(client);
                continue;
            }
            ++accepted_;
            pumps_.emplace_back([this, client, server] { Pump(client, server); });
        }
    }
    static bool WriteAll(int fd, const char* data, size_t n) {
        while (n > 0) {
            const ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
            if (w <= 0) return false;
            data += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }
    void Pump(int client, int server) {
        std::vector<char> buffer(65536);
        bool held = false;
        while (!stop_) {
            const bool gated = accepted_ < gate_ && std::chrono::steady_clock::now() < gateEnd_;
            pollfd p[2] = {{client, static_cast<short>((upload_ && held) || gated ? 0 : POLLIN), 0},
                           {server, static_cast<short>(!upload_ && held ? 0 : POLLIN), 0}};
            if (::poll(p, 2, 50) <= 0) continue;
            bool ended = false;
            for (int side = 0; side < 2 && !ended; ++side) {
                if (!(p[side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const int from = side == 0 ? client : server, to = side == 0 ? server : client;
                const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
                if (n <= 0) {
                    ended = true;
                    break;
                }
                size_t forward = static_cast<size_t>(n);
                bool cut = false;
                if ((side == 0) == upload_) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    if (next_ < cuts_.size() && counted_ + n >= cuts_[next_]) {
                        forward = static_cast<size_t>(cuts_[next_] - counted_);
                        ++next_;
                        cut = true;
                    }
                    counted_ += static_cast<long long>(forward);
                }
                if (!WriteAll(to, buffer.data(), forward)) ended = true;
                if (cut && hold_) held = true;
                if (cut && !hold_) ended = true;
            }
            if (ended) break;
        }
        ::shutdown(client, SHUT_RDWR);
        ::shutdown(server, SHUT_RDWR);
        ::close(client);
        ::close(server);
    }

    int target_;
    bool upload_;
    std::vector<long long> cuts_;
    bool hold_;
    int gate_;
    std::atomic<int> accepted_{0};
    const std::chrono::steady_clock::time_point gateEnd_ = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    size_t next_ = 0;
    std::atomic<long long> counted_{0};
    std::thread acceptor_;
    std::vector<std::thread> pumps_;
};

// Watches a file while a transfer runs: whether it ever held anything but `size` bytes.
class Watch {
public:
    Watch(std::string path, long long size) : path_(std::move(path)), size_(size) {
        thread_ = std::thread([this] {
            while (!stop_) {
                const long long now = Size(path_);
                if (now >= 0 && now != size_) other_ = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    }
    ~Watch() {
        stop_ = true;
        thread_.join();
    }
    bool SawOther() const { return other_; }

private:
    std::string path_;
    long long size_;
    std::atomic<bool> stop_{false}, other_{false};
    std::thread thread_;
};

class NuvfxTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = KaNuvHttpTest::TestRoot() + "/nuvfx" + std::to_string(::getpid()) + "-" + std::to_string(counter_++);
        for (const char* sub : {"/base", "/tmp", "/home", "/local"}) fs::create_directories(dir_ + sub);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    std::string dir_;
    static inline int counter_ = 0;
};

TEST_F(NuvfxTest, PutAndGetAFileAndReportEachOutcome) {
    Serve serve(dir_);
    ASSERT_GT(serve.Port(), 0) << serve.FirstLine() << serve.Errors();
    const std::string src = dir_ + "/local/src.bin";
    RandomFile(src, 1000000, 1);
    ProcessResult r = Fx({"put", serve.Url(), src, "sub/file.bin", "-v"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out.substr(0, 3), "OK\n") << r.out;
    EXPECT_NE(r.out.find("1000000 bytes in "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" MB/s"), std::string::npos) << r.out;
    EXPECT_EQ(Sha256(dir_ + "/base/sub/file.bin"), Sha256(src));
    r = Fx({"get", serve.Url(), "sub/file.bin", dir_ + "/local/got.bin"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "OK\n");
    EXPECT_EQ(Sha256(dir_ + "/local/got.bin"), Sha256(src));
    // A range.
    r = Fx({"get", serve.Url(), "sub/file.bin", dir_ + "/local/part.bin", "--first", "10", "--last", "19"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Size(dir_ + "/local/part.bin"), 10);
    // Another status: 1, the status text.
    r = Fx({"get", serve.Url(), "missing.bin", dir_ + "/local/missing.bin"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "Not Found\n");
    r = Fx({"put", serve.Url(), src, "sub/file.bin", "--mode", "create"});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(r.out, "Conflict\n");
    // Other failures: 2 with the library's message.
    r = Fx({"get", serve.Url(), "sub/file.bin", dir_ + "/local/got.bin", "--mode", "create"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("already exists"), std::string::npos) << r.err;
    r = Fx({"put", serve.Url(), dir_ + "/local/none.bin", "x"});
    EXPECT_EQ(r.exitCode, 2);
    r = Fx({"get", serve.Url()});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("usage:"), std::string::npos);
    EXPECT_EQ(serve.End(SIGTERM), 0);
}

TEST_F(NuvfxTest, AReadOnlyServerRefusesUploads) {
    Serve serve(dir_, {"--allow", "read"});
    ASSERT_GT(serve.Port(), 0) << serve.Errors();
    const std::string src = dir_ + "/local/src.bin";
    RandomFile(src, 1000, 2);
    const ProcessResult r = Fx({"put", serve.Url(), src, "f.bin"});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(r.out, "Forbidden\n");
    EXPECT_FALSE(fs::exists(dir_ + "/base/f.bin"));
}

// Copies the first `bytes` of `from` to `to`: the part of an upload a server kept.
void CopyPrefix(const std::string& from, const std::string& to, long long bytes) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    std::vector<char> block(1 << 20);
    for (long long left = bytes; left > 0;) {
        const std::streamsize n = static_cast<std::streamsize>(std::min<long long>(left, block.size()));
        in.read(block.data(), n);
        out.write(block.data(), n);
        left -= n;
    }
}

// Whether `pid` holds a file under `dir` open.
bool HoldsOpen(pid_t pid, const std::string& dir) {
    std::error_code ignored;
    const std::string prefix = fs::canonical(dir, ignored).string() + "/";
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ignored);
         it != fs::directory_iterator(); it.increment(ignored))
        if (fs::read_symlink(it->path(), ignored).string().starts_with(prefix)) return true;
    return false;
}

// Whether the server is done with the temporary directory after a cut upload: it no longer
// writes there and its new temporary file has gone (kept as the ".part" or deleted). A next try
// that probed before would be told less than the server ends up holding.
bool TempSettled(const Serve& serve, const std::string& dir) {
    if (HoldsOpen(serve.Pid(), dir)) return false;
    std::error_code ignored;
    for (auto it = fs::directory_iterator(dir, ignored); it != fs::directory_iterator(); it.increment(ignored))
        if (it->path().filename().string().starts_with("NUVFX")) return false;
    return true;
}

// Uploads through connections cut under way, repeated after each cut until one ends: each try
// after a cut sends only what the server does not hold yet, starting with a first try that found
// nothing on the server.
TEST_F(NuvfxTest, AnUploadCutTwiceEndsWithTheSourcesBytesAndADownloadCutOnceIsResumed) {
    constexpr long long Bytes = 200LL * 1024 * 1024;
    Serve serve(dir_);
    ASSERT_GT(serve.Port(), 0) << serve.Errors();
    const std::string src = dir_ + "/local/src.bin", target = dir_ + "/base/big.bin";
    const std::string part = dir_ + "/tmp/big.bin.part";
    RandomFile(src, Bytes, 3);
    const std::string sha = Sha256(src);
    {
        Relay relay(serve.Port(), true, {Bytes * 4 / 10, Bytes * 7 / 10});
        Watch watch(target, Bytes);
        // Per try: the bytes the relay let through, and what the server held after it.
        std::vector<long long> sent, held;
        ProcessResult r;
        do {
            const long long before = relay.Counted();
            r = Fx({"put", relay.Url(), src, "big.bin", "--mode", "resume"});
            sent.push_back(relay.Counted() - before);
            if (r.exitCode != 0) {
                EXPECT_TRUE(KaNuvHttpTest::WaitFor([&] { return TempSettled(serve, dir_ + "/tmp"); }, 60000));
                held.push_back(Size(part));
            }
        } while (r.exitCode != 0 && sent.size() < 4);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        ASSERT_EQ(sent.size(), 3u);
        // The first cut kept what arrived, the second try added to it from there (one that
        // started again from byte 0 would hold no more than the 30 % it sent), and the last try
        // sent only the rest.
        EXPECT_GT(held[0], Bytes * 3 / 10) << held[0];
        EXPECT_LE(held[0], Bytes * 4 / 10);
        EXPECT_GT(held[1], Bytes * 6 / 10) << held[1];
        EXPECT_LE(held[1], Bytes * 7 / 10);
        EXPECT_LT(sent[2], Bytes * 4 / 10) << sent[2];
        EXPECT_GE(sent[2], Bytes - held[1]);
        EXPECT_FALSE(watch.SawOther());
    }
    EXPECT_EQ(Sha256(target), sha);
    EXPECT_TRUE(Parts(dir_ + "/tmp").empty());
    {
        Relay relay(serve.Port(), false, {Bytes * 3 / 10});
        const std::string local = dir_ + "/local/down.bin";
        ProcessResult r = Fx({"get", relay.Url(), "big.bin", local, "--mode", "resume"});
        EXPECT_EQ(r.exitCode, 2) << r.out;
        EXPECT_GT(Size(local), 0);
        EXPECT_LT(Size(local), Bytes);
        r = Fx({"get", relay.Url(), "big.bin", local, "--mode", "resume"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(Sha256(local), sha);
    }
}

// A server that holds part of an upload: the resumed upload sends only the rest, a cut keeps
// what arrived, and the next run ends it.
TEST_F(NuvfxTest, AResumedUploadSendsOnlyTheRestAndSurvivesACut) {
    constexpr long long Bytes = 64LL * 1024 * 1024;
    Serve serve(dir_);
    ASSERT_GT(serve.Port(), 0) << serve.Errors();
    const std::string src = dir_ + "/local/src.bin", target = dir_ + "/base/big.bin";
    const std::string part = dir_ + "/tmp/big.bin.part";
    RandomFile(src, Bytes, 5);
    CopyPrefix(src, part, Bytes * 4 / 10);
    Watch watch(target, Bytes);
    Relay relay(serve.Port(), true, {Bytes * 3 / 10});
    ProcessResult r = Fx({"put", relay.Url(), src, "big.bin", "--mode", "resume"});
    EXPECT_EQ(r.exitCode, 2) << r.out;
    EXPECT_GT(Size(part), Bytes * 4 / 10);
    EXPECT_FALSE(fs::exists(target));
    r = Fx({"put", relay.Url(), src, "big.bin", "--mode", "resume"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Heads and framing aside, the rest of the file went once.
    EXPECT_LT(relay.Counted(), Bytes * 6 / 10 + 1024 * 1024);
    EXPECT_EQ(Sha256(target), Sha256(src));
    EXPECT_FALSE(fs::exists(part));
    EXPECT_FALSE(watch.SawOther());
}

TEST_F(NuvfxTest, AServerKilledDuringAResumedUploadHoldsNoMoreThanItsPart) {
    constexpr long long Bytes = 64LL * 1024 * 1024;
    const std::string src = dir_ + "/local/src.bin", target = dir_ + "/base/big.bin";
    const std::string part = dir_ + "/tmp/big.bin.part";
    RandomFile(src, Bytes, 4);
    CopyPrefix(src, part, Bytes / 4);
    Watch watch(target, Bytes);
    {
        auto serve = std::make_unique<Serve>(dir_);
        ASSERT_GT(serve->Port(), 0) << serve->Errors();
        // The relay lets a quarter of the file through, then holds the rest back.
        Relay relay(serve->Port(), true, {Bytes / 4}, true);
        std::thread put([&] { Fx({"put", relay.Url(), src, "big.bin", "--mode", "resume"}, 60000); });
        const bool stored = KaNuvHttpTest::WaitFor([&] { return Size(part) >= Bytes / 4 + Bytes / 8; }, 60000);
        EXPECT_TRUE(stored) << Size(part);
        serve->End(SIGKILL);
        serve.reset();
        put.join();
    }
    const long long onDisk = Size(part);
    EXPECT_GE(onDisk, Bytes / 4);
    EXPECT_FALSE(fs::exists(target));
    Serve serve(dir_);
    ASSERT_GT(serve.Port(), 0) << serve.Errors();
    {
        KaPaxConfig::Configuration_t config;
        config.SetAttrValue("NUV_SERVER", "false");
        KaNuvHttp::HttpClient client(config);
        KaNuvHttp::HttpOutputRequest probe = client.CreateRequest(KaNuvHttp::HttpMethod(KaNuvHttp::HttpMethod::HEAD),
                                                                  KaPaxNet::URI_t(serve.Url().c_str()), true);
        probe.SetHeader(KaNuvHttp::HttpHeaderKey("Filename"), "YmlnLmJpbg==");
        KaNuvHttp::HttpInputResponse reply = probe.ReceiveResponse();
        EXPECT_STREQ(reply.GetStatus().GetCode(), "200");
        const char* length = reply.GetHeader(KaNuvHttp::HttpHeaderKey(KaNuvHttp::HttpHeaderKey::ContentLength));
        ASSERT_NE(length, nullptr);
        EXPECT_LE(std::atoll(length), onDisk);
        EXPECT_GE(std::atoll(length), Bytes / 4);
        reply.Close();
    }
    const ProcessResult r = Fx({"put", serve.Url(), src, "big.bin", "--mode", "resume"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Sha256(target), Sha256(src));
    EXPECT_FALSE(fs::exists(part));
    EXPECT_FALSE(watch.SawOther());
}

// The "NUVFX" files of the temporary directory and their sizes.
std::vector<std::pair<std::string, long long>> TempFiles(const std::string& dir) {
    std::vector<std::pair<std::string, long long>> files;
    std::error_code ignored;
    for (auto it = fs::directory_iterator(dir, ignored); it != fs::directory_iterator(); it.increment(ignored))
        if (it->path().filename().string().starts_with("NUVFX"))
            files.emplace_back(it->path().filename().string(), Size(it->path().string()));
    return files;
}

// A server killed in the middle of appends to a file: the next start puts the file back under its
// name as it was before the append, or, when another file took the name meanwhile, keeps it and
// names both paths; an append then goes as usual.
TEST_F(NuvfxTest, AServerKilledDuringAnAppendLeavesNoFileAwayFromItsName) {
    constexpr long long Former = 1 << 20, Bytes = 64LL * 1024 * 1024;
    const std::string src = dir_ + "/local/src.bin", former = dir_ + "/local/former.bin";
    const std::string target = dir_ + "/base/log.bin";
    RandomFile(src, Bytes, 8);
    RandomFile(former, Former, 9);
    constexpr int Rounds = 2;
    for (int round = 0; round < Rounds; ++round) {
        fs::copy_file(former, target, fs::copy_options::overwrite_existing);
        std::string aside;
        {
            auto serve = std::make_unique<Serve>(dir_);
            ASSERT_GT(serve->Port(), 0) << serve->Errors();
            // The relay lets an eighth of the file through, then holds the rest back.
            Relay relay(serve->Port(), true, {Bytes / 8}, true);
            std::thread put([&] { Fx({"put", relay.Url(), src, "log.bin", "--mode", "append"}, 60000); });
            // The target is aside, with part of the append.
            const bool appending = KaNuvHttpTest::WaitFor(
                [&] {
                    for (const auto& [name, size] : TempFiles(dir_ + "/tmp"))
                        if (name.ends_with(".aside") && size >= Former + Bytes / 16) aside = name;
                    return !aside.empty();
                },
                60000);
            EXPECT_TRUE(appending) << round;
            EXPECT_FALSE(fs::exists(target)) << round;
            serve->End(SIGKILL);
            serve.reset();
            put.join();
        }
        if (round == 1) RandomFile(target, 1000, 10);
        const std::string expected = Sha256(round == 1 ? target : former);
        Serve serve(dir_);
        ASSERT_GT(serve.Port(), 0) << serve.Errors();
        EXPECT_EQ(Sha256(target), expected) << round;
        if (round == 0) {
            EXPECT_TRUE(TempFiles(dir_ + "/tmp").empty()) << round;
            EXPECT_NE(serve.Errors().find("nuv-1063"), std::string::npos) << serve.Errors();
        } else {
            // Kept, with its record, and both paths in the line.
            EXPECT_EQ(TempFiles(dir_ + "/tmp").size(), 2u);
            EXPECT_GT(Size(dir_ + "/tmp/" + aside), Former);
            EXPECT_NE(serve.Errors().find("nuv-1064"), std::string::npos) << serve.Errors();
            EXPECT_NE(serve.Errors().find(target), std::string::npos) << serve.Errors();
            EXPECT_NE(serve.Errors().find(aside), std::string::npos) << serve.Errors();
        }
        EXPECT_NE(serve.Errors().find(dir_ + "/tmp/" + aside), std::string::npos) << serve.Errors();
        // An append now stores as usual.
        const ProcessResult r = Fx({"put", serve.Url(), src, "log.bin", "--mode", "append"});
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_EQ(Size(target), (round == 1 ? 1000 : Former) + Bytes);
    }
}

// A status that the library's table lacks is printed by the reply's own reason phrase, as a
// status of the table is (507 from a full disk): never an empty line. A reply without one prints
// its code.
TEST_F(NuvfxTest, PutPrintsTheReasonPhraseOfAStatusOutsideTheTable) {
    const std::string src = dir_ + "/local/src.bin";
    RandomFile(src, 100000, 11);
    const std::pair<std::string, std::string> cases[] = {{"507 Insufficient Storage", "Insufficient Storage\n"},
                                                         {"599 ", "599\n"}};
    for (const auto& [line, printed] : cases) {
        // A server that reads the whole request (its chunked body to the end, after a 100 Continue
        // when it is asked for one), then answers with `line`.
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::listen(listener, 4), 0);
        socklen_t length = sizeof a;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
        std::thread server([&, listener] {
            pollfd p{listener, POLLIN, 0};
            if (::poll(&p, 1, 30000) <= 0) return;
            const int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            std::string got;
            char buffer[65536];
            bool continued = false;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (std::chrono::steady_clock::now() < deadline) {
                const size_t end = got.find("\r\n\r\n");
                if (end != std::string::npos && !continued && got.find("100-continue") < end) {
                    const std::string go = "HTTP/1.1 100 Continue\r\n\r\n";
                    (void)::send(c, go.data(), go.size(), MSG_NOSIGNAL);
                    continued = true;
                }
                if (end != std::string::npos && got.ends_with("\r\n0\r\n\r\n")) break;
                pollfd q{c, POLLIN, 0};
                if (::poll(&q, 1, 1000) <= 0) continue;
                const ssize_t n = ::recv(c, buffer, sizeof buffer, 0);
                if (n <= 0) break;
                got.append(buffer, static_cast<size_t>(n));
            }
            const std::string reply = "HTTP/1.1 " + line + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            ::shutdown(c, SHUT_WR);
            ::close(c);
        });
        const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/nuvfxserver/";
        const ProcessResult r = Fx({"put", url, src, "f.bin"});
        server.join();
        ::close(listener);
        EXPECT_EQ(r.exitCode, 1) << line << ": " << r.err;
        EXPECT_EQ(r.out, printed) << line;
    }
}

// Twenty "put --mode create" of one name at once: exactly one is told "OK", the others
// "Conflict", and the name holds the file once.
TEST_F(NuvfxTest, ConcurrentCreatesOfOneNameStoreExactlyOne) {
    constexpr int Puts = 20;
    Serve serve(dir_);
    ASSERT_GT(serve.Port(), 0) << serve.Errors();
    const std::string src = dir_ + "/local/src.bin";
    RandomFile(src, 4 << 20, 6);
    // The requests reach the server together, each before any other is stored.
    Relay relay(serve.Port(), true, {}, false, Puts);
    std::vector<ProcessResult> results(Puts);
    std::vector<std::thread> puts;
    for (int i = 0; i < Puts; ++i)
        puts.emplace_back([&, i] { results[i] = Fx({"put", relay.Url(), src, "one.bin", "--mode", "create"}); });
    for (std::thread& t : puts) t.join();
    int ok = 0, conflict = 0;
    for (const ProcessResult& r : results) {
        if (r.exitCode == 0 && r.out == "OK\n") {
            ++ok;
        } else if (r.exitCode == 1 && r.out == "Conflict\n") {
            ++conflict;
        } else {
            ADD_FAILURE() << r.exitCode << " " << r.out << r.err;
        }
    }
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(conflict, Puts - 1);
    EXPECT_EQ(Sha256(dir_ + "/base/one.bin"), Sha256(src));
    EXPECT_TRUE(fs::is_empty(dir_ + "/tmp"));
}

// A resumable upload to a name with a directory, cut under way, keeps what arrived: the next
// try sends only the rest.
TEST_F(NuvfxTest, ACutResumableUploadToANameWithADirectoryResumesFromItsPart) {
    constexpr long long Bytes = 64LL * 1024 * 1024;
    Serve serve(dir_);
    ASSERT_GT(serve.Port(), 0) << serve.Errors();
    const std::string src = dir_ + "/local/src.bin", target = dir_ + "/base/kp/k.bin";
    RandomFile(src, Bytes, 7);
    Relay relay(serve.Port(), true, {Bytes * 4 / 10});
    ProcessResult r = Fx({"put", relay.Url(), src, "kp/k.bin", "--mode", "resume"});
    EXPECT_EQ(r.exitCode, 2) << r.out;
    EXPECT_TRUE(KaNuvHttpTest::WaitFor([&] { return TempSettled(serve, dir_ + "/tmp"); }, 60000));
    const std::vector<std::string> parts = Parts(dir_ + "/tmp");
    ASSERT_EQ(parts.size(), 1u);
    const long long held = Size(parts[0]);
    EXPECT_GT(held, Bytes * 3 / 10);
    EXPECT_FALSE(fs::exists(target));
    const long long before = relay.Counted();
    r = Fx({"put", relay.Url(), src, "kp/k.bin", "--mode", "resume"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Heads and framing aside, only the rest went.
    EXPECT_LT(relay.Counted() - before, Bytes - held + 1024 * 1024);
    EXPECT_EQ(Sha256(target), Sha256(src));
    EXPECT_TRUE(fs::is_empty(dir_ + "/tmp"));
}

// A server that answers the first request of each connection with the head of a 200 and part of a
// chunked body, then sends nothing more until it is destroyed: a client waits on it until its own
// time-outs.
class StalledServer {
public:
    // More than a download gathers before it writes: part of the body reaches the local file.
    static constexpr size_t SentBytes = 300 * 1024;
    StalledServer() {
        listener_.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_.Get(), 8) != 0 ||
            ::getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Run(); });
    }
    ~StalledServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    int Port() const { return port_; }
    // Connections that were sent part of a body.
    int Stalled() const { return stalled_; }

private:
    void Run() {
        std::vector<KaPaxIo::FileDescriptor_t> held;
        // Bounded: the test ends it long before (its client is stopped or killed).
        for (int polls = 0; !stop_ && polls < 12000; ++polls) {
            pollfd p{listener_.Get(), POLLIN, 0};
            if (::poll(&p, 1, 10) <= 0) continue;
            KaPaxIo::FileDescriptor_t c(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!c) continue;
            std::string head;
            char buffer[4096];
            while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
                pollfd r{c.Get(), POLLIN, 0};
                if (::poll(&r, 1, 10000) <= 0) break;
                const ssize_t n = ::read(c.Get(), buffer, sizeof buffer);
                if (n <= 0) break;
                head.append(buffer, static_cast<size_t>(n));
            }
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", SentBytes);
            const std::string reply = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size) +
                                      std::string(SentBytes, 'n') + "\r\n";
            if (::send(c.Get(), reply.data(), reply.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(reply.size()))
                ++stalled_;
            held.push_back(std::move(c));
        }
    }
    KaPaxIo::FileDescriptor_t listener_;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> stalled_{0};
    std::thread thread_;
};

// One "nuvfx get" started in the background, its output in a file.
class Get {
public:
    Get(const std::string& url, const std::string& local, const std::string& mode, const std::string& out) {
        std::vector<std::string> args = {
            NUVFX_PATH, "get", url, "f.bin", local, "--mode", mode, "--set", "nuv.http:CONTENT_ENCODING=NONE"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawn(&pid_, NUVFX_PATH, &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        if (pid_ > 0)
            waited_ = std::async(std::launch::async, [pid = pid_] {
                int status = 0;
                while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
                return status;
            });
    }
    ~Get() {
        if (waited_.valid() && waited_.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            ::kill(pid_, SIGKILL);
    }
    pid_t Pid() const { return pid_; }
    // The exit code once it ended within `limit`; -1 when it did not (or ended by a signal).
    int Exit(std::chrono::milliseconds limit) {
        if (!waited_.valid() || waited_.wait_for(limit) != std::future_status::ready) return -1;
        const int status = waited_.get();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    std::future<int> waited_;
};

// The hidden new files that an overwriting download of `local` writes beside it.
std::vector<std::string> Replacements(const std::string& local) {
    std::vector<std::string> names;
    const fs::path path(local);
    for (const auto& e : fs::directory_iterator(path.parent_path())) {
        const std::string name = e.path().filename().string();
        if (name.starts_with("." + path.filename().string() + ".nuvfx-")) names.push_back(name);
    }
    return names;
}

// A download from a server that stalls ends at SIGTERM at once, long before any time-out of its
// own: its new file is gone, the former file is as it was (an append's bytes cut back, also in a
// file the local name links to), a file the download created is gone.
TEST_F(NuvfxTest, AStopSignalEndsADownloadFromAStalledServerAndUndoesItsLocalFile) {
    struct Case {
        const char* name;
        const char* mode;
        bool former;  // a local file is there before
        bool linked;  // the local name is the caller's symbolic link to that file
    };
    for (const Case& c : {Case{"overwrite", "overwrite", true, false}, Case{"append", "append", true, false},
                          Case{"append-linked", "append", true, true}, Case{"append-new", "append", false, false},
                          Case{"create", "create", false, false}}) {
        SCOPED_TRACE(c.name);
        StalledServer server;
        ASSERT_GT(server.Port(), 0);
        const std::string local = dir_ + "/local/" + c.name + ".bin";
        // The file the download writes to: the local one, or the one its link leads to.
        const std::string file = c.linked ? dir_ + "/local/" + c.name + ".target" : local;
        if (c.former) RandomFile(file, 1000, 7);
        if (c.linked) fs::create_symlink(file, local);
        const std::string former = c.former ? Sha256(file) : "";
        const std::string output = dir_ + "/local/" + c.name + ".out";
        Get get("http://127.0.0.1:" + std::to_string(server.Port()) + "/nuvfxserver/", local, c.mode, output);
        ASSERT_GT(get.Pid(), 0);
        // The part of the body that came was written: a new file is there, or the file grew.
        bool written = false;
        for (int polls = 0; polls < 6000 && !written; ++polls) {
            written = server.Stalled() > 0 && (c.mode == std::string("overwrite") ? !Replacements(local).empty()
                                                                                  : Size(file) > (c.former ? 1000 : 0));
            if (!written) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(written) << KaNuvExampleTest::ReadFile(output);
        ASSERT_EQ(::kill(get.Pid(), SIGTERM), 0);
        // The client's own time-outs are minutes long: an end within one is the signal's doing.
        EXPECT_EQ(get.Exit(std::chrono::seconds(60)), 2) << "it did not end at SIGTERM";
        const std::string out = KaNuvExampleTest::ReadFile(output);
        EXPECT_NE(out.find("nuvfx: SIGTERM, the transfer was stopped"), std::string::npos) << out;
        if (c.former) {
            EXPECT_EQ(Size(file), 1000);
            EXPECT_EQ(Sha256(file), former);
        } else {
            EXPECT_FALSE(fs::exists(file));
        }
        if (c.linked) {
            EXPECT_TRUE(fs::is_symlink(local));
        }
        EXPECT_TRUE(Replacements(local).empty());
    }
}

// A stop that comes once a download's new file has taken the local name, while the program is
// about to report it, lets the download report its outcome: exit 0, "OK", the new file in place.
TEST_F(NuvfxTest, AStopAfterTheDownloadsNewFileTookTheNameReportsTheDownload) {
    Serve serve(dir_);
    ASSERT_GT(serve.Port(), 0) << serve.FirstLine() << serve.Errors();
    RandomFile(dir_ + "/base/f.bin", 200000, 3);
    const std::string fresh = Sha256(dir_ + "/base/f.bin");
    const std::string local = dir_ + "/local/got.bin";
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        RandomFile(local, 1000, 100 + round);
        // The moment the new file takes the name.
        const KaPaxIo::FileDescriptor_t watch(::inotify_init1(IN_CLOEXEC));
        ASSERT_TRUE(watch.IsOpen());
        ASSERT_GE(::inotify_add_watch(watch.Get(), (dir_ + "/local").c_str(), IN_MOVED_TO), 0);
        const std::string output = dir_ + "/local/got.out";
        Get get(serve.Url(), local, "overwrite", output);
        ASSERT_GT(get.Pid(), 0);
        bool renamed = false;
        for (const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
             !renamed && std::chrono::steady_clock::now() < end;) {
            pollfd p{watch.Get(), POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            alignas(inotify_event) char events[4096];
            const ssize_t n = ::read(watch.Get(), events, sizeof events);
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(events + at);
                if (e->len > 0 && std::string(e->name) == "got.bin") renamed = true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
        ::kill(get.Pid(), SIGTERM);
        ASSERT_TRUE(renamed) << KaNuvExampleTest::ReadFile(output);
        const int code = get.Exit(std::chrono::seconds(60));
        const std::string out = KaNuvExampleTest::ReadFile(output);
        EXPECT_EQ(code, 0) << out;
        EXPECT_EQ(out, "OK\n");
        EXPECT_EQ(Sha256(local), fresh);
        EXPECT_TRUE(Replacements(local).empty());
    }
}

}  // namespace
