/*
 * Tests RCProxyConfiguration, which reads the reverse admin channel settings first from a given
 * Configuration_t, then from an extension namespace, then from nuv.http. LoadConfig returns 1 or
 * 0, and ConfigUpdate true or false, to say whether anything changed. The channel list is
 * RC_CHANNELS, then ';', then each line of the files named in RC_CHANNELS_CFG_FILES followed by
 * ';'. Files are named relative to the conf nuv directory, and each test writes into its own
 * subdirectory, removed in TearDown. The RCProxyConfigurationBadFile tests load in a separate
 * thread under a time bound, so a load that blocks fails instead of hanging; LogCapture counts
 * messages 392 and 393.
 */
#include "KaNuvRc/RCProxyConfiguration.h"
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <initializer_list>
#include <string>
#include <utility>
#include "KaNuvHttp/support/ServerTestSupport.h"
#include "KaPaxRuntime/App_t.h"
#include "KaPaxRuntime/Dir_t.h"
#include "KaPaxMsg/Exception_t.h"
#include "support/ChildTestRun.h"

namespace {

using KaNuvRc::RCProxyConfiguration;
using KaPaxConfig::Configuration_t;

class RCProxyConfigurationTest : public testing::Test {
protected:
    void TearDown() override {
        std::error_code ignored;
        // ChannelPath("") is the test's directory; the error code keeps a missing directory from
        // throwing.
        std::filesystem::remove_all(ChannelPath(""), ignored);
    }
    static Configuration_t Make(std::initializer_list<std::pair<const char*, const char*>> values) {
        Configuration_t c;
        for (const auto& [k, v] : values) c.SetAttrValue(k, v);
        return c;
    }
    // The two keys are set after the given values, so they override those keys in them; the bind
    // address makes GetOwnHost node0.lab.
    static Configuration_t Enabled(std::initializer_list<std::pair<const char*, const char*>> values = {}) {
        Configuration_t c = Make(values);
        c.SetAttrValue("ENABLE_REVERSE_ADMIN_CHANNELS", "TRUE");
        c.SetAttrValue("SERVER_BIND_ADDR", "node0.lab");
        return c;
    }
    // Each test has its own directory of channel files.
    static std::string ChannelPath(const std::string& name) {
        // Full path: the conf nuv directory, the test's name, then the file name.
        return KaPaxRuntime::Dir_t::Path(KaPaxRuntime::Dir_t::Conf, "nuv").Std() + "/" +
               testing::UnitTest::GetInstance()->current_test_info()->name() + "/" + name;
    }
    // The same file as RC_CHANNELS_CFG_FILES names it, relative to the conf nuv directory.
    static std::string ChannelName(const std::string& name) {
        return std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + "/" + name;
    }
    static void WriteFile(const std::string& name, const std::string& text) {
        const std::string path = ChannelPath(name);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }
    static void SetTime(const std::string& name, time_t seconds) {
        // Sets access and modification time to whole seconds, so a test controls exactly when a
        // file counts as changed.
        struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, ChannelPath(name).c_str(), times, 0), 0);
    }

    KaNuvServerTest::ConfigKeys keys;
    KaNuvServerTest::LogCapture log;
};

// Without any keys: disabled, -1 tries, a 60-second interval, 1 and 0 worker threads, both flags
// off. Even so, every LoadConfig returns 1 and every ConfigUpdate true.
TEST_F(RCProxyConfigurationTest, WithoutKeysDisabledAndEveryLoadReportsAChange) {
    RCProxyConfiguration config{Configuration_t()};
    EXPECT_FALSE(config.IsEnabled());
    EXPECT_TRUE(config.IsChanged());
    EXPECT_EQ(config.LoadConfig(Configuration_t()), 1);
    EXPECT_EQ(config.LoadConfig(Configuration_t()), 1);
    EXPECT_TRUE(config.ConfigUpdate(Configuration_t()));
    EXPECT_EQ(config.GetMaxReconnectTries(), -1);
    EXPECT_EQ(config.GetRetryInterval(), 60);
    EXPECT_EQ(config.GetMaxWorkerThreads(), 1);
    EXPECT_EQ(config.GetMinWorkerThreads(), 0);
    EXPECT_FALSE(config.GenerateEventForFailedNodes());
    EXPECT_FALSE(config.RetryFailedConnection());
    // The list keeps its separator even when empty: "" from RC_CHANNELS, then ';', then no file
    // entries.
    EXPECT_EQ(config.GetChannelList().Std(), ";");
    // The own host is the local host's name without a bind address.
    EXPECT_FALSE(config.GetOwnHost().IsEmpty());
}

// Only "true", in any letter case, enables; "yes" disables. LoadConfig returns 0 for the same
// settings and 1 for a change.
TEST_F(RCProxyConfigurationTest, EnabledByTrueInAnyCaseNotByYes) {
    RCProxyConfiguration config(Make({{"ENABLE_REVERSE_ADMIN_CHANNELS", "true"}, {"RC_CHANNELS", "pa:1"}}));
    EXPECT_TRUE(config.IsEnabled());
    EXPECT_EQ(config.GetChannelList().Std(), "pa:1;");
    // Nothing new: no change.
    EXPECT_EQ(config.LoadConfig(Make({{"ENABLE_REVERSE_ADMIN_CHANNELS", "TRUE"}, {"RC_CHANNELS", "pa:1"}})), 0);
    EXPECT_FALSE(config.IsChanged());
    // Disabled: the lists are emptied.
    EXPECT_EQ(config.LoadConfig(Make({{"ENABLE_REVERSE_ADMIN_CHANNELS", "yes"}, {"RC_CHANNELS", "pa:1"}})), 1);
    EXPECT_FALSE(config.IsEnabled());
    EXPECT_EQ(config.GetChannelList().Std(), ";");
    // Enabled again, the same list is a change.
    EXPECT_EQ(config.LoadConfig(Make({{"ENABLE_REVERSE_ADMIN_CHANNELS", "True"}, {"RC_CHANNELS", "pa:1"}})), 1);
    EXPECT_EQ(config.GetChannelList().Std(), "pa:1;");
}

// A load that fails in the constructor leaves the object disabled with an empty list. ConfigUpdate
// with the same settings throws Exception_t, and a later valid update still succeeds.
TEST_F(RCProxyConfigurationTest, ALoadThatFailsKeepsWhatWasSetTheUpdateThrows) {
    // A resource group that cannot name one: the namespaces cannot be opened.
    const Configuration_t bad = Enabled({{"HARG_ID", "bad group/.."}, {"RC_CHANNELS", "pa:1"}});
    RCProxyConfiguration config(bad);
    EXPECT_FALSE(config.IsEnabled());
    EXPECT_EQ(config.GetChannelList().Std(), ";");
    EXPECT_THROW(config.ConfigUpdate(bad), KaPaxMsg::Exception_t);
    EXPECT_TRUE(config.ConfigUpdate(Enabled({{"RC_CHANNELS", "pa:1"}})));
    EXPECT_EQ(config.GetChannelList().Std(), "pa:1;");
}

TEST_F(RCProxyConfigurationTest, OwnHostIsTheBindAddress) {
    RCProxyConfiguration config(Enabled());
    EXPECT_EQ(config.GetOwnHost().ToStdString(), "node0.lab");
}

// Any negative value becomes -1, the same as unset, while 0 is kept. Repeating a value is no
// change.
TEST_F(RCProxyConfigurationTest, ReconnectTriesNegativeBecomeMinusOne) {
    RCProxyConfiguration config(Enabled({{"MAX_RECONNECT_TRIES", "-5"}}));
    EXPECT_EQ(config.GetMaxReconnectTries(), -1);
    EXPECT_TRUE(config.ConfigUpdate(Enabled({{"MAX_RECONNECT_TRIES", "0"}})));
    EXPECT_EQ(config.GetMaxReconnectTries(), 0);
    EXPECT_TRUE(config.ConfigUpdate(Enabled({{"MAX_RECONNECT_TRIES", "3"}})));
    EXPECT_EQ(config.GetMaxReconnectTries(), 3);
    EXPECT_FALSE(config.ConfigUpdate(Enabled({{"MAX_RECONNECT_TRIES", "3"}})));
}

// Zero and negative intervals are ignored quietly: no change, 2 is kept, and nothing is logged.
TEST_F(RCProxyConfigurationTest, RetryIntervalOfZeroOrLessIgnored) {
    RCProxyConfiguration config(Enabled({{"RETRY_INTERVAL", "2"}}));
    EXPECT_EQ(config.GetRetryInterval(), 2);
    EXPECT_FALSE(config.ConfigUpdate(Enabled({{"RETRY_INTERVAL", "0"}})));
    EXPECT_FALSE(config.ConfigUpdate(Enabled({{"RETRY_INTERVAL", "-4"}})));
    EXPECT_EQ(config.GetRetryInterval(), 2);
    EXPECT_EQ(log.All(), "");
}

// A new value of this key counts as a change and can be read back through GetMaxReverseChannels.
TEST_F(RCProxyConfigurationTest, MaxReverseChannelsStoredAsAChange) {
    RCProxyConfiguration config(Enabled());
    EXPECT_TRUE(config.ConfigUpdate(Enabled({{"MAX_REVERSE_CHANEELS", "7"}})));
    EXPECT_EQ(config.GetMaxReverseChannels(), 7);
}

// Flags change only on true or false, in any letter case. Other text, or no value, keeps the
// previous setting and is no change.
TEST_F(RCProxyConfigurationTest, FlagsChangeOnlyOnTrueAndFalse) {
    RCProxyConfiguration config(Enabled({{"GENERATE_KAEVENT_FOR_FAILED_RC_NODES", "maybe"}}));
    EXPECT_FALSE(config.GenerateEventForFailedNodes());
    EXPECT_TRUE(config.ConfigUpdate(Enabled({{"GENERATE_KAEVENT_FOR_FAILED_RC_NODES", "true"}})));
    EXPECT_TRUE(config.GenerateEventForFailedNodes());
    EXPECT_FALSE(config.ConfigUpdate(Enabled({{"GENERATE_KAEVENT_FOR_FAILED_RC_NODES", "maybe"}})));
    EXPECT_FALSE(config.ConfigUpdate(Enabled()));
    EXPECT_TRUE(config.GenerateEventForFailedNodes());
    EXPECT_TRUE(config.ConfigUpdate(Enabled({{"GENERATE_KAEVENT_FOR_FAILED_RC_NODES", "False"}})));
    EXPECT_FALSE(config.GenerateEventForFailedNodes());

    EXPECT_TRUE(config.ConfigUpdate(Enabled({{"RETRY_RC_FAILED_CONNECTION", "TRUE"}})));
    EXPECT_TRUE(config.RetryFailedConnection());
    EXPECT_FALSE(config.ConfigUpdate(Enabled({{"RETRY_RC_FAILED_CONNECTION", "no"}})));
    EXPECT_TRUE(config.RetryFailedConnection());
}

// Each bad pair is refused as a whole: max 0, min -1, and min 3 above max 2. Because of that, the
// valid max 2 sent along with them does not apply, and 4 and 1 stay. The warnings are plain log
// text, not catalog messages.
TEST_F(RCProxyConfigurationTest, WorkerBoundsOutOfRangeWarnAndKeepThePrevious) {
    RCProxyConfiguration config(Enabled({{"RC_MAX_WORKER_THREADS", "4"}, {"RC_MIN_WORKER_THREADS", "1"}}));
    EXPECT_EQ(config.GetMaxWorkerThreads(), 4);
    EXPECT_EQ(config.GetMinWorkerThreads(), 1);
    EXPECT_FALSE(config.ConfigUpdate(Enabled({{"RC_MAX_WORKER_THREADS", "0"}})));
    EXPECT_NE(log.All().find("Invalid RC_MAX_WORKER_THREADS. Ignoring config RC_MAX_WORKER_THREADS (0) setting."),
              std::string::npos)
        << log.All();
    EXPECT_FALSE(config.ConfigUpdate(Enabled({{"RC_MAX_WORKER_THREADS", "2"}, {"RC_MIN_WORKER_THREADS", "-1"}})));
    EXPECT_NE(log.All().find("Invalid RC_MIN_WORKER_THREADS. Ignoring config RC_MIX_WORKER_THREADS (-1) setting."),
              std::string::npos)
        << log.All();
    EXPECT_FALSE(config.ConfigUpdate(Enabled({{"RC_MAX_WORKER_THREADS", "2"}, {"RC_MIN_WORKER_THREADS", "3"}})));
    EXPECT_NE(log.All().find("Invalid RC_MAX_WORKER_THREADS and RC_MIN_WORKER_THREADS values. RC_MIN_WORKER_THREADS "
                             "(3) is greater than RC_MAX_WORKER_THREADS (2). Ignoring config settings."),
              std::string::npos)
        << log.All();
    EXPECT_EQ(config.GetMaxWorkerThreads(), 4);
    EXPECT_EQ(config.GetMinWorkerThreads(), 1);
    // Neither is a catalog message.
    EXPECT_EQ(log.All().find("nuv-"), std::string::npos) << log.All();
    // A valid max on its own applies, and the min, which is unset, goes back to its default 0.
    EXPECT_TRUE(config.ConfigUpdate(Enabled({{"RC_MAX_WORKER_THREADS", "5"}})));
    EXPECT_EQ(config.GetMaxWorkerThreads(), 5);
    EXPECT_EQ(config.GetMinWorkerThreads(), 0);
}

// nuv.http fills in what the given configuration lacks, and an empty RC_CHANNELS counts as
// lacking, so the list comes from nuv.http while the given interval 5 wins over 9.
TEST_F(RCProxyConfigurationTest, KeysComeFromTheGivenConfigurationThenNuvHttp) {
    keys.Set("nuv.http", "RETRY_INTERVAL", "9");
    keys.Set("nuv.http", "RC_CHANNELS", "fromhttp:1");
    keys.Set("nuv.http", "ENABLE_REVERSE_ADMIN_CHANNELS", "TRUE");
    // An empty value in the given configuration does not hide the next level.
    RCProxyConfiguration config(Make({{"RC_CHANNELS", ""}, {"RETRY_INTERVAL", "5"}}));
    EXPECT_TRUE(config.IsEnabled());
    EXPECT_EQ(config.GetRetryInterval(), 5);
    EXPECT_EQ(config.GetChannelList().Std(), "fromhttp:1;");
}

TEST_F(RCProxyConfigurationTest, TheExtensionNamespaceComesBeforeNuvHttp) {
    // The app name is set only while the object is built and is restored right after, because the
    // extension namespace is chosen at construction.
    const KaPaxStr::String_t previous = KaPaxRuntime::App_t::GetName();
    KaPaxRuntime::App_t::SetName("rcapp");
    keys.Set("nuv.http", "RETRY_INTERVAL", "9");
    // Builds nuv.http.ext followed by the component ID and the app name, each only when set, e.g.
    // nuv.http.ext.rcapp when there is no component ID.
    std::string extension = "nuv.http.ext";
    for (const KaPaxStr::String_t& part : {KaPaxRuntime::App_t::GetComponentId(), KaPaxRuntime::App_t::GetName()}) {
        if (!part.IsNull() && !part.IsEmpty()) extension += "." + part.Std();
    }
    keys.Set(extension, "RETRY_INTERVAL", "7");
    RCProxyConfiguration config(Enabled());
    KaPaxRuntime::App_t::SetName(previous.c_str());
    EXPECT_EQ(config.GetRetryInterval(), 7);
}

TEST_F(RCProxyConfigurationTest, AChannelFileWithCommentsAndBlankLines) {
    // Lines starting with '#' and blank lines are skipped, and entries are trimmed.
    WriteFile("rc.cfg", "# proxies\n\n   p1:4000  \np2\n");
    RCProxyConfiguration config(Enabled({{"RC_CHANNELS_CFG_FILES", ChannelName("rc.cfg").c_str()}}));
    EXPECT_EQ(config.GetChannelList().Std(), ";p1:4000;p2;");
    config.ConfigUpdate(Enabled({{"RC_CHANNELS", "pa:1"}, {"RC_CHANNELS_CFG_FILES", ChannelName("rc.cfg").c_str()}}));
    EXPECT_EQ(config.GetChannelList().Std(), "pa:1;p1:4000;p2;");
    EXPECT_EQ(log.All(), "");
}

// A file is parsed again only when its modification time changes. New text under the old time is
// not read, and a touched file with the same text is read but reports no change.
TEST_F(RCProxyConfigurationTest, AnUnchangedFileIsParsedOnceATouchedOneAgain) {
    WriteFile("rc.cfg", "p1\n");
    SetTime("rc.cfg", 1000000);
    const Configuration_t c = Enabled({{"RC_CHANNELS_CFG_FILES", ChannelName("rc.cfg").c_str()}});
    RCProxyConfiguration config(c);
    EXPECT_EQ(config.GetChannelList().Std(), ";p1;");
    // New text under the same time is not read.
    WriteFile("rc.cfg", "p2\n");
    SetTime("rc.cfg", 1000000);
    EXPECT_FALSE(config.ConfigUpdate(c));
    EXPECT_EQ(config.GetChannelList().Std(), ";p1;");
    SetTime("rc.cfg", 1000001);
    EXPECT_TRUE(config.ConfigUpdate(c));
    EXPECT_EQ(config.GetChannelList().Std(), ";p2;");
    // Touched with the same text: read again, no change.
    SetTime("rc.cfg", 1000002);
    EXPECT_FALSE(config.ConfigUpdate(c));
}

// A missing file causes no message 392, but every load reports a change.
TEST_F(RCProxyConfigurationTest, AMissingFileReportsAChangeEveryLoad) {
    const Configuration_t c = Enabled({{"RC_CHANNELS", "pa:1"}, {"RC_CHANNELS_CFG_FILES", "none.cfg"}});
    RCProxyConfiguration config(c);
    EXPECT_EQ(config.GetChannelList().Std(), "pa:1;");
    EXPECT_TRUE(config.ConfigUpdate(c));
    EXPECT_TRUE(config.ConfigUpdate(c));
    EXPECT_EQ(config.GetChannelList().Std(), "pa:1;");
    EXPECT_EQ(log.Count(392), 0);
}

// Dropping the file name changes the list once; the next identical update does not.
TEST_F(RCProxyConfigurationTest, DroppingTheFileEmptiesItsEntries) {
    WriteFile("rc.cfg", "p1\n");
    RCProxyConfiguration config(Enabled({{"RC_CHANNELS_CFG_FILES", ChannelName("rc.cfg").c_str()}}));
    EXPECT_TRUE(config.ConfigUpdate(Enabled()));
    EXPECT_EQ(config.GetChannelList().Std(), ";");
    EXPECT_FALSE(config.ConfigUpdate(Enabled()));
}

// Each bad file: a clear message, never a block, and what can be used of it.
class RCProxyConfigurationBadFile : public RCProxyConfigurationTest {
protected:
    // Loads with the file named and returns the channel list; the load must end, and a blocked one
    // never would (the wait ends with the load: the bound leaves room for a loaded machine).
    std::string Load(const std::string& name) {
        // Stderr is captured around the load so that the console form of the messages can be
        // checked.
        testing::internal::CaptureStderr();
        // The lambda holds name by reference; load.get() below waits for the thread, so the
        // reference outlives it.
        auto load = std::async(std::launch::async, [&] {
            RCProxyConfiguration config(Enabled({{"RC_CHANNELS_CFG_FILES", ChannelName(name).c_str()}}));
            return config.GetChannelList().Std();
        });
        const bool ended = load.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        EXPECT_TRUE(ended) << "the load of " << name << " blocks";
        if (!ended) {
            // Unblock a FIFO reader so that the test can end.
            const int fd = ::open(ChannelPath(name).c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
        }
        std::string list = load.get();
        stderrText = testing::internal::GetCapturedStderr();
        return list;
    }
    std::string stderrText;
};

// The file has MaxChannelFileBytes plus three bytes and is refused whole, so even p1 is not taken.
// Message 392 goes to the log and, as an ERROR, to stderr.
TEST_F(RCProxyConfigurationBadFile, OverOneMebibyteIsUnreadable) {
    WriteFile("big.cfg", "p1\n" + std::string(RCProxyConfiguration::MaxChannelFileBytes, '#'));
    EXPECT_EQ(Load("big.cfg"), ";");
    EXPECT_EQ(log.Count(392), 1) << log.All();
    EXPECT_NE(log.All().find("RC Proxy failed to read the configuration from file " + ChannelName("big.cfg") + "."),
              std::string::npos)
        << log.All();
    EXPECT_NE(stderrText.find("ERROR:"), std::string::npos) << stderrText;
    // The console output wraps its lines.
    EXPECT_NE(stderrText.find("RC Proxy failed to read the configuration from file"), std::string::npos) << stderrText;
    EXPECT_NE(stderrText.find("big.cfg."), std::string::npos) << stderrText;
}

TEST_F(RCProxyConfigurationBadFile, ExactlyOneMebibyteIsRead) {
    std::string text = "p1\n";
    // Three bytes for "p1\n", then MaxChannelFileBytes minus 4 '#', then a newline: exactly
    // MaxChannelFileBytes in all, which is still read.
    text += std::string(RCProxyConfiguration::MaxChannelFileBytes - text.size() - 1, '#') + "\n";
    WriteFile("full.cfg", text);
    EXPECT_EQ(Load("full.cfg"), ";p1;");
    EXPECT_EQ(log.Count(392), 0) << log.All();
}

TEST_F(RCProxyConfigurationBadFile, LinesAcrossTheReadsOfALongFileAreWhole) {
    // Some 40 KiB: lines of every length around the reads' boundaries.
    std::string text;
    std::string expected = ";";
    for (int i = 0; i < 3000; ++i) {
        // Entries p0 to p2999, each with 0 to 6 'x'. Every third one, starting with p0, ends in
        // CRLF, and its '\r' must not stay in the entry.
        const std::string entry = "p" + std::to_string(i) + std::string(static_cast<size_t>(i % 7), 'x');
        text += entry + (i % 3 ? "\n" : "\r\n");
        expected += entry + ";";
    }
    WriteFile("long-list.cfg", text);
    EXPECT_EQ(Load("long-list.cfg"), expected);
    EXPECT_EQ(log.Count(392) + log.Count(393), 0) << log.All();
}

TEST_F(RCProxyConfigurationBadFile, ADirectoryInItsPlace) {
    // A directory with the file's name is a read failure, message 392.
    std::filesystem::create_directories(ChannelPath("dir.cfg"));
    EXPECT_EQ(Load("dir.cfg"), ";");
    EXPECT_EQ(log.Count(392), 1) << log.All();
}

TEST_F(RCProxyConfigurationBadFile, AFifoInItsPlaceDoesNotBlock) {
    std::filesystem::create_directories(std::filesystem::path(ChannelPath("fifo.cfg")).parent_path());
    // The load must refuse the FIFO rather than wait for a writer.
    ASSERT_EQ(::mkfifo(ChannelPath("fifo.cfg").c_str(), 0600), 0);
    EXPECT_EQ(Load("fifo.cfg"), ";");
    EXPECT_EQ(log.Count(392), 1) << log.All();
}

TEST_F(RCProxyConfigurationBadFile, NotUtf8KeepsTheLinesBeforeIt) {
    // A line that is not UTF-8 ends the read: the lines before it are kept, that line and every
    // later one are dropped, and message 393 is logged.
    WriteFile("latin1.cfg", "p1\np\xe9re:1\np3\n");
    EXPECT_EQ(Load("latin1.cfg"), ";p1;");
    EXPECT_EQ(log.Count(393), 1) << log.All();
    EXPECT_NE(log.All().find("Error reading the RC configuration from file. Configuration data might be corrupted."),
              std::string::npos);
    EXPECT_NE(stderrText.find("Error reading the RC configuration from file."), std::string::npos) << stderrText;
}

TEST_F(RCProxyConfigurationBadFile, OverlongAndBlankLinesAreSkipped) {
    // A line of exactly MaxChannelLineBytes is kept, one a byte longer is skipped without a
    // message, and lines of only blanks, tabs or CR are skipped.
    const std::string longLine(RCProxyConfiguration::MaxChannelLineBytes + 1, 'h');
    const std::string fitting(RCProxyConfiguration::MaxChannelLineBytes, 'k');
    WriteFile("long.cfg", "\n \t \r\n" + longLine + "\np1\r\n" + fitting + "\n\n");
    EXPECT_EQ(Load("long.cfg"), ";p1;" + fitting + ";");
    EXPECT_EQ(log.Count(392) + log.Count(393), 0) << log.All();
}

TEST_F(RCProxyConfigurationBadFile, GarbageIsTakenAsEntriesForTheListToJudge) {
    // The file gets no syntax check: each non-blank line, even one made of separators, becomes an
    // entry, and so does a last line without a newline. For example, ";;" becomes ";;;" in the
    // list.
    WriteFile("garbage.cfg", "::::\n,,,\n;;\nlast line without newline");
    EXPECT_EQ(Load("garbage.cfg"), ";::::;,,,;;;;last line without newline;");
    EXPECT_EQ(log.Count(392) + log.Count(393), 0) << log.All();
}

TEST_F(RCProxyConfigurationBadFile, AnUnreadableFile) {
    // Root reads every file: as root this runs in a child without that right.
    if (KaNuvTest::RanWithoutFileRights()) return;
    WriteFile("locked.cfg", "p1\n");
    // With no permissions the file cannot be opened, which is message 392.
    std::filesystem::permissions(ChannelPath("locked.cfg"), std::filesystem::perms::none);
    EXPECT_EQ(Load("locked.cfg"), ";");
    EXPECT_EQ(log.Count(392), 1) << log.All();
}

}  // namespace
