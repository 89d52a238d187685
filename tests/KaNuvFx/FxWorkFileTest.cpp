// The file-transfer server's work files in a temporary directory that another local user may write
// (mode 0777, no sticky bit): that user renames every work file, partial upload and aside it can
// find there while an upload's body trickles and puts its own file, or a link to a file elsewhere,
// in its place. The upload directory never receives what that user put there: every upload mode
// stores the bytes its request sent, in a file of the server's user.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>
#include "KaNuvFx/FxFileOps.h"
#include "KaNuvFx/FxGather.h"
#include "KaNuvFx/support/FxServerFixture.h"
#include "KaPaxIo/FileDescriptor_t.h"

namespace {

using KaNuvFxTest::Base64;
using KaNuvFxTest::ReadFile;
using KaNuvFxTest::WriteFile;
using KaNuvRpcTest::RawAnswer;
namespace fs = std::filesystem;

// The user the other local user acts as.
constexpr uid_t OtherUser = 65534;

enum class Swap { File, Link };

// In a child process of the other user: every entry of the directory `dir` (held open) whose name
// is that of a work file, a partial upload or an aside is renamed away, and a file of that user (or
// a link to `outside`) takes its name. Only system calls run in the child, since the test program
// has other threads. The number of names swapped, or -1 when the child could not be that user.
int SwapAsOtherUser(int dir, Swap swap, const std::string& outside) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, OtherUser, OtherUser, OtherUser) ||
            ::syscall(SYS_setresuid, OtherUser, OtherUser, OtherUser) != 0)
            ::_exit(255);
        const int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY);
        char buffer[16384];
        const long n = listing < 0 ? -1 : ::syscall(SYS_getdents64, listing, buffer, sizeof buffer);
        int swapped = 0;
        for (long at = 0; at < n;) {
            struct Entry {
                ino64_t ino;
                off64_t off;
                unsigned short reclen;
                unsigned char type;
                char name[1];
            };
            const Entry* e = reinterpret_cast<const Entry*>(buffer + at);
            at += e->reclen;
            const size_t length = std::strlen(e->name);
            const auto endsWith = [&](const char* end) {
                const size_t l = std::strlen(end);
                return length >= l && std::strcmp(e->name + length - l, end) == 0;
            };
            const bool work = std::strncmp(e->name, "NUVFX", 5) == 0 && (endsWith(".tmp") || endsWith(".aside"));
            if (!work && !endsWith(".part")) continue;
            char away[512];
            if (length + 7 >= sizeof away) continue;
            std::memcpy(away, e->name, length);
            std::memcpy(away + length, ".taken", 7);
            if (::renameat(dir, e->name, dir, away) != 0) continue;
            if (swap == Swap::Link) {
                if (::symlinkat(outside.c_str(), dir, e->name) == 0) ++swapped;
            } else {
                const int fd = ::openat(dir, e->name, O_WRONLY | O_CREAT | O_EXCL, 0666);
                if (fd >= 0 && ::write(fd, "intruder", 8) == 8) ++swapped;
                if (fd >= 0) ::close(fd);
            }
        }
        ::_exit(swapped > 100 ? 100 : swapped);
    }
    int status = 0;
    while (child > 0 && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (child <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) == 255) return -1;
    return WEXITSTATUS(status);
}

// The regular files below `dir` whose name is that of a work file, a partial upload or an aside,
// with their sizes.
std::vector<std::pair<std::string, long long>> WorkFiles(const std::string& dir) {
    std::vector<std::pair<std::string, long long>> found;
    std::error_code ignored;
    for (auto it = fs::recursive_directory_iterator(dir, ignored); it != fs::recursive_directory_iterator();
         it.increment(ignored)) {
        const std::string name = it->path().filename().string();
        const bool work = name.starts_with("NUVFX") && (name.ends_with(".tmp") || name.ends_with(".aside"));
        if ((work || name.ends_with(".part")) && it->is_regular_file(ignored))
            found.emplace_back(it->path().string(), static_cast<long long>(it->file_size(ignored)));
    }
    return found;
}

class FxWorkFileTest : public KaNuvFxTest::FxServerFixture {
protected:
    static std::string Name(const std::string& name) { return "Filename: " + Base64(name); }
};

TEST_F(FxWorkFileTest, AWorkFileSwappedByAnotherUserNeverReachesTheUploadDirectory) {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as a second local user needs the superuser";
    fs::create_directories(temp);
    ASSERT_EQ(::chmod(temp.c_str(), 0777), 0);
    KaNuvFx::FxServer server = MountNew();
    const std::string outside = dirs.Sub("outside.txt");
    WriteFile(outside, "outside");
    const KaPaxIo::FileDescriptor_t tempDir(::open(temp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(tempDir);
    const std::string piece(KaNuvFx::FxGatherBytes, 'p'), rest = "-the-rest";
    const std::string former = "former content;";
    struct Case {
        const char* mode;
        const char* query;
        bool target;   // a file has the name before
        bool partial;  // a cut resumed upload left a partial upload first
    };
    const Case cases[] = {{"overwrite", "", true, false},
                          {"create", "?Create", false, false},
                          {"append", "?Append", true, false},
                          {"resume anew", "?Resume", false, false},
                          {"resume a partial upload", "?Resume", false, true}};
    int swaps = 0;
    int n = 0;
    for (const Case& c : cases) {
        for (const Swap swap : {Swap::File, Swap::Link}) {
            const std::string what = std::string(c.mode) + (swap == Swap::File ? ", a file" : ", a link");
            const std::string name = "f" + std::to_string(n++) + ".bin";
            const std::string target = upload + "/" + name;
            if (c.target) WriteFile(target, former);
            std::string first;
            if (c.partial) {
                // A resumed upload cut after its first bytes: what arrived is kept as the partial upload.
                first = "first;";
                {
                    KaNuvServerTest::RawClient cut(port, 10000);
                    ASSERT_TRUE(cut.Send("PUT /nuvfxserver/x?Resume HTTP/1.1\r\nHost: x\r\n" + Name(name) +
                                         "\r\nContent-Length: 1000\r\n\r\n" + first));
                    cut.ShutdownOutput();
                    const RawAnswer a = Answer(cut, false, true);
                    if (a.status == 0) cut.ReadAll();
                }
                // The probe waits for the cut upload to end and tells what it kept.
                const RawAnswer probe = Exchange(Request("HEAD", "/nuvfxserver/x", {Name(name)}));
                ASSERT_EQ(probe.status, 200) << what;
                ASSERT_EQ(KaNuvRpcTest::HeadField(probe.head, "content-length"), std::to_string(first.size()))
                    << what << probe.head;
            }
            const long long before = static_cast<long long>(
                (c.target && c.query == std::string("?Append") ? former.size() : 0) + first.size());
            KaNuvServerTest::RawClient client(port, 10000);
            ASSERT_TRUE(client.Send("PUT /nuvfxserver/x" + std::string(c.query) + " HTTP/1.1\r\nHost: x\r\n" +
                                    Name(name) + "\r\nContent-Length: " + std::to_string(piece.size() + rest.size()) +
                                    "\r\n\r\n" + piece));
            // The first piece is in the work file: the body trickles now.
            ASSERT_TRUE(KaNuvHttpTest::WaitFor(
                [&] {
                    for (const auto& [path, size] : WorkFiles(temp))
                        if (size == before + static_cast<long long>(piece.size())) return true;
                    return false;
                },
                10000))
                << what;
            const int swapped = SwapAsOtherUser(tempDir.Get(), swap, outside);
            ASSERT_GE(swapped, 0) << "the second user could not be taken on";
            swaps += swapped;
            ASSERT_TRUE(client.Send(rest));
            const RawAnswer answer = Answer(client, false, true);
            // What the upload directory holds under the name is the server's user's own file with
            // the bytes the requests sent, never the other user's file or link.
            struct stat st {};
            ASSERT_EQ(::lstat(target.c_str(), &st), 0) << what;
            EXPECT_TRUE(S_ISREG(st.st_mode)) << what;
            EXPECT_EQ(st.st_uid, ::geteuid()) << what;
            EXPECT_EQ(answer.status, 200) << what;
            const std::string kept = c.query == std::string("?Append") ? former : "";
            EXPECT_EQ(ReadFile(target), kept + first + piece + rest) << what;
        }
    }
    // Nothing in the upload directory is the other user's or a link, and the file elsewhere is as it was.
    for (const auto& e : fs::recursive_directory_iterator(upload)) {
        struct stat st {};
        ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
        EXPECT_NE(st.st_uid, OtherUser) << e.path();
        EXPECT_FALSE(S_ISLNK(st.st_mode)) << e.path();
    }
    EXPECT_EQ(ReadFile(outside), "outside");
    // The other user found nothing to swap.
    EXPECT_EQ(swaps, 0);
}

}  // namespace
