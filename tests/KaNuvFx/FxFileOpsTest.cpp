// The file work of the file-transfer server over loopback: the replies of downloads, probes
// and uploads, what an upload leaves in the temporary directory when it fails, and names that
// try to leave the directories (a canary file outside must keep its content and its time).
#include "KaNuvFx/FxFileOps.h"
#include "KaNuvFx/FxGather.h"
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "KaNuvFx/support/FxServerFixture.h"
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvHttp/HttpHeaderKey.h"
#include "KaNuvHttp/HttpInputResponse.h"
#include "KaNuvHttp/HttpOutputRequest.h"
#include "KaNuvFx/FxClient.h"
#include "KaNuvFx/FxTransfer.h"
#include "KaNuvHttp/support/WireTap.h"
#include "KaPaxIo/FileDescriptor_t.h"
#include "platform/KaSec/TestPki.h"
#include "support/ChildTestRun.h"
#include "support/StreamFakes.h"

namespace {

using KaNuvFxTest::Base64;
using KaNuvFxTest::ReadFile;
using KaNuvFxTest::WriteFile;
using KaNuvRpcTest::HeadField;
using KaNuvRpcTest::RawAnswer;
namespace fs = std::filesystem;

class FxFileOpsTest : public KaNuvFxTest::FxServerFixture {
protected:
    void SetUp() override {
        FxServerFixture::SetUp();
        canary = dirs.Sub("outside/canary");
        WriteFile(canary, "canary");
        ASSERT_EQ(::stat(canary.c_str(), &canaryStat), 0);
        server = MountNew();
    }
    void TearDown() override {
        struct stat now {};
        EXPECT_EQ(::stat(canary.c_str(), &now), 0);
        EXPECT_EQ(ReadFile(canary), "canary");
        EXPECT_EQ(now.st_mtim.tv_sec, canaryStat.st_mtim.tv_sec);
        EXPECT_EQ(now.st_mtim.tv_nsec, canaryStat.st_mtim.tv_nsec);
        EXPECT_EQ(now.st_ino, canaryStat.st_ino);
        EXPECT_FALSE(fs::exists(dirs.Sub("outside/fresh")));
        FxServerFixture::TearDown();
        for (const std::string& dir : smallMounts) EXPECT_EQ(::umount2(dir.c_str(), MNT_DETACH), 0) << dir;
    }
    // A small file system (1 MiB) mounted at `dir` until the test ends; false when this process
    // may not mount one. Its root is this user's alone (a temporary directory others may write
    // would hold the server's own work directory).
    bool MountSmallFileSystem(const std::string& dir) {
        fs::create_directories(dir);
        if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m,mode=0700") != 0) return false;
        smallMounts.push_back(dir);
        return true;
    }

    static std::string Name(const std::string& name) { return "Filename: " + Base64(name); }
    // The files and links in a directory (not below it).
    static std::vector<std::string> Entries(const std::string& dir) {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
        return names;
    }
    // An exchange whose reply keeps the connection: read without waiting for an end.
    RawAnswer KeepAlive(const std::string& request) { return Exchange(request, false); }
    static bool Closes(const RawAnswer& a) {
        return a.closed && KaNuvMsgTestLower(HeadField(a.head, "connection")) == "close";
    }
    static std::string KaNuvMsgTestLower(std::string s) {
        for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    }
    static bool Chunked(const RawAnswer& a) {
        return KaNuvMsgTestLower(HeadField(a.head, "transfer-encoding")) == "chunked" &&
               HeadField(a.head, "content-length").empty();
    }
    // A refusal of the table: the status, "Content-Length: 0" and the connection closed.
    void ExpectRefusal(const RawAnswer& a, int status, const std::string& what) {
        EXPECT_EQ(a.status, status) << what << "\n" << a.head;
        EXPECT_EQ(HeadField(a.head, "content-length"), "0") << what;
        EXPECT_TRUE(Closes(a)) << what << "\n" << a.head;
    }
    static std::string Pattern(size_t n) {
        std::string s(n, '\0');
        for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i * 7 % 26);
        return s;
    }

    std::string canary;
    struct stat canaryStat {};
    std::vector<std::string> smallMounts;
    KaNuvFx::FxServer server;
};

// X2: a name that leaves its directory, for every method that works on files.
TEST_F(FxFileOpsTest, RefusedNamesGet400AndTheConnectionCloses) {
    WriteFile(base + "/x", "x");
    const std::string names[] = {"../../etc/passwd",     "a/../../x", "..",     "a\\..\\x",
                                 std::string("a\0b", 3), "\xff\xfe",  "caf\xe9"};
    for (const std::string& name : names) {
        const std::string field = Name(name);
        ExpectRefusal(Exchange(Request("GET", "/nuvfxserver/x", {field})), 400, "GET " + field);
        ExpectRefusal(Exchange(Request("HEAD", "/nuvfxserver/x", {field})), 400, "HEAD " + field);
        ExpectRefusal(Exchange(Put("/nuvfxserver/x", "evil", {field})), 400, "PUT " + field);
    }
    // Not Base64 at all.
    ExpectRefusal(Exchange(Request("GET", "/nuvfxserver/x", {"Filename: !!!!"})), 400, "not Base64");
    ExpectRefusal(Exchange(Put("/nuvfxserver/x", "evil", {"Filename: YQ"})), 400, "bad length");
    EXPECT_TRUE(Entries(upload).empty());
    EXPECT_TRUE(Entries(temp).empty());
}

TEST_F(FxFileOpsTest, DotsInsideANameAreServedAndDotSegmentsOfThePathStayInside) {
    WriteFile(base + "/a..b", "dots inside");
    RawAnswer a = KeepAlive(Request("GET", "/nuvfxserver/ignored", {Name("a..b")}));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "dots inside");
    // The URI path's test: ".." anywhere in what reaches the file server.
    ExpectRefusal(Exchange(Request("GET", "/nuvfxserver/a..b")), 400, "URI a..b");
    ExpectRefusal(Exchange(Request("HEAD", "/nuvfxserver/a..b")), 400, "HEAD URI a..b");
    ExpectRefusal(Exchange(Put("/nuvfxserver/x..", "evil")), 400, "PUT URI x..");
    // The HTTP server resolves dot segments, "%2e%2e" among them, before routing: what is left
    // inside the file server's path is served from inside, what leaves it never reaches it.
    WriteFile(base + "/y", "y");
    for (const char* path : {"/nuvfxserver/a/../y", "/nuvfxserver/a/%2e%2e/y", "/nuvfxserver/a/%2E%2e/y"}) {
        a = KeepAlive(Request("GET", path));
        EXPECT_EQ(a.status, 200) << path;
        EXPECT_EQ(a.body, "y") << path;
    }
    a = KeepAlive(Put("/nuvfxserver/a/%2e%2e/lit", "literal"));
    EXPECT_EQ(a.status, 200) << a.head;
    EXPECT_EQ(ReadFile(upload + "/lit"), "literal");
    for (const char* path : {"/nuvfxserver/%2e%2e/outside/canary", "/nuvfxserver/../outside/canary"}) {
        a = KeepAlive(Put(path, "evil"));
        EXPECT_NE(a.status, 200) << path;
        a = KeepAlive(Request("GET", path));
        EXPECT_NE(a.body, "canary") << path;
    }
}

TEST_F(FxFileOpsTest, SymbolicLinksOutOfTheDirectoriesLeadNowhere) {
    KaNuvServerTest::LogCapture log;
    const std::string outside = dirs.Sub("outside");
    for (const std::string& dir : {base, upload, temp}) {
        fs::create_symlink("/", dir + "/root");
        fs::create_symlink(outside, dir + "/out");
    }
    // Partial uploads whose names are links out of the temporary directory.
    fs::create_symlink(canary, temp + "/x.part");
    fs::create_symlink(outside + "/fresh", temp + "/y.part");

    for (const char* name : {"root/etc/passwd", "out/canary", "/out/canary"}) {
        ExpectRefusal(Exchange(Request("GET", "/nuvfxserver/f", {Name(name)})), 404, std::string("GET ") + name);
        RawAnswer a = KeepAlive(Request("HEAD", "/nuvfxserver/f", {Name(name)}));
        EXPECT_EQ(a.status, 404) << name;
        // An upload through a link out is the client's mistake, refused and logged as such.
        for (const char* mode : {"", "?Create", "?Append", "?Resume"}) {
            const int before = log.Count(1062);
            ExpectRefusal(Exchange(Put(std::string("/nuvfxserver/f") + mode, "overwritten", {Name(name)})), 403,
                          name + std::string(mode));
            EXPECT_EQ(log.Count(1062), before + 1) << log.All();
        }
    }
    EXPECT_NE(log.All().find("outside the base directory"), std::string::npos) << log.All();
    EXPECT_EQ(log.Count(985), 0) << log.All();
    ExpectRefusal(Exchange(Request("GET", "/nuvfxserver/out/canary")), 404, "URI path through a link");
    // The probe does not follow the partial upload out: it looks further, and finds nothing.
    RawAnswer a = KeepAlive(Request("HEAD", "/nuvfxserver/x", {Name("x")}));
    EXPECT_EQ(a.status, 404);
    // Resuming "x" or "y" makes a new file beside the links, never one through them.
    for (const char* name : {"x", "y"}) {
        a = KeepAlive(Put("/nuvfxserver/f?Resume", "resumed", {Name(name)}));
        EXPECT_EQ(a.status, 200) << name;
        EXPECT_EQ(ReadFile(upload + "/" + name), "resumed");
    }
    EXPECT_TRUE(fs::is_symlink(temp + "/x.part"));
    EXPECT_FALSE(fs::exists(outside + "/fresh"));
    EXPECT_FALSE(fs::exists("/etc/passwd.part"));
    for (const std::string& e : Entries(temp)) EXPECT_NE(e.rfind("NUVFX", 0), 0u) << e;
}

// G2: the whole file, 200 and chunked; the range forms; a start past the end at once.
TEST_F(FxFileOpsTest, DownloadsAreAlways200AndChunked) {
    const std::string content = Pattern(20000);
    WriteFile(base + "/f", content);
    RawAnswer a = KeepAlive(Request("GET", "/nuvfxserver/f"));
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(Chunked(a)) << a.head;
    EXPECT_TRUE(HeadField(a.head, "connection").empty()) << a.head;
    EXPECT_EQ(a.body, content);

    struct Case {
        const char* range;
        size_t first;
        size_t count;
    };
    const Case cases[] = {{"bytes=100-199", 100, 100}, {"bytes=19000-", 19000, 1000},   {"bytes=-100", 19900, 100},
                          {"bytes=0-0", 0, 1},         {"bytes=200-100", 0, 20000},     {"bytes=500", 0, 501},
                          {"items=0-10", 0, 20000},    {"bytes=19990-30000", 19990, 10}};
    for (const Case& c : cases) {
        a = KeepAlive(Request("GET", "/nuvfxserver/f", {std::string("Range: ") + c.range}));
        EXPECT_EQ(a.status, 200) << c.range;
        EXPECT_TRUE(Chunked(a)) << c.range;
        EXPECT_EQ(a.body, content.substr(c.first, c.count)) << c.range;
    }
}

TEST_F(FxFileOpsTest, AStartPastTheEndIsAnsweredAtOnceWithNoBody) {
    WriteFile(base + "/small", Pattern(100));
    for (const char* range : {"bytes=5000-", "bytes=100-", "bytes=2147483647-", "bytes=100-200"}) {
        // A body that did not end would hold the reader until its half-minute read time-out.
        KaNuvServerTest::RawClient client(port, 30000);
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(client.Send(Request("GET", "/nuvfxserver/small", {std::string("Range: ") + range})));
        const RawAnswer a = Answer(client, false, false);
        EXPECT_EQ(a.status, 200) << range;
        EXPECT_EQ(a.body, "") << range;
        // The chunked body ended: the connection serves the next request.
        ASSERT_TRUE(client.Send(Request("GET", "/nuvfxserver/small", {"Range: bytes=0-1"})));
        EXPECT_EQ(Answer(client, false, false).body, Pattern(2)) << range;
        ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << range;
    }
}

// G1.
TEST_F(FxFileOpsTest, AMissingFileOrADirectoryIs404AndClose) {
    fs::create_directories(base + "/dir");
    ExpectRefusal(Exchange(Request("GET", "/nuvfxserver/missing")), 404, "missing");
    ExpectRefusal(Exchange(Request("GET", "/nuvfxserver/dir")), 404, "directory");
    // A request body is read before the answer.
    const std::string withBody = "GET /nuvfxserver/missing HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nabcde";
    ExpectRefusal(Exchange(withBody), 404, "with a body");
}

// H1 to H3: the partial upload, then the upload, then the base directory.
TEST_F(FxFileOpsTest, TheProbeLooksAtPartialThenUploadThenBase) {
    WriteFile(temp + "/f.part", "123");
    WriteFile(upload + "/f", "12345");
    WriteFile(base + "/f", "1234567");
    for (const char* expected : {"3", "5", "7"}) {
        const RawAnswer a = KeepAlive(Request("HEAD", "/nuvfxserver/ignored", {Name("f")}));
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(HeadField(a.head, "content-length"), expected);
        EXPECT_TRUE(HeadField(a.head, "connection").empty()) << a.head;
        if (fs::exists(temp + "/f.part")) {
            fs::remove(temp + "/f.part");
        } else {
            fs::remove(upload + "/f");
        }
    }
    fs::remove(base + "/f");
    RawAnswer a = KeepAlive(Request("HEAD", "/nuvfxserver/f"));
    EXPECT_EQ(a.status, 404);
    EXPECT_EQ(HeadField(a.head, "content-length"), "0");
    EXPECT_TRUE(HeadField(a.head, "connection").empty()) << a.head;
    // A directory where the partial upload would be is no partial upload (a resume would not
    // use it either): the next place is reported.
    fs::create_directories(temp + "/d.part");
    WriteFile(upload + "/d", "there");
    a = KeepAlive(Request("HEAD", "/nuvfxserver/d"));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(HeadField(a.head, "content-length"), "5");
}

// A pipe, a device or a directory is no file to download, and none to probe either: HEAD
// answers as GET does, and neither opens it (a pipe without writer would hold an open).
TEST_F(FxFileOpsTest, TheProbeOfAPipeDeviceOrDirectoryIs404AsADownload) {
    ASSERT_EQ(::mkfifo((base + "/fifo").c_str(), 0600), 0);
    fs::create_directories(base + "/dir");
    std::vector<std::string> names = {"fifo", "dir"};
    // A device node needs the superuser.
    if (::mknod((base + "/null").c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0) names.push_back("null");
    for (const std::string& name : names) {
        ExpectRefusal(Exchange(Request("GET", "/nuvfxserver/" + name)), 404, "GET " + name);
        const RawAnswer a = KeepAlive(Request("HEAD", "/nuvfxserver/" + name));
        EXPECT_EQ(a.status, 404) << name << "\n" << a.head;
        EXPECT_EQ(HeadField(a.head, "content-length"), "0") << name;
    }
}

// P8 in every mode, and a subdirectory made on the way.
TEST_F(FxFileOpsTest, UploadsAreStoredInEveryMode) {
    RawAnswer a = KeepAlive(Put("/nuvfxserver/f", "hello"));
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(Chunked(a)) << a.head;
    EXPECT_EQ(a.body, "");
    EXPECT_EQ(ReadFile(upload + "/f"), "hello");
    a = KeepAlive(Put("/nuvfxserver/f?Overwrite", "bye"));
    EXPECT_EQ(ReadFile(upload + "/f"), "bye");
    a = KeepAlive(Put("/nuvfxserver/f?Append", "-more"));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(ReadFile(upload + "/f"), "bye-more");
    a = KeepAlive(Put("/nuvfxserver/new?Create", "created"));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(ReadFile(upload + "/new"), "created");
    // Resume continues the partial upload and moves it to the target.
    WriteFile(temp + "/r.part", "12345");
    a = KeepAlive(Put("/nuvfxserver/r?Resume", "678"));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(ReadFile(upload + "/r"), "12345678");
    // With no partial upload, resume continues the target in place.
    a = KeepAlive(Put("/nuvfxserver/r?Resume", "9"));
    EXPECT_EQ(ReadFile(upload + "/r"), "123456789");
    // With neither, it is an overwrite.
    a = KeepAlive(Put("/nuvfxserver/fresh?Resume", "fresh"));
    EXPECT_EQ(ReadFile(upload + "/fresh"), "fresh");
    a = KeepAlive(Put("/nuvfxserver/ignored", "deep", {Name("/sub/dir/f")}));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(ReadFile(upload + "/sub/dir/f"), "deep");
    EXPECT_TRUE(Entries(temp).empty());
}

// P1 and P3: refused before the body, with nothing left behind.
TEST_F(FxFileOpsTest, CreateOntoAFileAndAppendToNothingAreRefused) {
    WriteFile(upload + "/f", "kept");
    ExpectRefusal(Exchange(Put("/nuvfxserver/f?Create", "new")), 409, "create");
    EXPECT_EQ(ReadFile(upload + "/f"), "kept");
    EXPECT_TRUE(Entries(temp).empty());
    ExpectRefusal(Exchange(Put("/nuvfxserver/missing?Append", "more")), 500, "append");
    EXPECT_FALSE(fs::exists(upload + "/missing"));
    EXPECT_TRUE(Entries(temp).empty());
}

// A name held by a directory, or one of whose directories is a file, is refused (403) in every
// mode before anything is made: a directory is never replaced by a file, nor a file by a
// directory.
TEST_F(FxFileOpsTest, ANameHeldByADirectoryOrUnderAFileIsRefusedInEveryMode) {
    KaNuvServerTest::LogCapture log;
    WriteFile(upload + "/busy/inside", "x");
    fs::create_directories(upload + "/empty");
    WriteFile(upload + "/plain", "x");
    struct Case {
        std::string name;
        const char* cause;
    };
    const Case cases[] = {{"busy", "a directory has its name"},
                          {"empty", "a directory has its name"},
                          {"plain/sub", "a file has the name of one of its directories"},
                          {"plain/deeper/sub", "a file has the name of one of its directories"}};
    int refused = 0;
    for (const Case& c : cases) {
        for (const char* query : {"", "?Overwrite", "?Create", "?Resume", "?Append"}) {
            const std::string what = c.name + query;
            ExpectRefusal(Exchange(Put("/nuvfxserver/f" + std::string(query), "new", {Name(c.name)})), 403, what);
            ++refused;
            EXPECT_TRUE(Entries(temp).empty()) << what;
        }
        EXPECT_NE(log.All().find(upload + "/" + c.name + " is refused: " + c.cause), std::string::npos) << log.All();
    }
    // The upload directory itself (the empty name).
    ExpectRefusal(Exchange(Put("/nuvfxserver/", "new")), 403, "the upload directory");
    ++refused;
    EXPECT_EQ(log.Count(1062), refused) << log.All();
    EXPECT_EQ(log.Count(985), 0) << log.All();
    EXPECT_EQ(ReadFile(upload + "/busy/inside"), "x");
    EXPECT_TRUE(fs::is_directory(upload + "/empty"));
    EXPECT_EQ(ReadFile(upload + "/plain"), "x");
    EXPECT_TRUE(Entries(temp).empty());
}

// A directory of an upload's name swapped for a link out of the upload directory while the body
// comes, or a directory made at its name meanwhile: the final move is refused (403, nuv-1062), as
// the name would have been at the start, and nothing reaches the link's target.
TEST_F(FxFileOpsTest, ANameThatChangesUnderAnUploadIsRefusedAtItsFinalMove) {
    KaNuvServerTest::LogCapture log;
    const std::string outside = dirs.Sub("outside");
    const std::string piece(KaNuvFx::FxGatherBytes, 'p');
    struct Case {
        const char* name;
        const char* cause;
        std::function<void()> change;
    };
    const Case cases[] = {{"sub/f", "its name leads outside the base directory",
                           [&] {
                               fs::rename(upload + "/sub", upload + "/sub.away");
                               fs::create_symlink(outside, upload + "/sub");
                           }},
                          {"d", "a directory has its name", [&] { WriteFile(upload + "/d/inside", "x"); }}};
    fs::create_directories(upload + "/sub");
    for (const Case& c : cases) {
        for (const char* query : {"", "?Resume"}) {
            fs::remove(upload + "/sub");
            fs::remove_all(upload + "/d");
            if (fs::exists(upload + "/sub.away")) fs::rename(upload + "/sub.away", upload + "/sub");
            const std::string what = std::string(c.name) + query;
            KaNuvServerTest::RawClient client(port, 10000);
            ASSERT_TRUE(client.Send("PUT /nuvfxserver/x" + std::string(query) + " HTTP/1.1\r\nHost: x\r\n" +
                                    Name(c.name) + "\r\nContent-Length: " + std::to_string(piece.size() + 5) +
                                    "\r\n\r\n" + piece));
            // The first piece on disk: the server is past its look at the name.
            ASSERT_TRUE(KaNuvHttpTest::WaitFor(
                [&] {
                    std::error_code ignored;
                    for (const std::string& e : Entries(temp))
                        if (e.starts_with("NUVFX") && fs::file_size(temp + "/" + e, ignored) == piece.size())
                            return true;
                    return false;
                },
                10000))
                << what;
            c.change();
            ASSERT_TRUE(client.Send("-last"));
            ExpectRefusal(Answer(client, false, true), 403, what);
            EXPECT_NE(log.All().find(upload + "/" + c.name + " is refused: " + c.cause), std::string::npos)
                << log.All();
            EXPECT_TRUE(Entries(outside).size() == 1) << what;  // the canary alone
        }
    }
    EXPECT_EQ(log.Count(985), 0) << log.All();
    EXPECT_EQ(ReadFile(upload + "/d/inside"), "x");
}

// P6 and P7 need permissions that the superuser passes by.
TEST_F(FxFileOpsTest, UnwritableDirectoriesAndFilesGet500) {
    // The superuser writes anywhere: as root this runs in a child without that right.
    if (KaNuvTest::RanWithoutFileRights()) return;
    fs::create_directories(upload + "/ro");
    fs::permissions(upload + "/ro", fs::perms::owner_read | fs::perms::owner_exec);
    ExpectRefusal(Exchange(Put("/nuvfxserver/ro/f", "new")), 500, "directory not writable");
    WriteFile(upload + "/locked", "old");
    fs::permissions(upload + "/locked", fs::perms::owner_read);
    ExpectRefusal(Exchange(Put("/nuvfxserver/locked?Resume", "new")), 500, "file not writable");
    EXPECT_EQ(ReadFile(upload + "/locked"), "old");
    fs::permissions(upload + "/ro", fs::perms::owner_all);
    EXPECT_TRUE(Entries(temp).empty());
}

// P10: a body that breaks off. An end of the connection inside the body shuts the connection
// down in the HTTP layer (no reply can go out); a body that turns bad on a live connection gets
// 500 and a close.
class CutUpload : public FxFileOpsTest {
protected:
    // The client can see the end of its connection before the server's request has finished.
    void WaitIdle() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (server.GetStatus()->GetRequestsInProgress() > 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(server.GetStatus()->GetRequestsInProgress(), 0);
    }
    // Announces 100000 bytes, sends `sent` of them and ends its side. The HTTP layer shuts a
    // connection whose body ends early down, so the answer is a 500 with a close or, usually,
    // just the end of the connection.
    // `meanwhile` runs after the bytes went out, before the end.
    void Cut(const std::string& path, size_t sent, const std::function<void()>& meanwhile = {}) {
        KaNuvServerTest::RawClient client(port, 10000);
        const std::string head = "PUT " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n";
        EXPECT_TRUE(client.Send(head + std::string(sent, 'z')));
        if (meanwhile) meanwhile();
        client.ShutdownOutput();
        RawAnswer a = Answer(client, false, true);
        if (a.status == 0) client.ReadAll(&a.closed);
        WaitIdle();
        EXPECT_TRUE(a.status == 500 || (a.status == 0 && a.closed)) << a.head;
        if (a.status != 0) {
            EXPECT_TRUE(Closes(a)) << a.head;
        }
    }
};

TEST_F(CutUpload, ANewUploadLeavesNoTemporaryFile) {
    Cut("/nuvfxserver/f", 30000);
    EXPECT_FALSE(fs::exists(upload + "/f"));
    EXPECT_TRUE(Entries(temp).empty());
}

TEST_F(CutUpload, AFailedAppendKeepsTheTarget) {
    WriteFile(upload + "/log", "former content");
    Cut("/nuvfxserver/log?Append", 30000);
    EXPECT_EQ(ReadFile(upload + "/log"), "former content");
    EXPECT_TRUE(Entries(temp).empty());
}

TEST_F(CutUpload, AResumedPartialUploadKeepsWhatItStored) {
    WriteFile(temp + "/r.part", "12345");
    Cut("/nuvfxserver/r?Resume", 3000);
    EXPECT_EQ(ReadFile(temp + "/r.part"), "12345" + std::string(3000, 'z'));
    EXPECT_EQ(Entries(temp), std::vector<std::string>{"r.part"});
    EXPECT_FALSE(fs::exists(upload + "/r"));
}

// A first upload in resume mode keeps what arrived as the partial upload, which the probe then
// reports, so that the next try sends only the rest.
TEST_F(CutUpload, AFirstResumedUploadKeepsWhatArrivedForTheProbe) {
    Cut("/nuvfxserver/n?Resume", 30000);
    EXPECT_EQ(Entries(temp), std::vector<std::string>{"n.part"});
    EXPECT_TRUE(ReadFile(temp + "/n.part") == std::string(30000, 'z')) << ReadFile(temp + "/n.part").size();
    EXPECT_FALSE(fs::exists(upload + "/n"));
    const RawAnswer a = KeepAlive(Request("HEAD", "/nuvfxserver/n"));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(HeadField(a.head, "content-length"), "30000");
}

// A partial upload that another request of the name left meanwhile is replaced by the newer one.
TEST_F(CutUpload, AFirstResumedUploadReplacesAPartialUploadMadeMeanwhile) {
    Cut("/nuvfxserver/n?Resume", 20000, [&] {
        // The request found no partial upload and made a new temporary file for its body.
        EXPECT_TRUE(KaNuvHttpTest::WaitFor(
            [&] {
                for (const std::string& e : Entries(temp))
                    if (e.starts_with("NUVFX")) return true;
                return false;
            },
            10000));
        WriteFile(temp + "/n.part", "older");
    });
    EXPECT_EQ(Entries(temp), std::vector<std::string>{"n.part"});
    EXPECT_TRUE(ReadFile(temp + "/n.part") == std::string(20000, 'z')) << ReadFile(temp + "/n.part").size();
    EXPECT_FALSE(fs::exists(upload + "/n"));
}

// Modes other than resume never probe: what a cut upload stored is of no use and goes.
TEST_F(CutUpload, ACutOverwriteOrCreateLeavesNothingBehind) {
    Cut("/nuvfxserver/o?Overwrite", 30000);
    Cut("/nuvfxserver/c?Create", 30000);
    EXPECT_TRUE(Entries(temp).empty());
    EXPECT_FALSE(fs::exists(upload + "/o"));
    EXPECT_FALSE(fs::exists(upload + "/c"));
}

// A resumed upload cut before any byte of its body keeps no empty partial upload.
TEST_F(CutUpload, AFirstResumedUploadCutBeforeItsBodyKeepsNothing) {
    Cut("/nuvfxserver/e?Resume", 0);
    EXPECT_TRUE(Entries(temp).empty());
    EXPECT_FALSE(fs::exists(upload + "/e"));
}

// G3: a download that fails after its 200 began ends without the chunked terminator, with chunks
// read into place (the default size) and with large chunks whose file bytes go down to the socket.
TEST_F(FxFileOpsTest, ADownloadThatBreaksOffIsCutNotEnded) {
    constexpr size_t Size = 64 << 20;
    KaNuvHttp::HttpServer large = KaNuvServerTest::MakeServer({{"BUFFERSIZE_OUTPUT_STREAM", "1048576"}});
    ASSERT_TRUE(dispatcher.AddServer(large, false));
    for (const int to : {port, large.GetPort()}) {
        SCOPED_TRACE(to);
        WriteFile(base + "/big", "");
        fs::resize_file(base + "/big", Size);
        KaNuvServerTest::RawClient client(to, 10000);
        ASSERT_TRUE(client.Send(Request("GET", "/nuvfxserver/big")));
        const std::string head = client.ReadUntil("\r\n\r\n");
        ASSERT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
        std::string body = client.ReadBytes(1 << 20);
        ASSERT_EQ(body.size(), size_t{1} << 20);
        // The file shrinks while the server waits for the client to take more.
        fs::resize_file(base + "/big", 1);
        bool closed = false;
        body += client.ReadAll(&closed);
        EXPECT_TRUE(closed);
        EXPECT_LT(body.size(), Size);
        EXPECT_FALSE(body.ends_with("\r\n0\r\n\r\n")) << "the body was ended as if whole";
    }
}

// Bulk downloads larger than the socket buffers, in every framing the server uses: chunks of the
// default size (read into place), large chunks (their bytes sent from the file by the system), and
// an HTTP/1.0 body up to the end of the connection (the whole file sent from the file).
class FxBulkDownloadTest : public FxFileOpsTest {
protected:
    static constexpr size_t Size = 12 << 20;
    void SetUp() override {
        FxFileOpsTest::SetUp();
        content = KaNuvTest::Pattern(Size, 31);
        WriteFile(base + "/big", content);
    }
    // Another server of the dispatcher, with these keys; its port.
    int AddServer(std::vector<std::pair<std::string, std::string>> keys) {
        KaNuvHttp::HttpServer added = KaNuvServerTest::MakeServer(std::move(keys));
        EXPECT_TRUE(dispatcher.AddServer(added, false));
        extra.push_back(added);
        return added.GetPort();
    }
    // Waits (bounded) until the file server has no request in progress.
    bool Idle(std::chrono::milliseconds most) {
        const auto end = std::chrono::steady_clock::now() + most;
        while (server.GetStatus()->GetRequestsInProgress() > 0) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    std::string content;
    std::vector<KaNuvHttp::HttpServer> extra;
};

TEST_F(FxBulkDownloadTest, EveryByteArrivesInEveryFramingAndRange) {
    const int large = AddServer({{"BUFFERSIZE_OUTPUT_STREAM", "1048576"}});
    struct Case {
        const char* range;
        size_t first;
        size_t count;
    };
    const Case cases[] = {{nullptr, 0, Size},
                          {"bytes=12345-", 12345, Size - 12345},
                          {"bytes=-3000001", Size - 3000001, 3000001},
                          {"bytes=1048575-5000000", 1048575, 5000000 - 1048575 + 1}};
    for (const int to : {port, large}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(to) + " " + (c.range ? c.range : "whole"));
            std::vector<std::string> fields;
            if (c.range) fields.push_back(std::string("Range: ") + c.range);
            KaNuvServerTest::RawClient client(to, 20000);
            ASSERT_TRUE(client.Send(Request("GET", "/nuvfxserver/big", fields)));
            const RawAnswer a = Answer(client, false, false);
            EXPECT_EQ(a.status, 200);
            EXPECT_TRUE(Chunked(a)) << a.head;
            EXPECT_TRUE(a.body == content.substr(c.first, c.count)) << a.body.size();
            // The body ended properly: the connection serves the next request.
            ASSERT_TRUE(client.Send(Request("GET", "/nuvfxserver/big", {"Range: bytes=0-9"})));
            EXPECT_EQ(Answer(client, false, false).body, content.substr(0, 10));
        }
        // HTTP/1.0: no chunks, the body ends with the connection.
        KaNuvServerTest::RawClient client(to, 20000);
        ASSERT_TRUE(client.Send("GET /nuvfxserver/big HTTP/1.0\r\nHost: 127.0.0.1\r\nRange: bytes=7-\r\n\r\n"));
        const std::string head = client.ReadUntil("\r\n\r\n");
        EXPECT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head;
        bool closed = false;
        const std::string body = client.ReadAll(&closed);
        EXPECT_TRUE(closed);
        EXPECT_TRUE(body == content.substr(7)) << body.size();
    }
}

TEST_F(FxBulkDownloadTest, EveryByteArrivesOverTls) {
    KaSecTest::TestPki pki;
    KaSecTest::TestPki::NodeSpec spec("server-node");
    spec.ipAddresses = {"127.0.0.1"};
    const KaSecTest::TestPki::Node node = pki.Issue(spec);
    const std::vector<std::pair<std::string, std::string>> tls = {
        {"SSL_OWN_CERTIFICATE_FILENAME", node.certificateFile},
        {"SSL_PRIVATE_KEY_FILENAME", node.keyFile},
        {"SSL_CA_CERTIFICATE_FILENAME", pki.GetCaFile()}};
    auto withLargeChunks = tls;
    withLargeChunks.emplace_back("BUFFERSIZE_OUTPUT_STREAM", "1048576");
    KaPaxConfig::Configuration_t clientConfig;
    clientConfig.SetAttrValue("SSL_CA_CERTIFICATE_FILENAME", pki.GetCaFile().c_str());
    clientConfig.SetAttrValue("RESPONSE_TIMEOUT", "30");
    KaNuvHttp::HttpClient client(clientConfig);
    for (const int to : {AddServer(tls), AddServer(withLargeChunks)}) {
        for (const char* range : {static_cast<const char*>(nullptr), "bytes=54321-"}) {
            SCOPED_TRACE(std::to_string(to) + " " + (range ? range : "whole"));
            KaNuvHttp::HttpOutputRequest request =
                client.CreateRequest(KaNuvHttp::HttpMethod::GET,
                                     KaPaxNet::URI_t(KaNuvServerTest::Url(to, "/nuvfxserver/big", "https").c_str()));
            if (range) request.SetHeader(KaNuvHttp::HttpHeaderKey(KaNuvHttp::HttpHeaderKey::Range), range);
            KaNuvHttp::HttpInputResponse response = request.ReceiveResponse();
            EXPECT_TRUE(response.Authenticated());
            std::string body;
            std::vector<char> buffer(1 << 16);
            for (int n; (n = response.Read(buffer.data(), static_cast<int>(buffer.size()))) >= 0;)
                body.append(buffer.data(), static_cast<size_t>(n));
            response.Close();
            EXPECT_TRUE(body == content.substr(range ? 54321 : 0)) << body.size();
        }
    }
}

// A client that stops reading holds the server no longer than the write time-out; the body it got
// is cut, never ended.
TEST_F(FxBulkDownloadTest, AClientThatStopsReadingIsLeftWithinTheWriteTimeOut) {
    fs::resize_file(base + "/big", 256 << 20);
    const std::vector<std::pair<std::string, std::string>> quick = {{"WRITE_TIMEOUT", "1000"}};
    auto quickLarge = quick;
    quickLarge.emplace_back("BUFFERSIZE_OUTPUT_STREAM", "1048576");
    for (const int to : {AddServer(quick), AddServer(quickLarge)}) {
        SCOPED_TRACE(to);
        KaNuvServerTest::RawClient client(to, 20000);
        ASSERT_TRUE(client.Send(Request("GET", "/nuvfxserver/big")));
        ASSERT_EQ(client.ReadUntil("\r\n\r\n").rfind("HTTP/1.1 200", 0), 0u);
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(Idle(std::chrono::seconds(30)));
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
        bool closed = false;
        const std::string body = client.ReadAll(&closed);
        EXPECT_TRUE(closed);
        EXPECT_FALSE(body.ends_with("\r\n0\r\n\r\n"));
    }
}

// Uploads between peers of this library are deflated at a level that keeps up with the link: a
// file that does not shrink goes in stored blocks, one that does at zlib's fastest level (never
// the default level, whose header says so); either is stored byte for byte.
TEST_F(FxFileOpsTest, UploadsAreDeflatedAtALevelThatKeepsUpAndStoredExactly) {
    struct Case {
        const char* name;
        std::string bytes;
        bool stored;
    };
    std::mt19937 random(5);
    std::string noise(3 << 20, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    const Case cases[] = {{"noise", noise, true}, {"text", Pattern(3 << 20), false}, {"small", "tiny", true}};
    KaNuvServerTest::WireTap tap(port);
    KaPaxConfig::Configuration_t clientConfig;
    clientConfig.SetAttrValue("APP_NAME", "fxfileopstest");
    clientConfig.SetAttrValue("RESPONSE_TIMEOUT", "30");
    const KaNuvFx::FxClient client(clientConfig);
    for (const Case& c : cases) {
        const std::string local = dirs.Sub(std::string("local-") + c.name);
        WriteFile(local, c.bytes);
        EXPECT_EQ(KaNuvFx::FxTransfer::DeflateLevel(KaPaxStr::String_t(local.c_str()), 0), c.stored ? 0 : 1) << c.name;
        const std::string url = KaNuvServerTest::Url(tap.Port(), "/nuvfxserver/");
        EXPECT_STREQ(client
                         .PutFile(KaPaxStr::String_t(local.c_str()), KaPaxStr::String_t(c.name),
                                  KaPaxNet::URI_t(url.c_str()), KaNuvFx::FxClient::Options())
                         .GetMsg(),
                     "OK")
            << c.name;
        EXPECT_TRUE(ReadFile(upload + "/" + c.name) == c.bytes) << c.name;
    }
    // The bodies on the wire: each begins with the zlib header of the fastest levels (0x78 0x01),
    // then a stored block (type 0) or a compressed one.
    std::string sent;
    for (int i = 0; i < tap.Connections(); ++i) sent += tap.Sent(i);
    size_t at = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        at = sent.find("PUT /nuvfxserver/", at);
        ASSERT_NE(at, std::string::npos);
        at = sent.find("\r\n\r\n", at) + 4;
        const size_t data = sent.find("\r\n", at) + 2;
        ASSERT_LT(data + 3, sent.size());
        EXPECT_EQ(static_cast<unsigned char>(sent[data]), 0x78);
        EXPECT_EQ(static_cast<unsigned char>(sent[data + 1]), 0x01);
        EXPECT_EQ((static_cast<unsigned char>(sent[data + 2]) & 0x06) == 0, c.stored);
        at = data;
    }
}

// X3 and X4.
TEST_F(FxFileOpsTest, RefusedAndUnknownRequestsTouchNoFile) {
    KaNuvFxTest::RecordingHandler handler;
    handler.allowWrite = false;
    server.SetNotifyHandler(&handler);
    WriteFile(upload + "/f", "kept");
    ExpectRefusal(Exchange(Put("/nuvfxserver/f", "new")), 403, "refused");
    EXPECT_EQ(ReadFile(upload + "/f"), "kept");
    ExpectRefusal(Exchange(Request("DELETE", "/nuvfxserver/f")), 405, "DELETE");
    EXPECT_EQ(ReadFile(upload + "/f"), "kept");
    EXPECT_TRUE(Entries(temp).empty());
    server.SetNotifyHandler(nullptr);
}

// A cut resumable upload keeps its partial upload whatever its name: one with directories too,
// and no two names share one ("p/q" and "p_q"; "x.part/y" beside "x", whose own is "x.part").
TEST_F(CutUpload, APartialUploadIsKeptForEveryNameAndForItsOwnNameOnly) {
    const std::vector<std::string> names = {"sub/c.bin", "p/q", "p_q", "x", "x.part/y", "m/n/o/deep"};
    for (size_t i = 0; i < names.size(); ++i) Cut("/nuvfxserver/" + names[i] + "?Resume", 1000 + i);
    for (size_t i = 0; i < names.size(); ++i) {
        const RawAnswer a = KeepAlive(Request("HEAD", "/nuvfxserver/f", {Name(names[i])}));
        EXPECT_EQ(a.status, 200) << names[i];
        EXPECT_EQ(HeadField(a.head, "content-length"), std::to_string(1000 + i)) << names[i];
    }
    // Each resumes from its own partial upload, and the temporary directory ends empty.
    for (size_t i = 0; i < names.size(); ++i) {
        const RawAnswer a = KeepAlive(Put("/nuvfxserver/f?Resume", "+rest", {Name(names[i])}));
        EXPECT_EQ(a.status, 200) << names[i] << "\n" << a.head;
        EXPECT_EQ(ReadFile(upload + "/" + names[i]), std::string(1000 + i, 'z') + "+rest") << names[i];
    }
    EXPECT_TRUE(Entries(temp).empty());
}

// A create whose target appears while its body comes is refused at its final move: the file
// that came first stays. The first gathered piece of the body on disk shows that the server is
// past its first look for the target.
TEST_F(FxFileOpsTest, ACreateNeverReplacesAFileThatAppearedMeanwhile) {
    const std::string piece(KaNuvFx::FxGatherBytes, 'p');
    KaNuvServerTest::RawClient client(port, 10000);
    ASSERT_TRUE(client.Send("PUT /nuvfxserver/c?Create HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                            std::to_string(piece.size() + 5) + "\r\n\r\n" + piece));
    ASSERT_TRUE(KaNuvHttpTest::WaitFor(
        [&] {
            std::error_code ignored;
            for (const std::string& e : Entries(temp))
                if (e.starts_with("NUVFX") && fs::file_size(temp + "/" + e, ignored) == piece.size()) return true;
            return false;
        },
        10000));
    WriteFile(upload + "/c", "first");
    ASSERT_TRUE(client.Send("-last"));
    ExpectRefusal(Answer(client, false, true), 409, "create onto a file made meanwhile");
    EXPECT_TRUE(ReadFile(upload + "/c") == "first");
    EXPECT_TRUE(Entries(temp).empty());
}

// An append whose target is a symbolic link (into the directory, out of it, to nothing, to a
// directory) is refused as a name (403), and the link stays where it was; nothing is made
// through it.
TEST_F(FxFileOpsTest, AnAppendToASymbolicLinkLeavesTheLinkInPlace) {
    WriteFile(upload + "/real", "real");
    const std::pair<std::string, std::string> links[] = {
        {"inside", "real"}, {"out", canary}, {"dangling", "nowhere"}, {"dir", "."}};
    for (const auto& [link, to] : links) {
        fs::create_symlink(to, upload + "/" + link);
        ExpectRefusal(Exchange(Put("/nuvfxserver/" + link + "?Append", "more")), 403, link);
        EXPECT_TRUE(fs::is_symlink(upload + "/" + link)) << link;
        std::error_code missing;
        EXPECT_EQ(fs::read_symlink(upload + "/" + link, missing).string(), to) << link;
        EXPECT_TRUE(Entries(temp).empty()) << link;
    }
    EXPECT_EQ(ReadFile(upload + "/real"), "real");
}

// The depth and the length of a name are bounded: within them an upload is stored, past them
// it is refused with 400 before anything is made.
TEST_F(FxFileOpsTest, TheDepthAndLengthOfANameAreBounded) {
    const auto deep = [](int directories) {
        std::string name;
        for (int i = 0; i < directories; ++i) name += "d/";
        return name + "x";
    };
    const std::string segment(KaNuvFx::FxMaxNameSegmentBytes, 's');
    // Four segments at the limit, and a last one that makes the name as long as allowed.
    const std::string other(KaNuvFx::FxMaxNameSegmentBytes, 't');
    const std::string longest = other + "/" + segment + "/" + segment + "/" + segment + "/" +
                                std::string(KaNuvFx::FxMaxNameBytes - 4 * (KaNuvFx::FxMaxNameSegmentBytes + 1), 'l');
    struct Case {
        std::string name;
        int status;
    };
    const Case cases[] = {{deep(2000), 400},
                          {deep(KaNuvFx::FxMaxNameSegments), 400},
                          {deep(KaNuvFx::FxMaxNameSegments - 1), 200},
                          {"./" + deep(KaNuvFx::FxMaxNameSegments - 1) + "/.", 200},
                          {segment + "x", 400},
                          {segment, 200},
                          {longest + "l", 400},
                          {longest, 200}};
    for (const Case& c : cases) {
        const RawAnswer a = Exchange(Put("/nuvfxserver/f", "bounded", {Name(c.name)}), c.status != 200);
        EXPECT_EQ(a.status, c.status) << c.name.size() << " bytes: " << c.name.substr(0, 40);
    }
    EXPECT_EQ(ReadFile(upload + "/" + deep(KaNuvFx::FxMaxNameSegments - 1)), "bounded");
    EXPECT_EQ(ReadFile(upload + "/" + longest), "bounded");
    // Nothing deeper than the bound was made.
    std::string made = upload;
    for (int i = 0; i < KaNuvFx::FxMaxNameSegments - 1; ++i) made += "/d";
    EXPECT_FALSE(fs::exists(made + "/d"));
    // The URI path is held to the same bounds, its leading '/' not counted as part of the name.
    ExpectRefusal(Exchange(Put("/nuvfxserver/" + deep(KaNuvFx::FxMaxNameSegments), "deep")), 400, "URI path");
    ExpectRefusal(Exchange(Put("/nuvfxserver/" + longest + "l", "long")), 400, "URI path one byte too long");
    const RawAnswer byPath = Exchange(Put("/nuvfxserver/" + longest, "by path"), false);
    EXPECT_EQ(byPath.status, 200) << byPath.head;
    EXPECT_EQ(ReadFile(upload + "/" + longest), "by path");
    const RawAnswer probe = KeepAlive(Request("HEAD", "/nuvfxserver/" + longest));
    EXPECT_EQ(probe.status, 200) << probe.head;
    EXPECT_EQ(HeadField(probe.head, "content-length"), "7");
    EXPECT_FALSE(fs::exists(made + "/d"));
    EXPECT_TRUE(Entries(temp).empty());
}

// An upload that fails on the server's side is logged with its target and the cause: a full
// disk (a small file system mounted as a second server's temporary directory, when this process
// may mount one), a file size limit on this process, and a working file that cannot be moved to
// its name (that small file system is another than the upload directory's).
TEST_F(FxFileOpsTest, AnUploadThatFailsOnTheServerIsLoggedWithItsTargetAndCause) {
    KaNuvServerTest::LogCapture log;
    const std::string body(2 << 20, 'b');
    int logged = 0;
    const auto expectLogged = [&](const RawAnswer& a, const std::string& name, const std::string& cause,
                                  const std::string& tempDir, int status = 500) {
        // A reply written while the client still sends may be lost to the reset of the connection.
        EXPECT_TRUE(a.status == status || (a.status == 0 && a.closed)) << name << "\n" << a.head;
        ++logged;
        EXPECT_TRUE(KaNuvHttpTest::WaitFor([&] { return log.Count(985) >= logged; }, 10000)) << log.All();
        EXPECT_EQ(log.Count(985), logged) << log.All();
        EXPECT_NE(log.All().find("ERROR"), std::string::npos) << log.All();
        EXPECT_NE(log.All().find(upload + "/" + name + " failed"), std::string::npos) << log.All();
        EXPECT_NE(log.All().find(cause), std::string::npos) << cause << "\n" << log.All();
        EXPECT_FALSE(fs::exists(upload + "/" + name));
        // The server may still be clearing up after a connection that ended first.
        EXPECT_TRUE(KaNuvHttpTest::WaitFor([&] { return Entries(tempDir).empty(); }, 10000)) << tempDir;
    };

    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    struct rlimit small = before;
    small.rlim_cur = 1 << 20;
    const auto formerAction = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const RawAnswer limited = Exchange(Put("/nuvfxserver/limited", body));
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, formerAction);
    expectLogged(limited, "limited", "File too large", temp);

    const std::string full = dirs.Sub("full");
    if (!MountSmallFileSystem(full)) {
        GTEST_SKIP() << "no small file system can be mounted here: the full disk is not tried";
    }
    config.SetAttrValue("FX_TEMP_DIRECTORY", full.c_str());
    KaNuvFx::FxServer::Options options;
    options.SetBasePath("/fullfx/");
    MountNew(options);
    expectLogged(Exchange(Put("/fullfx/full", body)), "full", "No space left on device", full, 507);
    expectLogged(Exchange(Put("/fullfx/moved", "small")), "moved", "Invalid cross-device link", full);
}

// A full disk is no failure of the request's making: 507 "Insufficient Storage" in every mode,
// the connection closed, the cause logged, an append's target as it was and a partial upload
// with no byte lost.
// The small file system is filled first, so that the whole body is read before the store fails.
TEST_F(FxFileOpsTest, AFullDiskAnswers507InEveryMode) {
    const std::string full = dirs.Sub("full");
    if (!MountSmallFileSystem(full)) {
        GTEST_SKIP() << "no small file system can be mounted here: the full disk is not tried";
    }
    WriteFile(full + "/up/app", "former");
    WriteFile(full + "/tmp/res.part", "12345");
    {
        const KaPaxIo::FileDescriptor_t filler(
            ::open((full + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(filler);
        const std::string block(65536, 'f');
        for (int i = 0; i < 64 && ::write(filler.Get(), block.data(), block.size()) > 0; ++i) {
        }
        ASSERT_NE(::write(filler.Get(), block.data(), 1), 1) << "the small file system is not full";
    }
    config.SetAttrValue("FX_TEMP_DIRECTORY", (full + "/tmp").c_str());
    config.SetAttrValue("FX_UPLOAD_DIRECTORY", (full + "/up").c_str());
    KaNuvFx::FxServer::Options options;
    options.SetBasePath("/fullfx/");
    MountNew(options);
    KaNuvServerTest::LogCapture log;
    struct Case {
        const char* path;
        const char* name;
    };
    const Case cases[] = {{"/fullfx/new", "new"},
                          {"/fullfx/cre?Create", "cre"},
                          {"/fullfx/app?Append", "app"},
                          {"/fullfx/res?Resume", "res"}};
    int logged = 0;
    for (const Case& c : cases) {
        const RawAnswer a = Exchange(Put(c.path, std::string(4096, 'b')));
        EXPECT_EQ(a.status, 507) << c.path << "\n" << a.head;
        EXPECT_NE(a.head.find("507 Insufficient Storage"), std::string::npos) << a.head;
        EXPECT_TRUE(Closes(a)) << c.path;
        EXPECT_TRUE(KaNuvHttpTest::WaitFor([&] { return log.Count(985) > logged; }, 10000)) << log.All();
        logged = log.Count(985);
        EXPECT_NE(log.All().find(full + "/up/" + c.name + " failed"), std::string::npos) << log.All();
    }
    EXPECT_NE(log.All().find("No space left on device"), std::string::npos) << log.All();
    EXPECT_EQ(ReadFile(full + "/up/app"), "former");
    // The partial upload keeps what it held and what fitted (its last page had room for a few).
    const std::string partial = ReadFile(full + "/tmp/res.part");
    EXPECT_EQ(partial.substr(0, 5), "12345");
    EXPECT_LT(partial.size(), 5u + 4096u);
    EXPECT_EQ(partial.find_first_not_of('b', 5), std::string::npos);
    EXPECT_FALSE(fs::exists(full + "/up/new"));
    EXPECT_FALSE(fs::exists(full + "/up/cre"));
    EXPECT_EQ(Entries(full + "/tmp"), std::vector<std::string>{"res.part"});
}

// A server that was killed leaves its temporary upload files unlocked: the next server started
// on the same temporary directory removes them, with one log line, and leaves alone what a
// running server holds (locked), an append's target found aside (reported instead: it is the
// former content of a file), partial uploads, and whatever is not a regular file of that name.
TEST_F(FxFileOpsTest, AStartRemovesTheTemporaryFilesOfServersThatEnded) {
    KaNuvServerTest::LogCapture log;
    // Left by a killed server, and by one that named its files another way.
    WriteFile(temp + "/NUVFXa1b2c3d4e5f60718.tmp", std::string(3000, 'l'));
    WriteFile(temp + "/NUVFXAbCdEfGhIj.tmp", std::string(500, 'o'));
    WriteFile(temp + "/NUVFX0011223344556677.aside", "former content");
    // Held by a running server.
    WriteFile(temp + "/NUVFX8899aabbccddeeff.tmp", "held");
    const KaPaxIo::FileDescriptor_t held(::open((temp + "/NUVFX8899aabbccddeeff.tmp").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(held);
    ASSERT_EQ(::flock(held.Get(), LOCK_EX), 0);
    WriteFile(temp + "/kept.part", "partial");
    WriteFile(temp + "/other.tmp", "not a server's");
    fs::create_directories(temp + "/NUVFXdir.tmp");
    fs::create_symlink(canary, temp + "/NUVFXlink.tmp");

    const KaNuvFx::FxServer restarted(config, KaNuvFx::FxServer::Options());
    std::vector<std::string> left = Entries(temp);
    std::sort(left.begin(), left.end());
    const std::vector<std::string> expected = {"NUVFX0011223344556677.aside",
                                               "NUVFX8899aabbccddeeff.tmp",
                                               "NUVFXdir.tmp",
                                               "NUVFXlink.tmp",
                                               "kept.part",
                                               "other.tmp"};
    EXPECT_EQ(left, expected);
    EXPECT_EQ(log.Count(1060), 1) << log.All();
    EXPECT_NE(log.All().find("2 temporary upload files (3500 bytes)"), std::string::npos) << log.All();
    EXPECT_EQ(log.Count(1061), 1) << log.All();
    EXPECT_NE(log.All().find(temp + "/NUVFX0011223344556677.aside"), std::string::npos) << log.All();
    EXPECT_EQ(ReadFile(temp + "/NUVFX0011223344556677.aside"), "former content");
    EXPECT_TRUE(fs::is_symlink(temp + "/NUVFXlink.tmp"));
}

// The record an append writes beside its target's aside, as a server that ended left it: the
// aside's identity, the target's former length, the upload directory's identity and the name.
std::string AsideRecord(const std::string& aside, unsigned long long length, const std::string& uploadDir,
                        const std::string& name) {
    struct stat a {
    }, u{};
    ::stat(aside.c_str(), &a);
    ::stat(uploadDir.c_str(), &u);
    char head[128];
    std::snprintf(head, sizeof head, "%016llx %016llx %016llx %016llx %016llx %016zx\n",
                  static_cast<unsigned long long>(a.st_dev), static_cast<unsigned long long>(a.st_ino), length,
                  static_cast<unsigned long long>(u.st_dev), static_cast<unsigned long long>(u.st_ino), name.size());
    return head + name + "\n";
}

// An append's target that a killed server left aside goes back under its name at the next start,
// cut to its former length, when the name is free and reached without a link; otherwise it is
// kept and the line names both paths. An aside whose record is missing, damaged or names a name
// that leads up is kept and reported as before; an empty one whose record names another file was
// a new file that never received its target (removed), and a record without its aside goes.
TEST_F(FxFileOpsTest, AStartPutsAnAppendsTargetBackUnderItsName) {
    KaNuvServerTest::LogCapture log;
    const std::string outside = dirs.Sub("outside");
    fs::create_directories(upload + "/linked");
    fs::remove(upload + "/linked");
    fs::create_symlink(outside, upload + "/linked");
    WriteFile(upload + "/taken", "another file");
    struct Case {
        std::string aside;   // its name in the temporary directory
        std::string name;    // the name its record gives
        std::string record;  // "" for the record AsideRecord makes, "none" for no record, else these bytes
        bool putBack;
        int message;  // the line that reports it, 0 for none
        std::string why;
    };
    const std::string former = "former content", appended = "+part of an append";
    const Case cases[] = {
        {"NUVFX0000000000000001.aside", "free.log", "", true, 1063, ""},
        {"NUVFX0000000000000002.aside", "sub/deep/f.log", "", true, 1063, ""},
        {"NUVFX0000000000000003.aside", "taken", "", false, 1064, "another file has its name"},
        {"NUVFX0000000000000004.aside", "linked/f.log", "", false, 1064, "cannot be reached without a link"},
        {"NUVFX0000000000000005.aside", "none.log", "none", false, 1061, ""},
        {"NUVFX0000000000000006.aside", "cut.log", "0000000000000001 00", false, 1061, ""},
        {"NUVFX0000000000000007.aside", "../up.log", "", false, 1061, ""},
        {"NUVFX0000000000000008.aside", "/abs.log", "", false, 1061, ""},
    };
    for (const Case& c : cases) {
        const std::string aside = temp + "/" + c.aside;
        WriteFile(aside, former + appended);
        const std::string record = c.record.empty() ? AsideRecord(aside, former.size(), upload, c.name) : c.record;
        if (c.record != "none") WriteFile(aside + ".name", record);
    }
    // A record whose upload directory is another one.
    const std::string otherAside = temp + "/NUVFX0000000000000009.aside";
    WriteFile(otherAside, former + appended);
    WriteFile(otherAside + ".name", AsideRecord(otherAside, former.size(), outside, "other.log"));
    // An empty new file whose record names the target that never moved into it, and a record alone.
    WriteFile(temp + "/NUVFX000000000000000a.aside", "");
    WriteFile(temp + "/NUVFX000000000000000a.aside.name", AsideRecord(upload + "/taken", 12, upload, "taken"));
    WriteFile(temp + "/NUVFX000000000000000b.aside.name", AsideRecord(upload + "/taken", 12, upload, "gone.log"));

    const KaNuvFx::FxServer restarted(config, KaNuvFx::FxServer::Options());
    for (const Case& c : cases) {
        const std::string aside = temp + "/" + c.aside;
        if (c.putBack) {
            EXPECT_EQ(ReadFile(upload + "/" + c.name), former) << c.name;
            EXPECT_FALSE(fs::exists(aside)) << c.name;
            EXPECT_FALSE(fs::exists(aside + ".name")) << c.name;
        } else {
            EXPECT_EQ(ReadFile(aside), former + appended) << c.name;
        }
        const std::string line = [&] {
            std::istringstream all(log.All());
            for (std::string l; std::getline(all, l);)
                if (l.find(aside) != std::string::npos) return l;
            return std::string();
        }();
        EXPECT_NE(line.find("nuv-" + std::to_string(c.message)), std::string::npos) << c.name << ": " << line;
        if (c.message != 1061) {
            EXPECT_NE(line.find(upload + "/" + c.name), std::string::npos) << c.name << ": " << line;
        }
        EXPECT_NE(line.find(c.why), std::string::npos) << c.name << ": " << line;
    }
    EXPECT_EQ(ReadFile(upload + "/taken"), "another file");
    EXPECT_TRUE(fs::is_symlink(upload + "/linked"));
    EXPECT_EQ(Entries(outside), std::vector<std::string>{"canary"});
    EXPECT_EQ(ReadFile(otherAside), former + appended);
    EXPECT_NE(log.All().find("it came from another upload directory"), std::string::npos) << log.All();
    EXPECT_FALSE(fs::exists(upload + "/other.log"));
    EXPECT_FALSE(fs::exists(temp + "/NUVFX000000000000000a.aside"));
    EXPECT_FALSE(fs::exists(temp + "/NUVFX000000000000000a.aside.name"));
    EXPECT_FALSE(fs::exists(temp + "/NUVFX000000000000000b.aside.name"));
    EXPECT_EQ(log.Count(1060), 1) << log.All();
    EXPECT_EQ(log.Count(1063), 2) << log.All();
    EXPECT_EQ(log.Count(1064), 3) << log.All();
    EXPECT_EQ(log.Count(1061), 4) << log.All();
}

// An append whose target's name was taken by another file while the body came: the target does
// not replace that file, it stays aside with its record, the append is answered 500 (it did not
// take place), the log names both paths, and a start later keeps it as well (nothing is lost).
TEST_F(FxFileOpsTest, AnAppendWhoseNameWasTakenMeanwhileKeepsItsTargetAsideWithItsRecord) {
    KaNuvServerTest::LogCapture log;
    WriteFile(upload + "/sub/taken.log", "former:");
    // A whole room of bytes, which the server stores at once.
    const std::string added(KaNuvFx::FxGatherBytes, 'a');
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", added.size());
    KaNuvServerTest::RawClient client(port, 10000);
    ASSERT_TRUE(client.Send("PUT /nuvfxserver/x?Append HTTP/1.1\r\nHost: 127.0.0.1\r\n" + Name("sub/taken.log") +
                            "\r\nTransfer-Encoding: chunked\r\n\r\n" + size + added + "\r\n"));
    std::string aside;
    ASSERT_TRUE(KaNuvHttpTest::WaitFor(
        [&] {
            for (const std::string& e : Entries(temp))
                if (e.ends_with(".aside") && ReadFile(temp + "/" + e) == "former:" + added) aside = temp + "/" + e;
            return !aside.empty();
        },
        10000));
    WriteFile(upload + "/sub/taken.log", "newcomer");
    ASSERT_TRUE(client.Send("0\r\n\r\n"));
    const RawAnswer a = Answer(client, false, false);
    EXPECT_EQ(a.status, 500) << a.head;
    EXPECT_TRUE(ReadFile(upload + "/sub/taken.log") == "newcomer");
    EXPECT_TRUE(fs::exists(aside));
    EXPECT_TRUE(fs::exists(aside + ".name"));
    EXPECT_EQ(log.Count(1140), 1) << log.All();
    const std::string all = log.All();
    EXPECT_NE(all.find(upload + "/sub/taken.log"), std::string::npos) << all;
    EXPECT_NE(all.find(aside), std::string::npos) << all;
    EXPECT_NE(all.find("another file has its name"), std::string::npos) << all;
    // Nothing of the target became a partial upload.
    EXPECT_FALSE(fs::exists(temp + "/sub.d"));

    const KaNuvFx::FxServer restarted(config, KaNuvFx::FxServer::Options());
    EXPECT_EQ(log.Count(1064), 1) << log.All();
    EXPECT_TRUE(ReadFile(upload + "/sub/taken.log") == "newcomer");
    EXPECT_TRUE(ReadFile(aside).starts_with("former:")) << ReadFile(aside);
}

// An aside with another name (a hard link made in the temporary directory by someone who may
// write there, to a file outside) is neither moved nor cut at start: kept, both paths reported.
// Its record may be right in every field (the file's identity, the upload directory's).
TEST_F(FxFileOpsTest, AStartNeverMovesOrCutsAnAsideWithMoreThanOneLink) {
    KaNuvServerTest::LogCapture log;
    const std::string outsideFile = dirs.Sub("outside/precious.dat");
    const std::string content(2300, 'x');
    struct Case {
        std::string aside;
        std::string record;  // "" for a right record, "empty" for the record of another (empty) file
    };
    const Case cases[] = {{"NUVFX00000000000000c1.aside", ""}, {"NUVFX00000000000000c2.aside", "empty"}};
    for (const Case& c : cases) {
        const std::string outsideOne = outsideFile + c.aside;
        const std::string aside = temp + "/" + c.aside;
        WriteFile(outsideOne, c.record == "empty" ? std::string() : content);
        ASSERT_EQ(::link(outsideOne.c_str(), aside.c_str()), 0);
        const std::string record = c.record.empty() ? AsideRecord(aside, 7, upload, "exposed.dat")
                                                    : AsideRecord(upload, 7, upload, "exposed.dat");
        WriteFile(aside + ".name", record);
    }
    const KaNuvFx::FxServer restarted(config, KaNuvFx::FxServer::Options());
    for (const Case& c : cases) {
        const std::string outsideOne = outsideFile + c.aside;
        const std::string aside = temp + "/" + c.aside;
        EXPECT_TRUE(ReadFile(outsideOne) == (c.record == "empty" ? std::string() : content)) << c.aside;
        EXPECT_TRUE(fs::exists(aside)) << c.aside;
        struct stat st {};
        EXPECT_EQ(::stat(outsideOne.c_str(), &st), 0);
        EXPECT_EQ(st.st_nlink, 2u) << c.aside;
    }
    EXPECT_FALSE(fs::exists(upload + "/exposed.dat"));
    std::istringstream all(log.All());
    std::string line;
    for (std::string l; std::getline(all, l);)
        if (l.find(cases[0].aside) != std::string::npos) line = l;
    EXPECT_NE(line.find("nuv-1064"), std::string::npos) << log.All();
    EXPECT_NE(line.find(upload + "/exposed.dat"), std::string::npos) << line;
    EXPECT_NE(line.find("2 links"), std::string::npos) << line;
    EXPECT_EQ(log.Count(1063), 0) << log.All();
    for (const Case& c : cases) fs::remove(temp + "/" + c.aside);
}

// A server started on the temporary directory of a running one leaves that one's uploads alone:
// each still in progress (a new file, an append's target aside, a first resumed try) completes.
TEST_F(FxFileOpsTest, AStartLeavesTheUploadsOfARunningServerAlone) {
    KaNuvServerTest::LogCapture log;
    const std::string piece(KaNuvFx::FxGatherBytes, 'p');
    WriteFile(upload + "/app", "former");
    struct Case {
        const char* name;
        const char* query;
        size_t heldBytes;
        std::string stored;
    };
    const Case cases[] = {{"new", "", piece.size(), piece + "-last"},
                          {"app", "?Append", 6 + piece.size(), "former" + piece + "-last"},
                          {"res", "?Resume", piece.size(), piece + "-last"}};
    for (const Case& c : cases) {
        KaNuvServerTest::RawClient client(port, 10000);
        ASSERT_TRUE(client.Send(std::string("PUT /nuvfxserver/") + c.name + c.query +
                                " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(piece.size() + 5) +
                                "\r\n\r\n" + piece));
        std::string inUse;
        ASSERT_TRUE(KaNuvHttpTest::WaitFor(
            [&] {
                std::error_code ignored;
                for (const std::string& e : Entries(temp))
                    if (e.starts_with("NUVFX") && fs::file_size(temp + "/" + e, ignored) == c.heldBytes) inUse = e;
                return !inUse.empty();
            },
            10000))
            << c.name;
        { const KaNuvFx::FxServer started(config, KaNuvFx::FxServer::Options()); }
        EXPECT_TRUE(fs::exists(temp + "/" + inUse)) << c.name;
        ASSERT_TRUE(client.Send("-last"));
        const RawAnswer a = Answer(client, false, false);
        EXPECT_EQ(a.status, 200) << c.name << "\n" << a.head;
        EXPECT_TRUE(ReadFile(upload + "/" + c.name) == c.stored) << c.name;
    }
    EXPECT_EQ(log.Count(1060), 0) << log.All();
    EXPECT_EQ(log.Count(1061), 0) << log.All();
    EXPECT_TRUE(Entries(temp).empty());
}

// A body that stops coming is the client's failure, not the server's: nothing is logged.
TEST_F(CutUpload, ACutBodyIsNotLoggedAsAFailureOfTheServer) {
    KaNuvServerTest::LogCapture log;
    Cut("/nuvfxserver/o", 30000);
    Cut("/nuvfxserver/r?Resume", 30000);
    EXPECT_EQ(log.Count(985), 0) << log.All();
}

}  // namespace
