// The nuvsnf example as built: requests sent directly and buffered to a python3 peer on loopback,
// delivered, listed, canceled, retargeted and cleared; its exit codes and usage; and the crash test
// (send and deliver killed with SIGKILL at random moments and restarted), bounded for CI.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/mount.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>
#include "KaNuvHttp/support/ClientTestSupport.h"
#include "KaNuvHttp/support/ServerTestSupport.h"
#include "examples/ExampleProcess.h"

namespace {

using KaNuvExampleTest::Sha256Hex;
using KaNuvServerTest::ProcessResult;
namespace fs = std::filesystem;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// "<first> <second>" lines as pairs.
std::vector<std::pair<std::string, std::string>> Pairs(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const std::string& line : Lines(text)) {
        const size_t space = line.find(' ');
        pairs.emplace_back(line.substr(0, space), space == std::string::npos ? "" : line.substr(space + 1));
    }
    return pairs;
}

// The python3 peer of the crash test, alone: each body it takes comes as "<method> <path> <sha256>".
class Peer : public KaNuvExampleTest::ExampleProcess {
public:
    explicit Peer(const std::string& home)
        : ExampleProcess("/usr/bin/python3", "nuvsnf-peer", {NUVSNF_CRASH_PY, "peer"}, home) {}
    std::string Url(const std::string& path = "/snf") const {
        return "http://127.0.0.1:" + std::to_string(Port()) + path;
    }
    // The next body's "<method> <path> <sha256>", "" when none came within 60 seconds.
    std::string Next() { return ReadLine(std::chrono::seconds(60)); }
};

class NuvsnfTest : public testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "kanuv-nuvsnf-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        fs::create_directories(dir_ + "/home");
        buffer_ = dir_ + "/buffer";
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    // nuvsnf on this test's buffer directory.
    ProcessResult Snf(std::vector<std::string> args, int timeoutMs = 120000) {
        args.insert(args.begin(), {NUVSNF_PATH, "--dir", buffer_});
        return KaNuvServerTest::Run(args, timeoutMs);
    }
    // The files left in the buffer directory other than the data files and their copies.
    std::vector<std::string> BodyFiles() const {
        std::vector<std::string> found;
        std::error_code ignored;
        for (auto it = fs::recursive_directory_iterator(buffer_, ignored); it != fs::recursive_directory_iterator();
             it.increment(ignored)) {
            const std::string name = it->path().filename().string();
            if (it->is_regular_file() && !name.starts_with("requests.dat") && !name.starts_with("targets.dat"))
                found.push_back(it->path().string());
        }
        return found;
    }
    // The store's directory, ending with "/": it lies below the one given (the application's name is added).
    std::string StoreDir() const {
        for (const auto& e : fs::recursive_directory_iterator(buffer_))
            if (e.path().filename() == "requests.dat") return e.path().parent_path().string() + "/";
        return "";
    }
    // Each body file's bytes, by path.
    std::map<std::string, std::string> BodyBytes() const {
        std::map<std::string, std::string> bodies;
        for (const std::string& path : BodyFiles()) bodies[path] = ReadBytes(path);
        return bodies;
    }
    // The copies of damaged data files in the store's directory.
    size_t DamagedCopies() const {
        size_t n = 0;
        for (const auto& e : fs::directory_iterator(StoreDir()))
            n += e.path().filename().string().find(".corrupt-") != std::string::npos ? 1 : 0;
        return n;
    }
    static std::string ReadBytes(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static void WriteBytes(const std::string& path, const std::string& bytes) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << bytes;
    }

    std::string dir_, buffer_;
};

TEST_F(NuvsnfTest, HelpNamesTheSettingForServersOfOtherMakersAndBadCommandLinesExit2) {
    const ProcessResult help = KaNuvServerTest::Run({NUVSNF_PATH, "--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("--set nuv.http:NUV_SERVER=false"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("Expect: 100-continue"), std::string::npos);
    for (const std::vector<std::string>& bad :
         std::vector<std::vector<std::string>>{{},
                                               {"fly"},
                                               {"send"},
                                               {"send", "http://a/", "http://b/"},
                                               {"send", "http://a/", "--random", "x"},
                                               {"send", "http://a/", "-d", "x", "--random", "5"},
                                               {"send", "http://a/", "-n", "0"},
                                               {"send", "http://a/", "--seed", "4"},
                                               {"deliver", "--for", "-1"},
                                               {"status"},
                                               {"status", "0"},
                                               {"cancel", "x"},
                                               {"retarget", "http://a/"},
                                               {"list", "more"},
                                               {"--limit", "-5", "list"}}) {
        std::vector<std::string> args = {NUVSNF_PATH};
        args.insert(args.end(), bad.begin(), bad.end());
        const ProcessResult r = KaNuvServerTest::Run(args);
        EXPECT_EQ(r.exitCode, 2) << testing::PrintToString(bad);
        EXPECT_TRUE(r.err.starts_with("nuvsnf: ")) << r.err;
        EXPECT_NE(r.err.find("usage: nuvsnf"), std::string::npos) << r.err;
    }
}

TEST_F(NuvsnfTest, ASmallBodyGoesDirectlyWithRid0AndTheDigestOfWhatArrived) {
    Peer peer(dir_ + "/home");
    ASSERT_GT(peer.Port(), 0) << peer.Errors();
    const ProcessResult r = Snf({"send", peer.Url(), "-d", "hello, store and forward", "-X", "POST"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string sha = Sha256Hex("hello, store and forward");
    EXPECT_EQ(r.out, "0 " + sha + "\n");
    EXPECT_EQ(peer.Next(), "POST /snf " + sha);
    EXPECT_TRUE(BodyFiles().empty());
}

TEST_F(NuvsnfTest, BufferedRequestsAreListedThenDeliveredAndLeaveNoBodyFile) {
    Peer peer(dir_ + "/home");
    ASSERT_GT(peer.Port(), 0) << peer.Errors();
    const ProcessResult sent = Snf({"send", peer.Url(), "--buffered", "--random", "150000", "-n", "3"});
    ASSERT_EQ(sent.exitCode, 0) << sent.err;
    const auto written = Pairs(sent.out);
    ASSERT_EQ(written.size(), 3u) << sent.out;
    std::set<std::string> shas;
    for (const auto& [rid, sha] : written) {
        EXPECT_GT(std::stoul(rid), 0u);
        EXPECT_EQ(sha.size(), 64u);
        shas.insert(sha);
    }
    EXPECT_EQ(shas.size(), 3u) << "a fresh body for each request";
    EXPECT_EQ(BodyFiles().size(), 3u);

    const ProcessResult listed = Snf({"list"});
    ASSERT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_EQ(Lines(listed.out),
              (std::vector<std::string>{written[0].first + " SNF_PENDING", written[1].first + " SNF_PENDING",
                                        written[2].first + " SNF_PENDING"}));
    const ProcessResult status = Snf({"status", written[1].first});
    ASSERT_EQ(status.exitCode, 0) << status.err;
    EXPECT_EQ(Lines(status.out),
              (std::vector<std::string>{written[1].first + " SNF_PENDING", peer.Url() + " SNF_PENDING"}));

    const ProcessResult delivered = Snf({"deliver", "--for", "90"});
    ASSERT_EQ(delivered.exitCode, 0) << delivered.err;
    std::set<std::string> reported;
    for (const auto& [rid, state] : Pairs(delivered.out)) {
        EXPECT_EQ(state, "SNF_DELIVERED");
        reported.insert(rid);
    }
    EXPECT_EQ(reported, (std::set<std::string>{written[0].first, written[1].first, written[2].first}));
    std::set<std::string> arrived;
    for (int i = 0; i < 3; ++i) {
        const std::string line = peer.Next();
        arrived.insert(line.substr(line.rfind(' ') + 1));
    }
    EXPECT_EQ(arrived, shas);
    EXPECT_TRUE(BodyFiles().empty());
    EXPECT_EQ(Snf({"list"}).out, "");
}

TEST_F(NuvsnfTest, ARequestThatEndsOtherThanDeliveredMakesDeliverExit1) {
    Peer peer(dir_ + "/home");
    ASSERT_GT(peer.Port(), 0) << peer.Errors();
    const ProcessResult sent = Snf({"send", peer.Url("/status/404"), "--buffered", "-d", "x"});
    ASSERT_EQ(sent.exitCode, 0) << sent.err;
    const std::string rid = Pairs(sent.out).at(0).first;
    const ProcessResult delivered = Snf({"deliver", "--for", "90"});
    EXPECT_EQ(delivered.exitCode, 1) << delivered.err;
    EXPECT_EQ(delivered.out, rid + " SNF_FAILED\n");
    EXPECT_TRUE(BodyFiles().empty());
}

// Against a target that is down, deliver says each round what waits and why, and --for ends it.
TEST_F(NuvsnfTest, DeliverToATargetThatIsDownReportsEachRoundOnStandardError) {
    const int port = KaNuvExampleTest::FreePort();
    ASSERT_GT(port, 0);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/down";
    ASSERT_EQ(Snf({"send", url, "--buffered", "-d", "x"}).exitCode, 0);
    const ProcessResult delivered = Snf({"deliver", "--for", "4"});
    EXPECT_EQ(delivered.exitCode, 0) << delivered.err;
    EXPECT_EQ(delivered.out, "");
    const std::string round = "nuvsnf: 1 request not delivered yet; " + url +
                              " (1): cannot connect to 127.0.0.1:" + std::to_string(port) +
                              ": Connection refused; next try in 1.0 s\n";
    size_t rounds = 0;
    for (size_t at = delivered.err.find(round); at != std::string::npos; at = delivered.err.find(round, at + 1))
        ++rounds;
    EXPECT_GE(rounds, 2u) << delivered.err;
    EXPECT_NE(delivered.err.find("nuvsnf: 1 requests still buffered"), std::string::npos) << delivered.err;
    EXPECT_NE(Snf({"list"}).out.find(" SNF_PENDING\n"), std::string::npos) << "the request stays buffered";
}

TEST_F(NuvsnfTest, CancelRetargetAndClearChangeWhatIsBuffered) {
    Peer peer(dir_ + "/home");
    ASSERT_GT(peer.Port(), 0) << peer.Errors();
    const std::string dead = "http://127.0.0.1:9/dead";
    const ProcessResult sent = Snf({"send", dead, "--to", "http://127.0.0.1:9/other", "-d", "abc", "-n", "4"});
    ASSERT_EQ(sent.exitCode, 0) << sent.err;
    const auto written = Pairs(sent.out);
    ASSERT_EQ(written.size(), 4u);

    // One request canceled outright; the second target of all of them by pattern.
    EXPECT_EQ(Snf({"cancel", written[0].first}).exitCode, 0);
    const ProcessResult byPattern = Snf({"cancel", "--pattern", "http://127.0.0.1:9/oth*"});
    EXPECT_EQ(byPattern.exitCode, 0) << byPattern.err;
    EXPECT_EQ(byPattern.out, "0\n") << "each request still waits for its first target";
    const ProcessResult status = Snf({"status", written[1].first});
    EXPECT_EQ(Lines(status.out), (std::vector<std::string>{written[1].first + " SNF_FAILED", dead + " SNF_PENDING",
                                                           "http://127.0.0.1:9/other SNF_CANCELED"}));
    EXPECT_EQ(Snf({"status", written[0].first}).exitCode, 2);

    // What waits for the dead target goes to the peer instead.
    const ProcessResult moved = Snf({"retarget", dead, peer.Url("/moved")});
    ASSERT_EQ(moved.exitCode, 0) << moved.err;
    const ProcessResult delivered = Snf({"deliver", "--for", "90"});
    EXPECT_EQ(delivered.exitCode, 1) << "the canceled targets leave the requests failed: " << delivered.out;
    EXPECT_EQ(Pairs(delivered.out).size(), 3u) << delivered.out;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(peer.Next(), "PUT /moved " + Sha256Hex("abc"));

    ASSERT_EQ(Snf({"send", dead, "--buffered", "-d", "x", "-n", "2"}).exitCode, 0);
    const ProcessResult dump = Snf({"dump"});
    EXPECT_EQ(dump.exitCode, 0) << dump.err;
    EXPECT_NE(dump.out.find("<"), std::string::npos);
    EXPECT_NE(dump.out.find(dead), std::string::npos) << dump.out;
    const ProcessResult cleared = Snf({"clear"});
    EXPECT_EQ(cleared.exitCode, 0) << cleared.err;
    EXPECT_EQ(cleared.out, "2\n");
    EXPECT_EQ(Snf({"list"}).out, "");
    EXPECT_TRUE(BodyFiles().empty());
}

TEST_F(NuvsnfTest, AFailureExits2WithTheLibrarysMessage) {
    // Over the buffer limit: the library's message, nothing printed for the request.
    const ProcessResult over = Snf({"--limit", "2000", "send", "http://127.0.0.1:9/x", "--random", "5000"});
    EXPECT_EQ(over.exitCode, 2);
    EXPECT_EQ(over.out, "");
    EXPECT_TRUE(over.err.starts_with("nuvsnf: ")) << over.err;
    EXPECT_TRUE(BodyFiles().empty());
}

// A request the buffer does not hold: status and cancel both exit 2 and say so; one it holds is
// canceled with exit 0.
TEST_F(NuvsnfTest, CancelOfAnUnknownRequestExits2WithAMessageAsStatusDoes) {
    const ProcessResult sent = Snf({"send", "http://127.0.0.1:9/dead", "--buffered", "-d", "abc"});
    ASSERT_EQ(sent.exitCode, 0) << sent.err;
    const std::string rid = Pairs(sent.out).at(0).first;
    for (const char* command : {"status", "cancel"}) {
        SCOPED_TRACE(command);
        const ProcessResult unknown = Snf({command, "99"});
        EXPECT_EQ(unknown.exitCode, 2);
        EXPECT_EQ(unknown.out, "");
        EXPECT_EQ(unknown.err, "nuvsnf: no request 99 in the buffer\n");
    }
    const ProcessResult canceled = Snf({"cancel", rid});
    EXPECT_EQ(canceled.exitCode, 0) << canceled.err;
    EXPECT_EQ(Snf({"list"}).out, "");
    EXPECT_EQ(Snf({"cancel", rid}).exitCode, 2);
}

// A read-only bind mount of a directory over itself while the object lives; `error` says why there
// is none (not root).
struct ReadOnlyMount {
    explicit ReadOnlyMount(const std::string& path) : path(path) {
        if (::mount(path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            error = std::strerror(errno);
            return;
        }
        mounted = true;
        if (::mount(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
            error = std::strerror(errno);
    }
    ~ReadOnlyMount() {
        if (mounted) ::umount2(path.c_str(), MNT_DETACH);
    }
    ReadOnlyMount(const ReadOnlyMount&) = delete;
    ReadOnlyMount& operator=(const ReadOnlyMount&) = delete;

    std::string path;
    std::string error;
    bool mounted = false;
};

// The buffer on a read-only file system (a read-only bind mount of it, made as root): every
// command exits 2 and says which file could not be opened and why in words, without the library's
// function names.
TEST_F(NuvsnfTest, EveryCommandOnAReadOnlyStoreNamesTheFileAndTheReadOnlyFileSystem) {
    ASSERT_EQ(Snf({"send", "http://127.0.0.1:9/dead", "--buffered", "-d", "abc"}).exitCode, 0);
    const std::string store = StoreDir();
    ASSERT_FALSE(store.empty());
    const ReadOnlyMount readOnly(buffer_);
    if (!readOnly.mounted) GTEST_SKIP() << "no bind mount here (needs root): " << readOnly.error;
    ASSERT_EQ(readOnly.error, "");
    for (const std::vector<std::string>& command :
         std::vector<std::vector<std::string>>{{"list"},
                                               {"status", "1"},
                                               {"cancel", "1"},
                                               {"cancel", "--pattern", "*"},
                                               {"retarget", "http://127.0.0.1:9/dead", "http://127.0.0.1:9/other"},
                                               {"clear"},
                                               {"dump"},
                                               {"deliver", "--for", "1"},
                                               {"send", "http://127.0.0.1:9/dead", "--buffered", "-d", "x"}}) {
        SCOPED_TRACE(testing::PrintToString(command));
        const ProcessResult r = Snf(command);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.err, "nuvsnf: nuv-154: " + store + "requests.dat cannot be opened: Read-only file system\n");
        EXPECT_EQ(r.err.find("RandomAccessFile"), std::string::npos) << r.err;
    }
}

// A buffer directory still to be made on a read-only file system: the failure names the directory
// and gives the system's words for why it could not be made.
TEST_F(NuvsnfTest, ABufferThatCannotBeMadeOnAReadOnlyFileSystemSaysWhy) {
    fs::create_directories(buffer_);
    const ReadOnlyMount readOnly(buffer_);
    if (!readOnly.mounted) GTEST_SKIP() << "no bind mount here (needs root): " << readOnly.error;
    ASSERT_EQ(readOnly.error, "");
    for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
             {"list"}, {"send", "http://127.0.0.1:9/dead", "--buffered", "-d", "x"}}) {
        SCOPED_TRACE(testing::PrintToString(command));
        const ProcessResult r = Snf(command);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_NE(r.err.find("nuv-151: Failed to create buffer directory: " + buffer_ + "/"), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("Read-only file system (errno " + std::to_string(EROFS) + ")"), std::string::npos)
            << r.err;
    }
}

// One damaged byte in the target count of the third of ten buffered requests: every start says so
// on standard error (ERROR, the file, the offset), lists and delivers the nine others with the
// bodies they were sent with, and keeps the third one's body for the copy of the file.
TEST_F(NuvsnfTest, ADamagedRecordIsReportedAndTheRequestsAfterItAreDelivered) {
    Peer peer(dir_ + "/home");
    ASSERT_GT(peer.Port(), 0) << peer.Errors();
    const ProcessResult sent = Snf({"send", peer.Url(), "--buffered", "--random", "3000", "-n", "10"});
    ASSERT_EQ(sent.exitCode, 0) << sent.err;
    const auto written = Pairs(sent.out);
    ASSERT_EQ(written.size(), 10u);
    ASSERT_FALSE(StoreDir().empty());
    const std::string data = StoreDir() + "requests.dat";
    std::string bytes = ReadBytes(data);
    auto at32 = [&](size_t at) {
        return (uint32_t(uint8_t(bytes[at])) << 24) | (uint32_t(uint8_t(bytes[at + 1])) << 16) |
               (uint32_t(uint8_t(bytes[at + 2])) << 8) | uint32_t(uint8_t(bytes[at + 3]));
    };
    size_t third = 1;
    for (int i = 0; i < 2; ++i) third += 30 + 8 * size_t(at32(third + 18)) + at32(third + 22) + at32(third + 26);
    ASSERT_EQ(std::to_string(at32(third + 1)), written[2].first);
    bytes[third + 18] = static_cast<char>(bytes[third + 18] ^ 0x10);
    WriteBytes(data, bytes);

    const ProcessResult listed = Snf({"list"});
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    std::vector<std::string> expected;
    for (size_t i = 0; i < written.size(); ++i)
        if (i != 2) expected.push_back(written[i].first + " SNF_PENDING");
    EXPECT_EQ(Lines(listed.out), expected);
    EXPECT_NE(listed.err.find("ERROR"), std::string::npos) << listed.err;
    EXPECT_NE(listed.err.find(data), std::string::npos) << listed.err;
    EXPECT_NE(listed.err.find("offsets " + std::to_string(third) + "-"), std::string::npos) << listed.err;
    EXPECT_NE(listed.err.find("the 9 requests read around them are kept"), std::string::npos) << listed.err;

    const ProcessResult delivered = Snf({"deliver", "--for", "90"});
    ASSERT_EQ(delivered.exitCode, 0) << delivered.err;
    EXPECT_EQ(Pairs(delivered.out).size(), 9u) << delivered.out;
    std::set<std::string> arrived;
    for (int i = 0; i < 9; ++i) {
        const std::string line = peer.Next();
        arrived.insert(line.substr(line.rfind(' ') + 1));
    }
    std::set<std::string> shas;
    for (size_t i = 0; i < written.size(); ++i)
        if (i != 2) shas.insert(written[i].second);
    EXPECT_EQ(arrived, shas);
    // Only the damaged request's body is left, for whoever recovers it from the copy.
    EXPECT_EQ(BodyFiles().size(), 1u);
}

// A clear that cannot rewrite the buffer (the name of its new generation is held by a directory,
// which even root cannot unlink) fails with exit 2 and the library's message, and every request is
// still there; once the directory is gone the clear succeeds.
TEST_F(NuvsnfTest, AClearThatCannotRewriteTheBufferExits2AndRemovesNothing) {
    const ProcessResult sent = Snf({"send", "http://127.0.0.1:9/dead", "--buffered", "-d", "abc", "-n", "4"});
    ASSERT_EQ(sent.exitCode, 0) << sent.err;
    ASSERT_FALSE(StoreDir().empty());
    const std::string held = StoreDir() + "requests.dat.new";
    fs::create_directories(held + "/held");
    const ProcessResult cleared = Snf({"clear"});
    EXPECT_EQ(cleared.exitCode, 2) << cleared.out << cleared.err;
    EXPECT_EQ(cleared.out, "");
    EXPECT_NE(cleared.err.find("nuv-171"), std::string::npos) << cleared.err;
    EXPECT_EQ(Lines(Snf({"list"}).out).size(), 4u);
    EXPECT_EQ(BodyFiles().size(), 4u);
    fs::remove_all(held);
    const ProcessResult again = Snf({"clear"});
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(again.out, "4\n");
    EXPECT_EQ(Snf({"list"}).out, "");
}

// A directory held at the name a clear needs to empty the target file: the clear exits 2 naming that
// name, not another (the requests are gone by then: their file was emptied first).
TEST_F(NuvsnfTest, AClearThatCannotEmptyTheTargetFileExits2AndNamesIt) {
    for (const std::string name : {"targets.dat.new", "targets.dat~"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(Snf({"send", "http://127.0.0.1:9/dead", "--buffered", "-d", "abc", "-n", "2"}).exitCode, 0);
        const std::string held = StoreDir() + name;
        fs::create_directories(held + "/held");
        const ProcessResult cleared = Snf({"clear"});
        EXPECT_EQ(cleared.exitCode, 2) << cleared.out << cleared.err;
        EXPECT_NE(cleared.err.find("nuv-171"), std::string::npos) << cleared.err;
        EXPECT_NE(cleared.err.find("'" + held + "'"), std::string::npos) << cleared.err;
        fs::remove_all(held);
        EXPECT_EQ(Snf({"clear"}).exitCode, 0);
    }
}

// The last record damaged (its method no token): the start keeps the body no record names now, and
// the requests sent next take IDs above it and leave its bytes as they were.
TEST_F(NuvsnfTest, ADamagedLastRecordFollowedByNewSendsOverwritesNoKeptBody) {
    const ProcessResult sent = Snf({"send", "http://127.0.0.1:9/dead", "--buffered", "-d", "old", "-n", "3"});
    ASSERT_EQ(sent.exitCode, 0) << sent.err;
    const std::string highest = Pairs(sent.out).back().first;
    const std::string data = StoreDir() + "requests.dat";
    std::string bytes = ReadBytes(data);
    bytes.back() = '\x01';
    WriteBytes(data, bytes);
    fs::remove(data + "~");
    const std::map<std::string, std::string> kept = BodyBytes();
    ASSERT_EQ(kept.size(), 3u);
    const ProcessResult again = Snf({"send", "http://127.0.0.1:9/dead", "--buffered", "-d", "new", "-n", "3"});
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_NE(again.err.find("ERROR"), std::string::npos) << again.err;
    for (const auto& [rid, sha] : Pairs(again.out)) EXPECT_GT(std::stoul(rid), std::stoul(highest)) << again.out;
    const std::map<std::string, std::string> after = BodyBytes();
    for (const auto& [path, body] : kept) {
        ASSERT_TRUE(after.count(path)) << path;
        EXPECT_EQ(after.at(path), body) << path;
    }
    EXPECT_EQ(after.size(), 6u);
}

// Forty starts of a damaged request file leave at most three copies of it; a clear removes them and
// the generation before the empty one.
TEST_F(NuvsnfTest, FortyDamagedStartsLeaveAtMostThreeCopies) {
    ASSERT_EQ(Snf({"send", "http://127.0.0.1:9/dead", "--buffered", "-d", "abc", "-n", "3"}).exitCode, 0);
    const std::string data = StoreDir() + "requests.dat";
    std::string damaged = ReadBytes(data);
    damaged.back() = '\x01';
    for (int start = 0; start < 40; ++start) {
        WriteBytes(data, damaged);
        const ProcessResult listed = Snf({"list"});
        ASSERT_EQ(listed.exitCode, 0) << listed.err;
        ASSERT_EQ(Lines(listed.out).size(), 2u) << listed.out;
    }
    EXPECT_LE(DamagedCopies(), 3u);
    EXPECT_GE(DamagedCopies(), 1u);
    ASSERT_EQ(Snf({"clear"}).exitCode, 0);
    EXPECT_EQ(DamagedCopies(), 0u);
    EXPECT_FALSE(fs::exists(data + "~"));
    EXPECT_TRUE(BodyFiles().empty());
}

// The crash test, bounded: two rounds of up to 6 send kills and 4 deliver kills, no new kill after
// 45 s. bench/snf/snf-crash.sh runs the same with 1,000 kills.
TEST_F(NuvsnfTest, SendAndDeliverKilledAtRandomMomentsLoseNothingAndLeaveNoBodyFile) {
    const ProcessResult r = KaNuvServerTest::Run(
        {"python3", NUVSNF_CRASH_PY, "--nuvsnf", NUVSNF_PATH, "--work", dir_ + "/crash", "--rounds", "2",
         "--send-kills", "6", "--deliver-kills", "4", "--count", "20", "--deliver-seconds", "30", "--seconds", "45"},
        110000);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("failures 0"), std::string::npos) << r.out << r.err;
}

}  // namespace
