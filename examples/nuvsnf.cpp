// nuvsnf: store-and-forward from the command line, over KaNuvSnf::SnfClient.
//   nuvsnf [--dir DIR] [--app NAME] [--sync] [--limit BYTES] [--set NAMESPACE:KEY=VALUE]... COMMAND
//   send URL [--to URL]... [-d TEXT | -d @FILE | --random BYTES [--seed N]] [-X METHOD]
//        [--priority N] [--timeout S] [--keep] [--target-id ID] [--buffered] [-n COUNT]
//   deliver [--for SECONDS]
//   list | status RID | cancel RID | cancel --pattern P | retarget FROM TO [--target-id ID] | clear | dump
// send prints "<rid> <SHA-256 of the body>" after each Send (RID 0: sent directly); deliver starts
// delivery and prints "<rid> <summary state>" for each request finished, until nothing is left to
// deliver (or for SECONDS). Exit 0 on success, 1 when deliver saw a request end other than
// delivered, 2 on a failure (the library's message on standard error).
#include <netdb.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>
#include "ExampleOptions.h"
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvHttp/HttpMethod.h"
#include "KaNuvSnf/INotify.h"
#include "KaNuvSnf/KeyList.h"
#include "KaNuvSnf/RequestStatus.h"
#include "KaNuvSnf/SnfClient.h"
#include "KaNuvSnf/SnfClientImpl.h"
#include "KaNuvSnf/SnfOutputRequest.h"
#include "KaNuvSnf/SnfRequestStore.h"
#include "KaNuvSnf/SnfStatus.h"
#include "KaNuvSnf/SnfStore.h"
#include "KaNuvSnf/SnfTargetStore.h"
#include "KaPaxConfig/ConfigNamespace_t.h"
#include "KaPaxConfig/ConfigUpdate_t.h"
#include "KaPaxConfig/Configuration_t.h"
#include "KaPaxIo/CharArrayOutputStream_t.h"
#include "KaPaxIo/FileDescriptor_t.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxNet/URI_t.h"
#include "KaPaxRuntime/App_t.h"

namespace {

// The scheduler's scan interval when DELIVERY_INTERVAL is not set, and the shortest interval at
// which deliver reports requests left waiting.
constexpr int DefaultDeliveryIntervalMs = 1000;
constexpr int MinReportIntervalMs = 1000;

const char* const Usage =
    "usage: nuvsnf [--dir DIR] [--app NAME] [--sync] [--limit BYTES] [--set NAMESPACE:KEY=VALUE]... COMMAND\n"
    "  send URL [--to URL]... [-d TEXT | -d @FILE | --random BYTES [--seed N]] [-X METHOD]\n"
    "       [--priority N] [--timeout S] [--keep] [--target-id ID] [--buffered] [-n COUNT]\n"
    "                      writes COUNT requests (1 unless given) and prints \"<rid> <sha256>\" after\n"
    "                      each is sent or buffered (RID 0: sent directly); --random makes a fresh\n"
    "                      random body of BYTES for each, the same ones again for the same --seed;\n"
    "                      --buffered never sends directly\n"
    "  deliver [--for SECONDS]\n"
    "                      delivers the buffer, printing \"<rid> <state>\" for each request finished,\n"
    "                      until nothing is left to deliver (or for SECONDS); each delivery interval\n"
    "                      that ends with requests waiting adds a line on standard error (how many,\n"
    "                      which targets, what a connection to each meets, when the next try is):\n"
    "                      against a target that is down it runs until --for ends it\n"
    "  list                \"<rid> <state>\" of every buffered request\n"
    "  status RID          its state, then \"<target> <state>\" of each target\n"
    "  cancel RID          cancels one request\n"
    "  cancel --pattern P  cancels every target matching P; prints how many requests that finished\n"
    "  retarget FROM TO [--target-id ID]\n"
    "                      sends what waits for target FROM to TO instead\n"
    "  clear               empties the buffer; prints how many requests it held\n"
    "  dump                the XML dumps of the request and the target store\n"
    "--dir DIR puts the buffer directory at DIR/APP (BUFFER_PATH, then the application name APP:\n"
    "--app, default nuvsnf), --sync syncs the buffer's files (SYNC_FILES_ON_FLUSH of \"nuv.snf\"),\n"
    "--limit caps the buffer (MAX_FILE_BUFFER_SIZE). Only deliver starts delivery.\n"
    "Bodies go as to servers of this library: chunked, deflated, after \"Expect: 100-continue\". For\n"
    "servers of other makers add --set nuv.http:NUV_SERVER=false.\n"
    "--set NAMESPACE:KEY=VALUE sets a configuration value in this process first.\n"
    "Exit 0 on success, 1 when deliver saw a request end other than delivered, 2 on a failure.\n";

enum class Command { None, Send, Deliver, List, Status, Cancel, Retarget, Clear, Dump };

struct Settings {
    bool help = false;
    std::string dir, app, limit;
    bool sync = false;
    Command command = Command::None;
    // send
    std::vector<std::string> targets;  // the URL first, then each --to
    enum class Body { None, Text, Random } body = Body::None;
    std::string text;
    long long randomBytes = 0;
    bool seeded = false;
    unsigned long long seed = 0;
    std::string method;
    bool prioritySet = false, timeoutSet = false;
    int priority = 0, timeout = 0;
    bool keep = false, buffered = false;
    std::string targetId;
    int count = 1;
    // deliver
    double forSeconds = 0;
    // status, cancel, retarget
    unsigned int rid = 0;
    std::string pattern;
    bool byPattern = false;
    std::vector<std::string> words;  // positional arguments after the command
};

// The largest body --random makes: a body is written from memory in one piece.
constexpr long long MaxRandomBytes = 1LL << 30;

bool Integer(const std::string& text, long long low, long long high, long long& out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (*end != '\0' || errno != 0 || value < low || value > high) return false;
    out = value;
    return true;
}

bool IntOption(const std::string& name, const std::string& text, long long low, long long high, long long& out,
               std::string& error) {
    if (Integer(text, low, high, out)) return true;
    error = name + " takes a number from " + std::to_string(low) + " to " + std::to_string(high);
    return false;
}

bool ReadWholeFile(const std::string& name, std::string& text) {
    std::ifstream in(name, std::ios::binary);
    if (!in) return false;
    std::ostringstream all;
    all << in.rdbuf();
    text = all.str();
    return in.good() || in.eof();
}

Command CommandOf(const std::string& word) {
    static const std::pair<const char*, Command> Names[] = {
        {"send", Command::Send},     {"deliver", Command::Deliver}, {"list", Command::List},
        {"status", Command::Status}, {"cancel", Command::Cancel},   {"retarget", Command::Retarget},
        {"clear", Command::Clear},   {"dump", Command::Dump}};
    for (const auto& [name, command] : Names)
        if (word == name) return command;
    return Command::None;
}

// The options of one command; false with `error` set for one it does not take.
bool CommandOption(int argc, char** argv, int& i, Settings& s, std::string& error) {
    const std::string a = argv[i];
    auto value = [&](std::string& out) { return ExampleOptions::Value(argc, argv, i, out, error); };
    std::string v;
    long long n = 0;
    const Command c = s.command;
    if (c == Command::Send && a == "--to") {
        if (!value(v)) return false;
        s.targets.push_back(v);
    } else if (c == Command::Send && a == "-d") {
        if (!value(v)) return false;
        if (s.body != Settings::Body::None) {
            error = "one body only (-d or --random)";
            return false;
        }
        s.body = Settings::Body::Text;
        if (!v.empty() && v[0] == '@') {
            if (!ReadWholeFile(v.substr(1), s.text)) {
                error = "cannot read " + v.substr(1);
                return false;
            }
        } else {
            s.text = v;
        }
    } else if (c == Command::Send && a == "--random") {
        if (!value(v) || !IntOption(a, v, 0, MaxRandomBytes, s.randomBytes, error)) return false;
        if (s.body != Settings::Body::None) {
            error = "one body only (-d or --random)";
            return false;
        }
        s.body = Settings::Body::Random;
    } else if (c == Command::Send && a == "--seed") {
        if (!value(v)) return false;
        char* end = nullptr;
        errno = 0;
        s.seed = std::strtoull(v.c_str(), &end, 10);
        if (v.empty() || *end != '\0' || errno != 0 || v[0] == '-') {
            error = "--seed takes a number";
            return false;
        }
        s.seeded = true;
    } else if (c == Command::Send && a == "-X") {
        if (!value(s.method)) return false;
    } else if (c == Command::Send && a == "--priority") {
        if (!value(v) || !IntOption(a, v, -2147483647LL - 1, 2147483647LL, n, error)) return false;
        s.priority = static_cast<int>(n);
        s.prioritySet = true;
    } else if (c == Command::Send && a == "--timeout") {
        if (!value(v) || !IntOption(a, v, -2147483647LL - 1, 2147483647LL, n, error)) return false;
        s.timeout = static_cast<int>(n);
        s.timeoutSet = true;
    } else if (c == Command::Send && a == "--keep") {
        s.keep = true;
    } else if ((c == Command::Send || c == Command::Retarget) && a == "--target-id") {
        if (!value(s.targetId)) return false;
    } else if (c == Command::Send && a == "--buffered") {
        s.buffered = true;
    } else if (c == Command::Send && a == "-n") {
        if (!value(v) || !IntOption(a, v, 1, 2147483647LL, n, error)) return false;
        s.count = static_cast<int>(n);
    } else if (c == Command::Deliver && a == "--for") {
        if (!value(v)) return false;
        char* end = nullptr;
        s.forSeconds = std::strtod(v.c_str(), &end);
        if (v.empty() || *end != '\0' || !(s.forSeconds > 0) || s.forSeconds > 1e9) {
            error = "--for takes a number of seconds above 0";
            return false;
        }
    } else if (c == Command::Cancel && a == "--pattern") {
        if (!value(s.pattern)) return false;
        s.byPattern = true;
    } else {
        error = "unknown option " + a;
        return false;
    }
    return true;
}

// What each command takes after its options; false with `error` set otherwise.
bool CheckWords(Settings& s, std::string& error) {
    const size_t words = s.words.size();
    long long n = 0;
    switch (s.command) {
        case Command::None: error = "no command"; return false;
        case Command::Send:
            if (words != 1) {
                error = "send takes one URL (more targets with --to)";
                return false;
            }
            s.targets.insert(s.targets.begin(), s.words[0]);
            if (s.seeded && s.body != Settings::Body::Random) {
                error = "--seed goes with --random";
                return false;
            }
            return true;
        case Command::Status:
        case Command::Cancel:
            if (s.command == Command::Cancel && s.byPattern) {
                if (words == 0) return true;
                error = "cancel takes a RID or --pattern P";
                return false;
            }
            if (words != 1 || !Integer(s.words[0], 1, 4294967295LL, n)) {
                error = std::string(s.command == Command::Status ? "status" : "cancel") + " takes a RID";
                return false;
            }
            s.rid = static_cast<unsigned int>(n);
            return true;
        case Command::Retarget:
            if (words != 2) {
                error = "retarget takes FROM and TO";
                return false;
            }
            return true;
        default:
            if (words == 0) return true;
            error = "unexpected argument " + s.words[0];
            return false;
    }
}

bool Parse(int argc, char** argv, Settings& s, KaPaxConfig::ConfigUpdate_t& sets, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](std::string& out) { return ExampleOptions::Value(argc, argv, i, out, error); };
        std::string v;
        long long n = 0;
        if (a == "--help" || a == "-h") {
            s.help = true;
            return true;
        } else if (a == "--dir") {
            if (!value(s.dir)) return false;
        } else if (a == "--app") {
            if (!value(s.app)) return false;
        } else if (a == "--sync") {
            s.sync = true;
        } else if (a == "--limit") {
            if (!value(v) || !IntOption(a, v, 0, 2147483647LL, n, error)) return false;
            s.limit = v;
        } else if (a == "--set") {
            if (!value(v) || !ExampleOptions::AddSetting(v, sets, error)) return false;
        } else if (s.command == Command::None) {
            s.command = CommandOf(a);
            if (s.command == Command::None) {
                error = "unknown command " + a;
                return false;
            }
        } else if (a.size() > 1 && a[0] == '-') {
            if (!CommandOption(argc, argv, i, s, error)) return false;
        } else {
            s.words.push_back(a);
        }
    }
    return CheckWords(s, error);
}

const char* StateName(KaNuvSnf::SnfStatus::Type state) {
    static const char* const Names[] = {
        "SNF_DELIVERED", "SNF_PENDING",  "SNF_REJECTED",           "SNF_TARGET_INVALID",
        "SNF_TIMED_OUT", "SNF_RESERVED", "SNF_REMOVED_BY_LIMIT",   "SNF_PARTLY_DELIVERED",
        "SNF_UNKNOWN",   "SNF_FAILED",   "SNF_TARGET_ID_MISMATCH", "SNF_CANCELED"};
    const auto index = static_cast<unsigned int>(state);
    return index < sizeof Names / sizeof Names[0] ? Names[index] : "SNF_UNKNOWN";
}

std::string Hex(const unsigned char* bytes, size_t length) {
    static const char Digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        out += Digits[bytes[i] >> 4];
        out += Digits[bytes[i] & 15];
    }
    return out;
}

// Body `index` of a run with --seed: the first `bytes` bytes of SHAKE256 over "<seed>:<index>".
// Anyone who knows the seed can make the same bodies again (the crash test does).
bool SeededBody(unsigned long long seed, int index, size_t bytes, std::string& body) {
    body.resize(bytes);
    const std::string label = std::to_string(seed) + ":" + std::to_string(index);
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    const bool made =
        context && EVP_DigestInit_ex(context, EVP_shake256(), nullptr) == 1 &&
        EVP_DigestUpdate(context, label.data(), label.size()) == 1 &&
        (bytes == 0 || EVP_DigestFinalXOF(context, reinterpret_cast<unsigned char*>(body.data()), bytes) == 1);
    EVP_MD_CTX_free(context);
    return made;
}

// Without --seed the bytes only need to differ from body to body: xorshift64*, which costs next to
// nothing beside the store's work (the benchmarks time that work).
void FastBody(uint64_t& state, size_t bytes, std::string& body) {
    body.resize(bytes);
    for (size_t at = 0; at < bytes; at += 8) {
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        const uint64_t v = state * 0x2545F4914F6CDD1DULL;
        std::memcpy(body.data() + at, &v, std::min<size_t>(8, bytes - at));
    }
}

// The SHA-256 of each body printed after its Send, with the digest fetched once for the run: the
// one-call form looks the digest up again for every body.
class BodyDigest {
public:
    BodyDigest() : md_(EVP_MD_fetch(nullptr, "SHA256", nullptr)), context_(EVP_MD_CTX_new()) {}
    ~BodyDigest() {
        EVP_MD_CTX_free(context_);
        EVP_MD_free(md_);
    }
    BodyDigest(const BodyDigest&) = delete;
    BodyDigest& operator=(const BodyDigest&) = delete;
    bool Available() const { return md_ && context_; }
    // The digest in hex; empty when SHA-256 failed.
    std::string Of(const std::string& body) {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (!Available() || EVP_DigestInit_ex(context_, md_, nullptr) != 1 ||
            EVP_DigestUpdate(context_, body.data(), body.size()) != 1 ||
            EVP_DigestFinal_ex(context_, digest, &length) != 1)
            return "";
        return Hex(digest, length);
    }

private:
    EVP_MD* md_;
    EVP_MD_CTX* context_;
};

int Send(KaNuvSnf::SnfClient& client, const Settings& s) {
    KaNuvSnf::SnfOutputRequest::Options options;
    options.SendDirectly(!s.buffered);
    if (!s.method.empty()) options.SetHttpMethod(KaNuvHttp::HttpMethod(s.method.c_str()));
    if (!s.targetId.empty()) options.SetTargetID(KaPaxStr::String_t(s.targetId.c_str()));
    uint64_t state = (static_cast<uint64_t>(std::random_device()()) << 32 | std::random_device()()) | 1;
    std::string body = s.text;
    BodyDigest digest;
    if (!digest.Available()) {
        std::fprintf(stderr, "nuvsnf: SHA-256 is not available\n");
        return 2;
    }
    // The body goes in pieces, as an application writing a stream hands it over.
    constexpr size_t Piece = 65536;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < s.count; ++i) {
        if (s.body == Settings::Body::Random && !s.seeded) FastBody(state, static_cast<size_t>(s.randomBytes), body);
        if (s.body == Settings::Body::Random && s.seeded &&
            !SeededBody(s.seed, i, static_cast<size_t>(s.randomBytes), body)) {
            std::fprintf(stderr, "nuvsnf: SHAKE256 is not available\n");
            return 2;
        }
        KaNuvSnf::SnfOutputRequest request =
            client.CreateSnfOutputRequest(KaPaxNet::URI_t(s.targets[0].c_str()), options);
        for (size_t t = 1; t < s.targets.size(); ++t) request.AddTarget(KaPaxNet::URI_t(s.targets[t].c_str()), options);
        if (s.prioritySet) request.SetPriority(s.priority);
        if (s.timeoutSet) request.SetTimeout(s.timeout);
        if (s.keep) request.SetKeepStatus(true);
        for (size_t at = 0; at < body.size(); at += Piece)
            request.Write(body.data() + at, static_cast<int>(std::min(Piece, body.size() - at)));
        const unsigned int rid = request.Send();
        const std::string sha = digest.Of(body);
        if (sha.empty()) {
            std::fprintf(stderr, "nuvsnf: SHA-256 is not available\n");
            return 2;
        }
        std::printf("%u %s\n", rid, sha.c_str());
        std::fflush(stdout);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (s.count > 1)
        std::fprintf(stderr, "%d requests in %.3f s: %.0f req/s\n", s.count, seconds,
                     seconds > 0 ? s.count / seconds : 0.0);
    return 0;
}

// Prints each finished request and counts those that did not end delivered. Wakes the waiting
// thread once `expected` requests have finished, not for each one. The lines collect in memory and
// go out in writes of whole lines, at most OutputBytes each (within PIPE_BUF, so a reader never
// sees part of a line even when the process is killed): the delivering thread then writes once per
// many requests, and the waiting thread writes what is left at least every OutputFlushMs.
class Finished : public KaNuvSnf::INotify {
public:
    static constexpr size_t OutputBytes = 4096;
    static constexpr int OutputFlushMs = 200;

    explicit Finished(int expected) : expected_(expected) { pending_.reserve(OutputBytes); }
    ~Finished() { Flush(); }
    void RequestProcessingFinished(unsigned int rid, KaNuvSnf::RequestStatus& status) override {
        Report(rid, status.GetStatus(), false);
    }
    void RequestTimedOut(unsigned int rid, KaNuvSnf::RequestStatus& status, KaNuvSnf::SnfBufferedRequest&) override {
        Report(rid, status.GetStatus(), true);
    }
    // Waits until the expected number of requests have finished or `limit` passes.
    void Wait(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return finished_ >= expected_; });
    }
    // Writes the lines collected so far.
    void Flush() {
        std::lock_guard<std::mutex> lock(mutex_);
        WriteLocked();
    }
    int Count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return finished_;
    }
    int Failed() {
        std::lock_guard<std::mutex> lock(mutex_);
        return failed_;
    }

private:
    void Report(unsigned int rid, KaNuvSnf::SnfStatus state, bool timedOut) {
        char line[64];
        const int length = std::snprintf(line, sizeof line, "%u %s\n", rid, StateName(state));
        std::lock_guard<std::mutex> lock(mutex_);
        if (length > 0) {
            const size_t bytes = std::min(static_cast<size_t>(length), sizeof line - 1);
            if (pending_.size() + bytes > OutputBytes) WriteLocked();
            pending_.append(line, bytes);
        }
        ++finished_;
        if (timedOut || state != KaNuvSnf::SnfStatus::SNF_DELIVERED) ++failed_;
        if (finished_ == expected_) changed_.notify_all();
    }
    // Whole lines, past stdio (nothing else is printed on standard output meanwhile).
    void WriteLocked() {
        size_t done = 0;
        while (done < pending_.size()) {
            const ssize_t n = ::write(STDOUT_FILENO, pending_.data() + done, pending_.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // a closed output: the lines are dropped, delivery goes on
            done += static_cast<size_t>(n);
        }
        pending_.clear();
    }

    const int expected_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string pending_;
    int finished_ = 0;
    int failed_ = 0;
};

// Whether a stored request still has a target to deliver (state 1 or 8); requests kept after
// delivery (--keep) stay in the buffer without one.
bool SomethingToDeliver(KaNuvSnf::SnfClient& client) {
    if (client.GetRequestCount() == 0) return false;
    const KaNuvSnf::KeyList rids = client.GetAllRIDs();
    for (rids.Reset(); !rids.IsAtEnd(); rids.Next()) {
        const KaNuvSnf::RequestStatus status = client.GetTargetStatusInfo(rids.GetCurrentKey());
        if (status.GetTargetCount() == 0 || status.GetStatusCount(KaNuvSnf::SnfStatus::SNF_PENDING) > 0 ||
            status.GetStatusCount(KaNuvSnf::SnfStatus::SNF_UNKNOWN) > 0)
            return true;
    }
    return false;
}

// What a TCP connection to the target's host and port meets within a second: "" when it opens (the
// target took the connection but not the requests), else why not. Only the connection is tried:
// nothing is sent, so that the look never delivers or changes anything itself.
std::string ConnectProblem(const KaPaxNet::URI_t& target) {
    const std::string host = target.GetHost().c_str();
    std::string port = target.GetPort().c_str();
    if (host.empty()) return "the URL names no host";
    if (port.empty()) return "the URL names no port (the host's broker is asked for it)";
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0)
        return std::string("cannot resolve ") + host + ": " + ::gai_strerror(rc);
    std::string problem = "no address of " + host;
    for (addrinfo* a = found; a; a = a->ai_next) {
        KaPaxIo::FileDescriptor_t fd(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (fd.Get() < 0) continue;
        int error = 0;
        if (::connect(fd.Get(), a->ai_addr, a->ai_addrlen) != 0) {
            error = errno;
            if (error == EINPROGRESS) {
                pollfd p{fd.Get(), POLLOUT, 0};
                socklen_t length = sizeof error;
                error = ::poll(&p, 1, 1000) == 1 && ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &error, &length) == 0
                            ? error
                            : ETIMEDOUT;
            }
        }
        if (error == 0) {
            problem.clear();
            break;
        }
        problem = "cannot connect to " + host + ":" + port + ": " + std::strerror(error);
    }
    ::freeaddrinfo(found);
    return problem;
}

// One line on standard error for a delivery round that left requests waiting: how many, for which
// targets, what a connection to each meets, and when the scheduler tries again.
void ReportWaiting(KaNuvSnf::SnfClient& client, int intervalMs) {
    std::map<std::string, int> waitingFor;  // target URL -> requests that wait for it
    int waiting = 0;
    const KaNuvSnf::KeyList rids = client.GetAllRIDs();
    for (rids.Reset(); !rids.IsAtEnd(); rids.Next()) {
        const KaNuvSnf::RequestStatus status = client.GetTargetStatusInfo(rids.GetCurrentKey());
        bool counted = false;
        for (status.Reset(); !status.IsAtEnd(); status.Next()) {
            const KaNuvSnf::TargetStatusInfo* info = status.GetCurrent();
            if (info->status != KaNuvSnf::SnfStatus::SNF_PENDING && info->status != KaNuvSnf::SnfStatus::SNF_UNKNOWN)
                continue;
            ++waitingFor[std::string(info->target.GetData(), static_cast<size_t>(info->target.GetLength()))];
            if (!counted) ++waiting;
            counted = true;
        }
    }
    if (waiting == 0) return;
    std::string line =
        "nuvsnf: " + std::to_string(waiting) + " request" + (waiting == 1 ? "" : "s") + " not delivered yet;";
    constexpr int MaxTargetsNamed = 3;
    int named = 0;
    for (const auto& [target, count] : waitingFor) {
        if (named++ == MaxTargetsNamed) {
            line += " and " + std::to_string(waitingFor.size() - MaxTargetsNamed) + " more targets;";
            break;
        }
        const std::string problem = ConnectProblem(KaPaxNet::URI_t(target.c_str()));
        line += " " + target + " (" + std::to_string(count) +
                "): " + (problem.empty() ? "the target was reached but did not take them" : problem) + ";";
    }
    std::fprintf(stderr, "%s next try in %.1f s\n", line.c_str(), intervalMs / 1000.0);
}

int Deliver(KaNuvSnf::SnfClient& client, const Settings& s) {
    // Nothing else adds requests meanwhile: the buffer directory belongs to this process.
    const int initial = client.GetRequestCount();
    Finished finished(initial);
    client.RegisterForNotification(&finished);
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                 std::chrono::duration<double>(s.forSeconds > 0 ? s.forSeconds : 1e9));
    if (!client.StartDelivery()) {
        client.RegisterForNotification(nullptr);
        std::fprintf(stderr, "nuvsnf: delivery did not start\n");
        return 2;
    }
    // Woken once every request there was has finished (a finished request is told before it
    // leaves the buffer); the look at the buffer, for requests that leave without being told,
    // runs at most twice a second.
    auto looked = start;
    // A round that leaves requests waiting is told once per delivery interval (the scheduler's
    // scan), from the first interval on, while nothing finishes meanwhile.
    int intervalMs = KaPaxConfig::ConfigNamespace_t(KaPaxStr::String_t("nuv.snf")).Open().GetInt("DELIVERY_INTERVAL");
    if (intervalMs <= 0) intervalMs = DefaultDeliveryIntervalMs;
    const auto reportEvery = std::chrono::milliseconds(std::max(intervalMs, MinReportIntervalMs));
    auto reported = start;
    int finishedAtReport = 0;
    bool left = true;
    while (std::chrono::steady_clock::now() < end) {
        if (finished.Count() >= initial || client.GetRequestCount() == 0) {
            left = false;
            break;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now - looked >= std::chrono::milliseconds(500)) {
            looked = now;
            if (!SomethingToDeliver(client)) {
                left = false;
                break;
            }
        }
        if (now - reported >= reportEvery) {
            reported = now;
            if (finished.Count() == finishedAtReport) ReportWaiting(client, intervalMs);
            finishedAtReport = finished.Count();
        }
        finished.Wait(
            std::min(std::chrono::duration_cast<std::chrono::milliseconds>(end - now) + std::chrono::milliseconds(1),
                     std::chrono::milliseconds(Finished::OutputFlushMs)));
        finished.Flush();
    }
    client.StopDelivery();
    client.RegisterForNotification(nullptr);
    finished.Flush();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const int count = finished.Count();
    std::fprintf(stderr, "%d requests in %.3f s: %.0f req/s\n", count, seconds, seconds > 0 ? count / seconds : 0.0);
    if (left) std::fprintf(stderr, "nuvsnf: %d requests still buffered\n", client.GetRequestCount());
    return finished.Failed() > 0 ? 1 : 0;
}

void PrintTargets(const KaNuvSnf::RequestStatus& status) {
    for (status.Reset(); !status.IsAtEnd(); status.Next()) {
        const KaNuvSnf::TargetStatusInfo* info = status.GetCurrent();
        std::printf("%.*s %s\n", info->target.GetLength(), info->target.GetData(), StateName(info->status));
    }
}

int Run(KaNuvSnf::SnfClient& client, const Settings& s) {
    switch (s.command) {
        case Command::Send: return Send(client, s);
        case Command::Deliver: return Deliver(client, s);
        case Command::List: {
            const KaNuvSnf::KeyList rids = client.GetAllRIDs();
            for (rids.Reset(); !rids.IsAtEnd(); rids.Next())
                std::printf("%u %s\n", rids.GetCurrentKey(), StateName(client.GetRequestStatus(rids.GetCurrentKey())));
            return 0;
        }
        case Command::Status: {
            const KaNuvSnf::RequestStatus status = client.GetTargetStatusInfo(s.rid);
            if (status.GetTargetCount() == 0) {
                std::fprintf(stderr, "nuvsnf: no request %u in the buffer\n", s.rid);
                return 2;
            }
            std::printf("%u %s\n", s.rid, StateName(status.GetStatus()));
            PrintTargets(status);
            return 0;
        }
        case Command::Cancel:
            if (s.byPattern) {
                std::printf("%d\n", client.CancelRequest(KaPaxStr::String_t(s.pattern.c_str())));
                return 0;
            }
            // The store answers a cancel of a request it does not hold as done: say so, as status does.
            if (client.GetTargetStatusInfo(s.rid).GetTargetCount() == 0) {
                std::fprintf(stderr, "nuvsnf: no request %u in the buffer\n", s.rid);
                return 2;
            }
            if (client.CancelRequest(s.rid)) return 0;
            std::fprintf(stderr, "nuvsnf: request %u was not canceled\n", s.rid);
            return 2;
        case Command::Retarget:
            if (s.targetId.empty())
                client.ChangeTarget(KaPaxNet::URI_t(s.words[0].c_str()), KaPaxNet::URI_t(s.words[1].c_str()));
            else
                client.ChangeTarget(KaPaxNet::URI_t(s.words[0].c_str()), KaPaxNet::URI_t(s.words[1].c_str()),
                                    KaPaxStr::String_t(s.targetId.c_str()));
            return 0;
        case Command::Clear: std::printf("%d\n", client.ClearMsgBuffer()); return 0;
        case Command::Dump: {
            KaNuvSnf::SnfStore* store = client->GetStore();
            KaPaxIo::CharArrayOutputStream_t out;
            store->GetRequestStore()->WriteXmlFile(out);
            store->GetTargetStore()->WriteXmlFile(out);
            std::fwrite(out.GetData(), 1, static_cast<size_t>(out.GetLength()), stdout);
            return 0;
        }
        case Command::None: break;
    }
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Settings s;
    KaPaxConfig::ConfigUpdate_t sets;
    std::string error;
    const bool parsed = Parse(argc, argv, s, sets, error);
    if (const int exit = ExampleOptions::CommandLineExit(parsed, s.help, "nuvsnf", error, Usage); exit >= 0)
        return exit;
    ::signal(SIGPIPE, SIG_IGN);
    try {
        if (!s.app.empty()) KaPaxRuntime::App_t::SetName(s.app.c_str());
        if (!sets.IsEmpty()) sets.Apply(false);
        if (s.sync) {
            // The store reads this key from the product's resource group only.
            KaPaxConfig::ConfigUpdate_t sync(KaPaxRuntime::App_t::GetKAResourceGroup());
            sync.SetAttr("nuv.snf", "SYNC_FILES_ON_FLUSH", "true");
            sync.Apply(false);
        }
        KaPaxConfig::Configuration_t configuration;
        if (!s.dir.empty())
            configuration.SetAttrValue("BUFFER_PATH", std::filesystem::absolute(s.dir).string().c_str());
        if (!s.limit.empty()) configuration.SetAttrValue("MAX_FILE_BUFFER_SIZE", s.limit.c_str());
        KaNuvSnf::SnfClient client(configuration, KaNuvHttp::HttpClient(configuration), false);
        return Run(client, s);
    } catch (const KaPaxMsg::Exception_t& e) {
        std::fprintf(stderr, "nuvsnf: %s\n", ExampleOptions::ErrorText(e).c_str());
        return 2;
    }
}
