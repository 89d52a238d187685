// Uploads of one name at once while downloads of it run: the name always holds one whole
// version, and ends with one of those uploaded. Creates of one name at once: one is stored.
// Probes of a name whose file comes and goes: each answered as a download would be. A probe
// during a cut resumed upload tells what it left, so that the next resumed upload ends whole.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdio.h>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include "KaNuvFx/FxFileOps.h"
#include "KaNuvFx/FxGather.h"
#include "KaNuvFx/support/FxServerFixture.h"
#include "KaNuvHttp/support/ClientTestSupport.h"

namespace {

using KaNuvFxTest::ReadFile;
using KaNuvFxTest::WriteFile;

class FxFileOpsStressTest : public KaNuvFxTest::FxServerFixture {
protected:
    // Sends `request` on a connection of its own that waits up to `timeoutMs` for the answer.
    KaNuvRpcTest::RawAnswer SlowExchange(const std::string& request, int timeoutMs) {
        KaNuvServerTest::RawClient client(port, timeoutMs);
        EXPECT_TRUE(client.Send(request));
        return Answer(client, request.rfind("HEAD ", 0) == 0, false);
    }
    // A second server on the dispatcher, for a test that needs other settings.
    KaNuvHttp::HttpServer patient;
};

constexpr int Uploads = 10;
constexpr int Downloads = 16;
constexpr size_t VersionBytes = 64 * 1024;

std::string Version(int i) { return std::string(VersionBytes, static_cast<char>('A' + i)); }

TEST_F(FxFileOpsStressTest, ConcurrentUploadsOfOneNameLeaveOneWholeVersion) {
    // Uploads land where downloads read.
    config.SetAttrValue("FX_UPLOAD_DIRECTORY", base.c_str());
    MountNew();
    WriteFile(base + "/shared", Version(Uploads));
    std::set<std::string> versions;
    for (int i = 0; i <= Uploads; ++i) versions.insert(Version(i));

    std::atomic<int> stored{0}, whole{0}, broken{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < Uploads; ++i) {
        threads.emplace_back([&, i] {
            const KaNuvRpcTest::RawAnswer a = Exchange(Put("/nuvfxserver/shared", Version(i)), false);
            if (a.status == 200) ++stored;
        });
    }
    for (int i = 0; i < Downloads; ++i) {
        threads.emplace_back([&] {
            const KaNuvRpcTest::RawAnswer a = Exchange(Request("GET", "/nuvfxserver/shared"), false);
            ++(a.status == 200 && versions.count(a.body) == 1 ? whole : broken);
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(stored.load(), Uploads);
    EXPECT_EQ(whole.load(), Downloads);
    EXPECT_EQ(broken.load(), 0);
    EXPECT_EQ(versions.count(ReadFile(base + "/shared")), 1u);
    EXPECT_NE(ReadFile(base + "/shared"), Version(Uploads));
}

constexpr int Creates = 20;
constexpr int CreateRounds = 3;

// Of creates of one name at once exactly one is stored; the others are refused with 409, and
// none leaves a file in the temporary directory.
TEST_F(FxFileOpsStressTest, ConcurrentCreatesOfOneNameStoreExactlyOne) {
    MountNew();
    for (int round = 0; round < CreateRounds; ++round) {
        const std::string name = "created" + std::to_string(round);
        std::atomic<int> stored{0}, refused{0}, other{0}, winner{-1};
        std::vector<std::thread> threads;
        for (int i = 0; i < Creates; ++i) {
            threads.emplace_back([&, i] {
                const KaNuvRpcTest::RawAnswer a = Exchange(Put("/nuvfxserver/" + name + "?Create", Version(i)), false);
                if (a.status == 200) {
                    ++stored;
                    winner = i;
                } else {
                    ++(a.status == 409 ? refused : other);
                }
            });
        }
        for (std::thread& t : threads) t.join();
        EXPECT_EQ(stored.load(), 1) << "round " << round;
        EXPECT_EQ(refused.load(), Creates - 1) << "round " << round;
        EXPECT_EQ(other.load(), 0) << "round " << round;
        if (winner >= 0) {
            EXPECT_TRUE(ReadFile(upload + "/" + name) == Version(winner)) << "round " << round;
        }
        EXPECT_TRUE(std::filesystem::is_empty(temp)) << "round " << round;
    }
}

constexpr int Probes = 3000;
constexpr auto ProbeTime = std::chrono::seconds(20);

// Probes (HEAD) of a name while another thread makes its file go and come back in a loop (a
// rename away and back, as an append moves its target aside; a directory of the name exchanged
// for a link out of the upload directory): each is answered 200 or 404, as a download of it
// would be, never 500.
TEST_F(FxFileOpsStressTest, AProbeOfAFileThatComesAndGoesAnswersAsADownload) {
    MountNew();
    const std::string outside = dirs.Sub("outside");
    WriteFile(outside + "/f", "outside");
    WriteFile(upload + "/f", "present");
    WriteFile(upload + "/sub/f", "inside");
    std::filesystem::create_symlink(outside, upload + "/sub.link");
    const auto exchange = [](const std::string& a, const std::string& b) {
        ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
    };
    struct Case {
        const char* name;
        std::function<void()> flip;
    };
    const Case cases[] = {{"f",
                           [&] {
                               ::rename((upload + "/f").c_str(), (upload + "/f.away").c_str());
                               ::rename((upload + "/f.away").c_str(), (upload + "/f").c_str());
                           }},
                          {"sub/f", [&] { exchange(upload + "/sub", upload + "/sub.link"); }}};
    for (const Case& c : cases) {
        std::atomic<bool> stop{false};
        std::atomic<long> flips{0};
        std::thread flipper([&] {
            while (!stop) {
                c.flip();
                ++flips;
            }
        });
        int found = 0, missing = 0, other = 0;
        const auto end = std::chrono::steady_clock::now() + ProbeTime;
        for (int i = 0; i < Probes && std::chrono::steady_clock::now() < end; ++i) {
            const KaNuvRpcTest::RawAnswer a =
                Exchange(Request("HEAD", "/nuvfxserver/x", {"Filename: " + KaNuvFxTest::Base64(c.name)}), false);
            ++(a.status == 200 ? found : a.status == 404 ? missing : other);
            if (a.status != 200 && a.status != 404) {
                ADD_FAILURE() << c.name << ": " << a.head;
                break;
            }
        }
        stop = true;
        flipper.join();
        EXPECT_EQ(other, 0) << c.name;
        EXPECT_GT(found, 0) << c.name;
        EXPECT_GT(flips.load(), 0) << c.name;
    }
    EXPECT_EQ(ReadFile(outside + "/f"), "outside");
}

constexpr int ResumeRounds = 3;
constexpr size_t ResumeSourceBytes = 4 * 1024 * 1024;
// The partial upload before the cut request, what that request stored before the probe came,
// and what it had sent in all when its connection was cut.
constexpr size_t ResumeHeld = 512 * 1024, ResumeStored = 1024 * 1024, ResumeCut = 3 * 1024 * 1024;

std::string Chunk(const std::string& bytes) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    return size + bytes + "\r\n";
}

// A resumed upload whose connection is cut while its last bytes are still on their way to the
// server, and a probe sent before they are stored: the probe tells what the cut request left in
// the end, and a resumed upload from there stores the source's bytes.
TEST_F(FxFileOpsStressTest, AProbeDuringACutResumedUploadTellsWhatItLeft) {
    MountNew();
    std::mt19937 random(7);
    std::string source(ResumeSourceBytes, '\0');
    for (char& c : source) c = static_cast<char>(random());
    for (int round = 0; round < ResumeRounds; ++round) {
        const std::string name = "resumed" + std::to_string(round) + ".bin";
        const std::string part = temp + "/" + name + ".part";
        WriteFile(part, source.substr(0, ResumeHeld));
        KaNuvServerTest::RawClient probe(port);
        {
            KaNuvServerTest::RawClient cut(port);
            ASSERT_TRUE(cut.Send("PUT /nuvfxserver/" + name +
                                 "?Resume HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                 Chunk(source.substr(ResumeHeld, ResumeStored - ResumeHeld))));
            ASSERT_TRUE(KaNuvHttpTest::WaitFor(
                [&] {
                    std::error_code ignored;
                    return std::filesystem::file_size(part, ignored) >= ResumeStored && !ignored;
                },
                20000))
                << "round " << round;
            ASSERT_TRUE(probe.Send(Request("HEAD", "/nuvfxserver/" + name)));
            // The rest goes after the probe, and the connection ends without the body's end.
            ASSERT_TRUE(cut.Send(Chunk(source.substr(ResumeStored, ResumeCut - ResumeStored))));
        }
        const KaNuvRpcTest::RawAnswer told = Answer(probe, true, false);
        ASSERT_EQ(told.status, 200) << told.head;
        const size_t field = told.head.find("content-length: ");
        ASSERT_NE(field, std::string::npos) << told.head;
        const size_t from = std::strtoul(told.head.c_str() + field + 16, nullptr, 10);
        EXPECT_EQ(from, ResumeCut) << "round " << round;
        const KaNuvRpcTest::RawAnswer resumed =
            Exchange(Put("/nuvfxserver/" + name + "?Resume", source.substr(std::min(from, source.size()))), false);
        EXPECT_EQ(resumed.status, 200) << resumed.head;
        EXPECT_TRUE(ReadFile(upload + "/" + name) == source) << "round " << round;
        EXPECT_FALSE(std::filesystem::exists(part)) << "round " << round;
    }
}

// A resumed upload that stays open holds its partial upload: a probe of the name and another
// resumed upload of it are answered 409 once the wait is over, the second stores nothing, and
// once the first is cut a probe tells what it stored.
TEST_F(FxFileOpsStressTest, AResumedUploadThatStaysOpenHoldsItsPartialUploadWithinTheBound) {
    // A server that waits for the holder's body longer than the probe waits for the holder.
    patient = KaNuvServerTest::MakeServer({{"REQUEST_TIMEOUT", "60"}});
    ASSERT_TRUE(dispatcher.AddServer(patient, false));
    port = patient.GetPort();
    MountNew();
    const std::string part = temp + "/held.bin.part";
    WriteFile(part, "held:");
    // A whole room of bytes, which the server stores at once.
    const std::string first(KaNuvFx::FxGatherBytes, 'f');
    const std::string resume = "PUT /nuvfxserver/held.bin?Resume HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    auto holder = std::make_unique<KaNuvServerTest::RawClient>(port);
    ASSERT_TRUE(holder->Send(resume + "Transfer-Encoding: chunked\r\n\r\n" + Chunk(first)));
    ASSERT_TRUE(KaNuvHttpTest::WaitFor([&] { return ReadFile(part) == "held:" + first; }, 20000));
    constexpr int AnswerWaitMs = KaNuvFx::FxFileOps::PartialUploadWaitMs + 20000;
    const auto start = std::chrono::steady_clock::now();
    KaNuvRpcTest::RawAnswer probe, other;
    std::thread probing([&] { probe = SlowExchange(Request("HEAD", "/nuvfxserver/held.bin"), AnswerWaitMs); });
    std::thread putting([&] { other = SlowExchange(resume + "Content-Length: 6\r\n\r\nsecond", AnswerWaitMs); });
    probing.join();
    putting.join();
    EXPECT_GE(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(KaNuvFx::FxFileOps::PartialUploadWaitMs));
    EXPECT_EQ(probe.status, 409) << probe.head;
    EXPECT_EQ(other.status, 409) << other.head;
    EXPECT_TRUE(ReadFile(part) == "held:" + first);
    EXPECT_FALSE(std::filesystem::exists(upload + "/held.bin"));
    holder.reset();
    const KaNuvRpcTest::RawAnswer told = SlowExchange(Request("HEAD", "/nuvfxserver/held.bin"), AnswerWaitMs);
    EXPECT_EQ(told.status, 200) << told.head;
    EXPECT_NE(told.head.find("content-length: " + std::to_string(5 + first.size()) + "\r\n"), std::string::npos)
        << told.head;
}

constexpr int SwapTrials = 40;
constexpr int SwapAppends = 20;
constexpr auto SwapTrialTime = std::chrono::seconds(20);

// Appends to a file while its directory is exchanged again and again with a link to a directory
// out of the upload directory (RENAME_EXCHANGE in a loop): in every trial the file stays under its
// name with exactly the appends answered 200, in their order, and so it stays once a server
// started on the same directories settled what the first left. Nothing of it is left in the
// temporary directory, and nothing reaches the link's directory.
TEST_F(FxFileOpsStressTest, AppendsWhileTheirDirectoryIsSwappedForALinkKeepEveryFileUnderItsName) {
    KaNuvServerTest::LogCapture log;
    MountNew();
    const std::string outside = dirs.Sub("outside");
    std::filesystem::create_directories(outside);
    const auto exchange = [](const std::string& a, const std::string& b) {
        return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
    };
    std::vector<std::string> expected(SwapTrials);
    long swaps = 0;
    int stored = 0, other = 0;
    for (int t = 0; t < SwapTrials; ++t) {
        const std::string name = "s" + std::to_string(t) + "/keep.bin";
        const std::string dir = upload + "/s" + std::to_string(t);
        WriteFile(upload + "/" + name, "start:");
        std::filesystem::create_symlink(outside, dir + ".link");
        expected[t] = "start:";
        std::atomic<bool> stop{false};
        std::atomic<long> flips{0};
        std::thread swapper([&] {
            while (!stop)
                if (exchange(dir, dir + ".link")) ++flips;
        });
        const auto end = std::chrono::steady_clock::now() + SwapTrialTime;
        for (int i = 0; i < SwapAppends && std::chrono::steady_clock::now() < end; ++i) {
            char body[32];
            std::snprintf(body, sizeof body, "<%02d:%03d>", t, i);
            const KaNuvRpcTest::RawAnswer a =
                Exchange(Put("/nuvfxserver/x?Append", body, {"Filename: " + KaNuvFxTest::Base64(name)}), false);
            // Stored, or refused for a name that led out when it was looked at: nothing else.
            if (a.status == 200) {
                expected[t] += body;
                ++stored;
            } else if (a.status != 403) {
                ++other;
                ADD_FAILURE() << "trial " << t << ": " << a.head;
            }
        }
        stop = true;
        swapper.join();
        swaps += flips.load();
        // The directory back under its own name.
        if (std::filesystem::is_symlink(dir)) {
            ASSERT_TRUE(exchange(dir, dir + ".link")) << "trial " << t;
        }
        EXPECT_EQ(ReadFile(upload + "/" + name), expected[t]) << "trial " << t;
    }
    EXPECT_GT(swaps, 0);
    EXPECT_GT(stored, 0);
    EXPECT_EQ(other, 0);
    const KaNuvFx::FxServer restarted(config, KaNuvFx::FxServer::Options());
    for (int t = 0; t < SwapTrials; ++t) {
        EXPECT_EQ(ReadFile(upload + "/s" + std::to_string(t) + "/keep.bin"), expected[t]) << "trial " << t;
    }
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::recursive_directory_iterator(temp)) left.push_back(e.path().string());
    EXPECT_TRUE(left.empty()) << left.front();
    EXPECT_TRUE(std::filesystem::is_empty(outside));
    // No target was ever kept from its name, nor failed to be put back.
    EXPECT_EQ(log.Count(1140), 0) << log.All();
    EXPECT_EQ(log.Count(1064), 0) << log.All();
    EXPECT_EQ(log.Count(1061), 0) << log.All();
}

constexpr int HeldNameProbes = 16;
// By when, counted from the probes' sending, the answers that wait for nothing have come: a probe
// that waits for the held name, or a download that waits for a thread such a probe holds, is
// answered no sooner than PartialUploadWaitMs after the sending, however loaded the machine,
// while anything else is answered well before this.
constexpr int UnrelatedAnswerMs = KaNuvFx::FxFileOps::PartialUploadWaitMs - 1000;

// A resumed upload that trickles holds its name; many probes of the name at once take no serving
// thread beyond the bound: all but MaxPartialUploadWaiters are answered 409 at once, and a
// download of another file is answered at once as well, on a server with few threads.
TEST_F(FxFileOpsStressTest, ProbesOfAHeldNameLeaveTheServerServingOthers) {
    patient = KaNuvServerTest::MakeServer(
        {{"REQUEST_TIMEOUT", "60"}, {"MAX_SOCKETSET_THREADS", "2"}, {"MAX_HELD_CALL_THREADS", "4"}});
    ASSERT_TRUE(dispatcher.AddServer(patient, false));
    port = patient.GetPort();
    config.SetAttrValue("FX_UPLOAD_DIRECTORY", base.c_str());
    MountNew();
    WriteFile(base + "/other.bin", "other file");
    const std::string part = temp + "/trickled.bin.part";
    WriteFile(part, "held:");
    const std::string first(KaNuvFx::FxGatherBytes, 'f');
    auto holder = std::make_unique<KaNuvServerTest::RawClient>(port);
    ASSERT_TRUE(
        holder->Send("PUT /nuvfxserver/trickled.bin?Resume HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                     "Transfer-Encoding: chunked\r\n\r\n" +
                     Chunk(first)));
    ASSERT_TRUE(KaNuvHttpTest::WaitFor([&] { return ReadFile(part) == "held:" + first; }, 20000));

    constexpr int AnswerWaitMs = KaNuvFx::FxFileOps::PartialUploadWaitMs + 20000;
    std::vector<std::unique_ptr<KaNuvServerTest::RawClient>> probes;
    const auto sent = std::chrono::steady_clock::now();
    for (int i = 0; i < HeldNameProbes; ++i) {
        probes.push_back(std::make_unique<KaNuvServerTest::RawClient>(port, AnswerWaitMs));
        ASSERT_TRUE(probes.back()->Send(Request("HEAD", "/nuvfxserver/trickled.bin")));
    }
    std::atomic<int> quick409{0}, slow409{0}, other{0};
    std::vector<std::thread> readers;
    for (auto& p : probes) {
        readers.emplace_back([&, client = p.get()] {
            const KaNuvRpcTest::RawAnswer a = Answer(*client, true, false);
            const auto took = std::chrono::steady_clock::now() - sent;
            if (a.status != 409)
                ++other;
            else
                ++(took < std::chrono::milliseconds(UnrelatedAnswerMs) ? quick409 : slow409);
        });
    }
    // The download is asked once the probes beyond the bound are answered (they are not, within
    // the wait, when every probe holds a thread: the download is asked all the same).
    EXPECT_TRUE(KaNuvHttpTest::WaitFor(
        [&] { return quick409.load() + other.load() >= HeldNameProbes - KaNuvFx::FxFileOps::MaxPartialUploadWaiters; },
        UnrelatedAnswerMs));
    const KaNuvRpcTest::RawAnswer unrelated = SlowExchange(Request("GET", "/nuvfxserver/other.bin"), AnswerWaitMs);
    const auto took = std::chrono::steady_clock::now() - sent;
    EXPECT_EQ(unrelated.status, 200) << unrelated.head;
    EXPECT_LT(took, std::chrono::milliseconds(UnrelatedAnswerMs))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(other.load(), 0);
    EXPECT_GE(quick409.load(), HeldNameProbes - KaNuvFx::FxFileOps::MaxPartialUploadWaiters);
    EXPECT_LE(slow409.load(), KaNuvFx::FxFileOps::MaxPartialUploadWaiters);
    EXPECT_TRUE(ReadFile(part) == "held:" + first);
}

}  // namespace
