#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include "KaNuvSnf/BodyFileReader.h"
#include "KaNuvSnf/FileHandler.h"
#include "KaNuvSnf/StoreFailedException.h"
#include "KaNuvSnf/support/SnfTestSupport.h"
#include "support/FaultFileSystem.h"
#include "support/ForwardingFileSystem.h"
#include "support/MessageNumber.h"

namespace {

using KaNuvSnf::FileHandler;
using KaNuvSnfTest::ReadFile;
using KaNuvSnfTest::WriteFile;
using KaNuvTest::MessageNumber;
namespace fs = std::filesystem;

class FileHandlerTest : public KaNuvSnfTest::DirFixture {
protected:
    // The buffer directory of the test, canonical and ending with "/".
    std::string Buffer() const { return fs::canonical(dir_).string() + "/"; }
    void MakeBodies(const std::string& directory, int count) {
        fs::create_directories(Path(directory));
        for (int i = 0; i < count; ++i) WriteFile(Path(directory + "/snf" + std::to_string(1000 + i)), "b");
    }
    // Plain files named "snfd1" to "snfd<count in hex>": the names are taken, but not by directories
    // found at start.
    void TakeDirectoryNames(unsigned int count) {
        for (unsigned int n = 1; n <= count; ++n) {
            char name[16];
            std::snprintf(name, sizeof name, "snfd%X", n);
            WriteFile(Path(name), "");
        }
    }
    // A body file written through the scrambling stream and closed.
    static void WriteBody(FileHandler& handler, const KaPaxStr::String_t& full, const std::string& bytes) {
        KaPaxIo::OutputStream_t out = handler.CreateBodyStream(full, handler.RelativePath(full));
        out.Write(bytes.data(), static_cast<int>(bytes.size()));
        out.Close();
    }
    static std::string Name(const KaPaxStr::String_t& path) { return fs::path(path.Std()).filename().string(); }
    static std::string Directory(const KaPaxStr::String_t& path) {
        return fs::path(path.Std()).parent_path().filename().string();
    }
    static unsigned Mode(const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
    }
};

TEST_F(FileHandlerTest, AMissingBufferDirectoryIsMadeWithItsParentsForItsOwnerOnly) {
    FileHandler handler;
    handler.Initialize(KaPaxStr::String_t(Path("a/b/c")));
    EXPECT_TRUE(fs::is_directory(Path("a/b/c")));
    EXPECT_EQ(Mode(Path("a/b/c")), 0700u);
    EXPECT_EQ(Mode(Path("a")), 0700u);
    EXPECT_EQ(handler.GetBufferPath().Std(), Buffer() + "a/b/c/");
}

TEST_F(FileHandlerTest, ABufferPathThatCannotBeMadeThrows151) {
    WriteFile(Path("file"), "x");
    FileHandler handler;
    try {
        handler.Initialize(KaPaxStr::String_t(Path("file/sub")));
        FAIL();
    } catch (const KaNuvSnf::StoreFailedException& e) {
        EXPECT_EQ(MessageNumber(e), 151);
        EXPECT_NE(e.GetMessageList().Format().Std().find(Path("file/sub") + "/"), std::string::npos);
    }
}

TEST_F(FileHandlerTest, TheBufferPathIsMadeCanonical) {
    fs::create_directory(Path("real"));
    fs::create_directory_symlink(Path("real"), Path("link"));
    FileHandler viaLink;
    viaLink.Initialize(KaPaxStr::String_t(Path("link") + "/"));
    EXPECT_EQ(viaLink.GetBufferPath().Std(), Buffer() + "real/");

    const fs::path before = fs::current_path();
    fs::current_path(dir_);
    FileHandler relative;
    relative.Initialize(KaPaxStr::String_t("real"));
    fs::current_path(before);
    EXPECT_EQ(relative.GetBufferPath().Std(), Buffer() + "real/");
    const KaPaxStr::String_t body = relative.GetUniqueFilePath(1);
    EXPECT_EQ(body.Std(), Buffer() + "real/snfd1/snf1");
    EXPECT_EQ(relative.RelativePath(body).Std(), "snfd1/snf1");
    EXPECT_TRUE(relative.RelativePath(KaPaxStr::String_t("/elsewhere/snf1")).IsEmpty());
}

TEST_F(FileHandlerTest, A256thBodyGoesToASecondNewDirectory) {
    FileHandler handler;
    handler.Initialize(KaPaxStr::String_t(dir_));
    for (unsigned int rid = 1; rid <= 255; ++rid) {
        const KaPaxStr::String_t path = handler.GetUniqueFilePath(rid);
        ASSERT_EQ(Directory(path), "snfd1") << rid;
    }
    EXPECT_EQ(Mode(Path("snfd1")), 0700u);
    const KaPaxStr::String_t next = handler.GetUniqueFilePath(256);
    EXPECT_EQ(next.Std(), Buffer() + "snfd2/snf100");
    // Made empty, so that no file of that name is ever written over; the writer fills it.
    EXPECT_TRUE(fs::is_regular_file(next.Std()));
    EXPECT_EQ(fs::file_size(next.Std()), 0u);
}

TEST_F(FileHandlerTest, BodyNamesAreTheIdInUpperCaseHexadecimal) {
    FileHandler handler;
    handler.Initialize(KaPaxStr::String_t(dir_));
    EXPECT_EQ(Name(handler.GetUniqueFilePath(26)), "snf1A");
    EXPECT_EQ(Name(handler.GetUniqueFilePath(4294967295u)), "snfFFFFFFFF");
    EXPECT_EQ(Name(handler.GetUniqueFilePath(0)), "snf0");
}

// A body's name is made as a new empty file and never handed out over a file that exists (a body
// kept after damage): the empty text tells the caller to take the next ID. The highest ID among
// the body files found at start is known.
TEST_F(FileHandlerTest, ABodyNameThatExistsIsNeverHandedOutAndTheHighestFoundIsKnown) {
    fs::create_directories(Path("snfd1"));
    WriteFile(Path("snfd1/snf7"), "kept");
    WriteFile(Path("snfd1/snfnot-hex"), "kept too");
    FileHandler handler;
    handler.Initialize(KaPaxStr::String_t(dir_));
    EXPECT_EQ(handler.HighestBodyId(), 7u);
    EXPECT_TRUE(handler.GetUniqueFilePath(7).IsEmpty());
    EXPECT_EQ(ReadFile(Path("snfd1/snf7")), "kept");
    const KaPaxStr::String_t next = handler.GetUniqueFilePath(8);
    EXPECT_EQ(next.Std(), Buffer() + "snfd1/snf8");
    EXPECT_TRUE(fs::is_regular_file(next.Std()));
    EXPECT_EQ(fs::file_size(next.Std()), 0u);
    // Planted after the start: found at the same moment as it would be replaced.
    WriteFile(Path("snfd1/snf9"), "planted");
    EXPECT_TRUE(handler.GetUniqueFilePath(9).IsEmpty());
    EXPECT_EQ(ReadFile(Path("snfd1/snf9")), "planted");
}

TEST_F(FileHandlerTest, AtStartEmptyDirectoriesGoAndPartlyFilledOnesAreFilledUp) {
    fs::create_directory(Path("snfd3"));  // empty
    MakeBodies("snfd5", 10);
    WriteFile(Path("snfd9"), "a plain file named like a directory");
    FileHandler handler;
    handler.Initialize(KaPaxStr::String_t(dir_));
    EXPECT_FALSE(fs::exists(Path("snfd3")));
    EXPECT_TRUE(fs::is_regular_file(Path("snfd9")));
    for (unsigned int rid = 1; rid <= 245; ++rid) ASSERT_EQ(Directory(handler.GetUniqueFilePath(rid)), "snfd5") << rid;
    // The plain file does not count among the directories: the next number is above 5 only.
    EXPECT_EQ(Directory(handler.GetUniqueFilePath(246)), "snfd6");
}

TEST_F(FileHandlerTest, NewDirectoriesAreNumberedAboveTheHighestFoundAtStart) {
    MakeBodies("snfd1", 255);
    MakeBodies("snfd7", 255);
    FileHandler handler;
    handler.Initialize(KaPaxStr::String_t(dir_));
    EXPECT_EQ(Directory(handler.GetUniqueFilePath(1)), "snfd8");
}

TEST_F(FileHandlerTest, ThousandNamesTakenGive152NamingTheLastAndTheNextCallGoesOn) {
    TakeDirectoryNames(1000);
    FileHandler handler;
    handler.Initialize(KaPaxStr::String_t(dir_));
    try {
        handler.GetUniqueFilePath(1);
        FAIL();
    } catch (const KaNuvSnf::StoreFailedException& e) {
        EXPECT_EQ(MessageNumber(e), 152);
        EXPECT_NE(e.GetMessageList().Format().Std().find(Buffer() + "snfd3E8"), std::string::npos)
            << e.GetMessageList().Format().Std();
    }
    EXPECT_EQ(Directory(handler.GetUniqueFilePath(2)), "snfd3E9");
}

TEST_F(FileHandlerTest, TheThousandthAttemptIsStillUsed) {
    TakeDirectoryNames(999);
    FileHandler handler;
    handler.Initialize(KaPaxStr::String_t(dir_));
    EXPECT_EQ(Directory(handler.GetUniqueFilePath(1)), "snfd3E8");
}

TEST_F(FileHandlerTest, FileRemovedLowersTheCountAndLeavesTheDirectory) {
    FileHandler handler;
    handler.Initialize(KaPaxStr::String_t(dir_));
    const KaPaxStr::String_t path = handler.GetUniqueFilePath(1);
    const std::string directory = fs::path(path.Std()).parent_path().string();
    EXPECT_EQ(handler.FileRemoved(KaPaxStr::String_t(Path("nowhere"))), -1);
    EXPECT_EQ(handler.FileRemoved(KaPaxStr::String_t(directory)), 0);
    EXPECT_TRUE(fs::is_directory(directory));
}

TEST_F(FileHandlerTest, DebugPrintListsTheTable) {
    MakeBodies("snfd2", 3);
    FileHandler handler;
    handler.Initialize(KaPaxStr::String_t(dir_));
    testing::internal::CaptureStdout();
    handler.DebugPrint();
    const std::string out = testing::internal::GetCapturedStdout();
    char line[512];
    std::snprintf(line, sizeof line, " %-40s %d\n", (Buffer() + "snfd2").c_str(), 3);
    EXPECT_EQ(out, "DirectoryPath:" + std::string(31, ' ') + "Files:\n\n" + line);
}

TEST_F(FileHandlerTest, BodiesNoRequestNamesAreRemovedWithTheDirectoriesLeftEmpty) {
    MakeBodies("snfd1", 3);  // snf1000, snf1001, snf1002
    MakeBodies("snfd2", 2);
    FileHandler handler;
    handler.Initialize(KaPaxStr::String_t(dir_));
    const std::vector<std::string_view> named = {"snfd9/snf1",      "snfd1/snf1001", "snfd1",
                                                 "snfd1/x/snf1002", "snfd2/",        "snfd1/snf1001"};
    EXPECT_EQ(handler.RemoveBodiesNotNamed(named), 4);
    EXPECT_TRUE(fs::exists(Path("snfd1/snf1001")));
    EXPECT_FALSE(fs::exists(Path("snfd1/snf1000")));
    EXPECT_FALSE(fs::exists(Path("snfd2")));
    // snfd1 holds one body now and takes the next 254.
    for (unsigned int rid = 1; rid <= 254; ++rid) ASSERT_EQ(Directory(handler.GetUniqueFilePath(rid)), "snfd1");
    EXPECT_EQ(Directory(handler.GetUniqueFilePath(255)), "snfd3");
}

TEST_F(FileHandlerTest, UncountedDirectoriesCountAsFullUntilTheCleanUpCountsThem) {
    MakeBodies("snfd1", 3);  // snf1000, snf1001, snf1002
    fs::create_directories(Path("snfd2"));
    {
        FileHandler handler;
        handler.Initialize(KaPaxStr::String_t(dir_), false);
        EXPECT_TRUE(fs::exists(Path("snfd2")));
        EXPECT_EQ(Directory(handler.GetUniqueFilePath(1)), "snfd3");
    }
    fs::remove_all(Path("snfd3"));
    FileHandler handler;
    handler.Initialize(KaPaxStr::String_t(dir_), false);
    EXPECT_EQ(handler.RemoveBodiesNotNamed({"snfd1/snf1000", "snfd1/snf1001", "snfd1/snf1002"}), 0);
    EXPECT_FALSE(fs::exists(Path("snfd2")));
    for (unsigned int rid = 1; rid <= 252; ++rid) ASSERT_EQ(Directory(handler.GetUniqueFilePath(rid)), "snfd1");
    EXPECT_EQ(Directory(handler.GetUniqueFilePath(253)), "snfd3");
}

TEST_F(FileHandlerTest, ABodyIsScrambledWithItsRelativePathAndReadsBack) {
    FileHandler handler;
    handler.Initialize(KaPaxStr::String_t(dir_));
    const KaPaxStr::String_t full = handler.GetUniqueFilePath(7);
    const KaPaxStr::String_t relative = handler.RelativePath(full);
    EXPECT_EQ(relative.Std(), "snfd1/snf7");
    std::string body(100000, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i % 251);
    KaPaxIo::OutputStream_t out = handler.CreateBodyStream(full, relative);
    out.Write(body.data(), static_cast<int>(body.size()));
    out.Close();
    const std::string onDisk = ReadFile(full.Std());
    EXPECT_EQ(onDisk.size(), body.size());
    EXPECT_NE(onDisk, body);
    EXPECT_EQ(Mode(full.Std()), 0600u);

    KaPaxIo::InputStream_t in = FileHandler::OpenBodyStream(full, relative);
    std::string back;
    char buf[4096];
    for (int n; (n = in.Read(buf, sizeof buf)) > 0;) back.append(buf, static_cast<size_t>(n));
    in.Close();
    EXPECT_EQ(back, body);

    KaPaxIo::InputStream_t wrongKey = FileHandler::OpenBodyStream(full, KaPaxStr::String_t("snfd1/snf8"));
    const int n = wrongKey.Read(buf, sizeof buf);
    EXPECT_NE(std::string(buf, static_cast<size_t>(n)), body.substr(0, static_cast<size_t>(n)));
    wrongKey.Close();
    EXPECT_THROW(FileHandler::OpenBodyStream(KaPaxStr::String_t(Path("none")), relative),
                 KaPaxIo::FileNotFoundException_t);
    EXPECT_TRUE(handler.RemoveBody(full));
    EXPECT_FALSE(fs::exists(full.Std()));
    EXPECT_TRUE(handler.RemoveBody(full));  // gone already
}

// What a stat of the whole path gives: the size, or -1.
long long FullPathSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

TEST_F(FileHandlerTest, TheSizerGivesWhatAStatOfTheFullPathGives) {
    fs::create_directories(Path("snfd1"));
    fs::create_directories(Path("real"));
    WriteFile(Path("snfd1/snf1"), "12345");
    WriteFile(Path("snfd1/snf2"), "");
    WriteFile(Path("top"), "123");
    WriteFile(Path("real/snf3"), "1234567");
    fs::create_directory_symlink(Path("real"), Path("linked"));
    fs::create_symlink(Path("snfd1/snf1"), Path("snfd1/snflink"));
    const std::string buffer = Buffer();
    FileHandler::BodySizer sizer{KaPaxStr::String_t(buffer)};
    const std::string paths[] = {
        "snfd1/snf1",   "snfd1/snf2", "top",        "linked/snf3", "snfd1/snflink", "snfd1/none",
        "snfd9/snf1",   "snfd1/",     "",           "snfd1//snf1", "/snfd1/snf1",   "real/../top",
        "snfd1/snf1/x", "snfd1/snf1", "linked/snf3"};
    for (const std::string& relative : paths)
        EXPECT_EQ(sizer.Size(KaPaxStr::String_t(relative)), FullPathSize(buffer + relative)) << relative;
    EXPECT_EQ(sizer.Size(KaPaxStr::String_t("snfd1/snf1")), 5);
    EXPECT_EQ(sizer.Size(KaPaxStr::String_t("snfd9/snf1")), -1);
    // A NUL ends the path a stat sees.
    EXPECT_EQ(sizer.Size(KaPaxStr::String_t(std::string("snfd1/snf1\0/x", 14))), 5);
}

TEST_F(FileHandlerTest, TheSizerOpensEachDirectoryOnceWhileFewAreInTurnAndReopensAnEvictedOne) {
    struct Counting : KaNuvTest::ForwardingFileSystem {
        int opens = 0;
        int stats = 0;
        int statsAt = 0;
        int Open(const char* path, int flags, mode_t mode) override {
            ++opens;
            return ForwardingFileSystem::Open(path, flags, mode);
        }
        int Stat(const char* path, struct stat& out) override {
            ++stats;
            return ForwardingFileSystem::Stat(path, out);
        }
        int StatAt(int dirFd, const char* name, struct stat& out) override {
            ++statsAt;
            return ForwardingFileSystem::StatAt(dirFd, name, out);
        }
    } counting;
    const int directories = FileHandler::SizerOpenDirectories + 2;
    for (int d = 1; d <= directories; ++d) {
        fs::create_directories(Path("snfd" + std::to_string(d)));
        for (int b = 1; b <= 3; ++b)
            WriteFile(Path("snfd" + std::to_string(d) + "/snf" + std::to_string(b)),
                      std::string(static_cast<size_t>(d * 10 + b), 'x'));
    }
    KaNuvTest::CurrentFileSystem current(counting);
    FileHandler::BodySizer sizer{KaPaxStr::String_t(Buffer())};
    // Directory by directory: one open each.
    for (int d = 1; d <= directories; ++d)
        for (int b = 1; b <= 3; ++b)
            ASSERT_EQ(sizer.Size(KaPaxStr::String_t("snfd" + std::to_string(d) + "/snf" + std::to_string(b))),
                      d * 10 + b);
    EXPECT_EQ(counting.opens, directories);
    EXPECT_EQ(counting.statsAt, directories * 3);
    EXPECT_EQ(counting.stats, 0);
    // The last few stay open; one evicted earlier opens again and still sizes right.
    const int opens = counting.opens;
    EXPECT_EQ(sizer.Size(KaPaxStr::String_t("snfd" + std::to_string(directories) + "/snf1")), directories * 10 + 1);
    EXPECT_EQ(counting.opens, opens);
    EXPECT_EQ(sizer.Size(KaPaxStr::String_t("snfd1/snf2")), 12);
    EXPECT_EQ(counting.opens, opens + 1);
    // A directory that cannot be opened is looked up by full path, once per body, and not opened again.
    const int before = counting.opens;
    EXPECT_EQ(sizer.Size(KaPaxStr::String_t("gone/snf1")), -1);
    EXPECT_EQ(sizer.Size(KaPaxStr::String_t("gone/snf2")), -1);
    EXPECT_EQ(counting.opens, before + 1);
    EXPECT_EQ(counting.stats, 2);
}

TEST_F(FileHandlerTest, TheSizerSizesNothingWhileThePowerIsOut) {
    fs::create_directories(Path("snfd1"));
    WriteFile(Path("snfd1/snf1"), "12345");
    WriteFile(Path("snfd1/snf2"), "12");
    KaNuvTest::FaultFileSystem faults(dir_);
    KaNuvTest::CurrentFileSystem current(faults);
    FileHandler::BodySizer sizer{KaPaxStr::String_t(Buffer())};
    EXPECT_EQ(sizer.Size(KaPaxStr::String_t("snfd1/snf1")), 5);
    faults.CutPowerNow();
    EXPECT_EQ(sizer.Size(KaPaxStr::String_t("snfd1/snf2")), -1);
    EXPECT_EQ(sizer.Size(KaPaxStr::String_t("top")), -1);
}

// The same over the test file system, with a started handler.
class FileHandlerFaultTest : public FileHandlerTest {
protected:
    void SetUp() override {
        FileHandlerTest::SetUp();
        faults_ = std::make_unique<KaNuvTest::FaultFileSystem>(dir_);
        current_ = std::make_unique<KaNuvTest::CurrentFileSystem>(*faults_);
    }
    // Starts the handler, which reads SYNC_FILES_ON_FLUSH.
    void Start(bool sync) {
        KaNuvSnfTest::SetSnfKey("SYNC_FILES_ON_FLUSH", sync ? "true" : nullptr);
        handler_.Initialize(KaPaxStr::String_t(dir_));
    }
    void TearDown() override {
        current_.reset();
        faults_.reset();
        FileHandlerTest::TearDown();
    }
    int Syncs() const { return faults_->Calls(KaNuvTest::FaultFileSystem::Kind::Sync); }
    static int CountFiles(const std::string& directory) {
        int n = 0;
        for (const auto& e : std::filesystem::directory_iterator(directory)) n += e.is_regular_file() ? 1 : 0;
        return n;
    }

    std::unique_ptr<KaNuvTest::FaultFileSystem> faults_;
    std::unique_ptr<KaNuvTest::CurrentFileSystem> current_;
    FileHandler handler_;
};

// With the setting on, a body whose directories were synced survives a power cut whole.
TEST_F(FileHandlerFaultTest, WithSyncABodyAndItsNewDirectorySurviveAPowerCut) {
    Start(true);
    int syncs = Syncs();
    // The new directory with the names made ahead, then the buffer directory with the directory's name.
    const KaPaxStr::String_t first = handler_.GetUniqueFilePath(1);
    EXPECT_EQ(Syncs(), syncs += 2);
    const KaPaxStr::String_t second = handler_.GetUniqueFilePath(2);  // made ahead
    EXPECT_EQ(Syncs(), syncs);
    for (const KaPaxStr::String_t& full : {first, second}) {
        WriteBody(handler_, full, "hello body");  // Close syncs the file
        EXPECT_EQ(Syncs(), ++syncs);
        handler_.SyncBodyDirectory(full);  // nothing left to sync: the names are on the disk
        EXPECT_EQ(Syncs(), syncs);
    }
    faults_->CutPowerNow();
    faults_->RestoreAfterPowerCut();
    for (const KaPaxStr::String_t& full : {first, second}) {
        KaPaxIo::InputStream_t in = FileHandler::OpenBodyStream(full, handler_.RelativePath(full));
        char buf[16];
        EXPECT_EQ(std::string(buf, static_cast<size_t>(in.Read(buf, sizeof buf))), "hello body");
        EXPECT_EQ(in.Read(buf, sizeof buf), -1);
        in.Close();
    }
}

// With the setting on, the names of the next bodies are made ahead, empty, in batches growing from
// FirstBodiesAhead, and their directory synced once per batch; a file already there is never
// taken, a jump of the IDs drops the batch, and what was never handed out goes with the handler.
TEST_F(FileHandlerFaultTest, WithSyncBodyNamesAreMadeAheadInBatches) {
    Start(true);
    const int syncs = Syncs();
    {
        FileHandler handler;
        handler.Initialize(KaPaxStr::String_t(dir_));
        EXPECT_EQ(handler.GetUniqueFilePath(1).Std(), Path("snfd1/snf1"));
        EXPECT_EQ(CountFiles(Path("snfd1")), 1 + FileHandler::FirstBodiesAhead);
        EXPECT_EQ(Syncs(), syncs + 2);  // the directory, then the buffer directory
        WriteFile(Path("snfd1/snf7"), "someone else's");
        for (unsigned int rid = 2; rid <= 1 + FileHandler::FirstBodiesAhead; ++rid)
            EXPECT_EQ(handler.GetUniqueFilePath(rid).Std(), Path("snfd1/snf" + std::to_string(rid)));
        EXPECT_EQ(Syncs(), syncs + 2);
        // The next batch is twice as large; snf7 is there already and left alone.
        handler.GetUniqueFilePath(6);
        EXPECT_EQ(Syncs(), syncs + 3);
        EXPECT_EQ(CountFiles(Path("snfd1")), 6 + 2 * FileHandler::FirstBodiesAhead);
        EXPECT_EQ(ReadFile(Path("snfd1/snf7")), "someone else's");
        // IDs start again at 1 (a clear): the batch made for 7 to 14 goes.
        handler.GetUniqueFilePath(1);
        EXPECT_FALSE(std::filesystem::exists(Path("snfd1/snf8")));
        EXPECT_FALSE(std::filesystem::exists(Path("snfd1/snfE")));
        handler.GetUniqueFilePath(20);
        EXPECT_TRUE(std::filesystem::exists(Path("snfd1/snf15")));  // 21, made ahead
    }
    // Handed out: 1 to 6 and 20; snf7 was never the handler's.
    EXPECT_EQ(CountFiles(Path("snfd1")), 8);
}

TEST_F(FileHandlerFaultTest, WithoutSyncNothingIsSyncedAndAPowerCutLosesTheNewBody) {
    Start(false);
    KaNuvSnfTest::SetSnfKey("SYNC_FILES_ON_FLUSH", "true");  // read when the handler started only
    const KaPaxStr::String_t full = handler_.GetUniqueFilePath(1);
    WriteBody(handler_, full, "x");
    handler_.SyncBodyDirectory(full);
    EXPECT_EQ(Syncs(), 0);
    faults_->CutPowerNow();
    faults_->RestoreAfterPowerCut();
    EXPECT_FALSE(fs::exists(full.Std()));
}

TEST_F(FileHandlerFaultTest, AFailedBodySyncIsReported) {
    Start(true);
    // The directory sync of the names made ahead fails: they go, and the body's name is synced
    // when the body is complete.
    faults_->FailNth(KaNuvTest::FaultFileSystem::Kind::Sync, 1);
    const KaPaxStr::String_t full = handler_.GetUniqueFilePath(1);
    EXPECT_EQ(CountFiles(Path("snfd1")), 1);  // the body's own (empty) file only
    KaPaxIo::OutputStream_t out = handler_.CreateBodyStream(full, handler_.RelativePath(full));
    out.Write("x", 1);
    faults_->FailNth(KaNuvTest::FaultFileSystem::Kind::Sync, 1);
    EXPECT_THROW(out.Close(), KaPaxIo::IOException_t);
    faults_->FailNth(KaNuvTest::FaultFileSystem::Kind::Sync, 2);  // the buffer directory's
    try {
        handler_.SyncBodyDirectory(full);
        FAIL();
    } catch (const KaPaxIo::IOException_t& e) {
        EXPECT_EQ(MessageNumber(e), 997);
    }
    handler_.SyncBodyDirectory(full);  // the buffer directory is still due, and synced now
    EXPECT_EQ(Syncs(), 6);
}

TEST_F(FileHandlerFaultTest, AFullDiskFailsTheBodyWrite) {
    Start(false);
    const KaPaxStr::String_t full = handler_.GetUniqueFilePath(1);
    KaPaxIo::OutputStream_t out = handler_.CreateBodyStream(full, handler_.RelativePath(full));
    faults_->FailFrom(KaNuvTest::FaultFileSystem::Kind::Write, 1);
    out.Write("x", 1);  // held in the scrambling stream's buffer
    EXPECT_THROW(out.Close(), KaPaxIo::IOException_t);
}

}  // namespace

namespace {

class FileHandlerRemoverTest : public KaNuvSnfTest::DirFixture {};

// Bodies given to the remover are gone once WaitForRemovals returns, and the ones the remover has
// not reached when the handler goes are deleted before its destruction ends.
TEST_F(FileHandlerRemoverTest, BodiesGivenToTheRemoverAreGoneByTheWaitAndByTheHandlersEnd) {
    std::vector<std::string> first;
    std::vector<std::string> second;
    {
        FileHandler handler;
        handler.Initialize(KaPaxStr::String_t(dir_));
        for (unsigned int rid = 1; rid <= 40; ++rid) {
            const KaPaxStr::String_t path = handler.GetUniqueFilePath(rid);
            WriteFile(path.Std(), "body");
            (rid <= 20 ? first : second).push_back(path.Std());
        }
        for (const std::string& p : first) handler.RemoveBodyLater(KaPaxStr::String_t(p));
        handler.WaitForRemovals();
        for (const std::string& p : first) EXPECT_FALSE(fs::exists(p)) << p;
        for (const std::string& p : second) EXPECT_TRUE(fs::exists(p)) << p;
        for (const std::string& p : second) handler.RemoveBodyLater(KaPaxStr::String_t(p));
    }
    for (const std::string& p : second) EXPECT_FALSE(fs::exists(p)) << p;
    // Nothing given: the wait returns at once.
    FileHandler idle;
    idle.Initialize(KaPaxStr::String_t(dir_));
    idle.WaitForRemovals();
}

// A path handed out again while its old body still waits for the remover (request IDs start again
// at 1 after a clear) keeps the new body: the old one is deleted before the path is handed out.
TEST_F(FileHandlerRemoverTest, APathHandedOutAgainKeepsItsNewBody) {
    for (const bool sync : {false, true}) {
        SCOPED_TRACE(sync ? "sync" : "no sync");
        KaNuvSnfTest::SetSnfKey("SYNC_FILES_ON_FLUSH", sync ? "true" : "false");
        FileHandler handler;
        handler.Initialize(KaPaxStr::String_t(Path(sync ? "s" : "n")));
        std::vector<std::string> paths;
        for (unsigned int rid = 1; rid <= 8; ++rid) {
            const KaPaxStr::String_t path = handler.GetUniqueFilePath(rid);
            WriteFile(path.Std(), "old");
            paths.push_back(path.Std());
        }
        for (const std::string& p : paths) handler.RemoveBodyLater(KaPaxStr::String_t(p));
        std::vector<std::string> again;
        for (unsigned int rid = 1; rid <= 8; ++rid) {
            const KaPaxStr::String_t path = handler.GetUniqueFilePath(rid);
            WriteFile(path.Std(), "new");
            again.push_back(path.Std());
        }
        handler.WaitForRemovals();
        int reused = 0;
        for (const std::string& p : again) {
            EXPECT_EQ(ReadFile(p), "new") << p;
            reused += std::find(paths.begin(), paths.end(), p) != paths.end() ? 1 : 0;
        }
        // The case under test happened: old names came back.
        EXPECT_GT(reused, 0);
        for (const std::string& p : paths)
            if (std::find(again.begin(), again.end(), p) == again.end()) {
                EXPECT_FALSE(fs::exists(p)) << p;
            }
    }
}

// ---- A body directory swapped for a link --------------------------------------------------------

// Files outside the buffer named as bodies are, each with its own content; Unchanged tells whether
// they are all still there, as they were, and nothing else was put beside them.
class OutsideFiles {
public:
    explicit OutsideFiles(std::string directory) : directory_(std::move(directory)) {
        fs::create_directories(directory_);
        for (const char* name : {"snf1", "snf2", "snf3", "snfFFF"}) {
            WriteFile(directory_ + "/" + name, std::string("outside ") + name);
            names_.push_back(name);
        }
    }
    const std::string& Directory() const { return directory_; }
    bool Unchanged() const {
        std::vector<std::string> found;
        for (const auto& e : fs::directory_iterator(directory_)) found.push_back(e.path().filename().string());
        std::sort(found.begin(), found.end());
        if (found != names_) return false;
        for (const std::string& name : names_)
            if (ReadFile(directory_ + "/" + name) != "outside " + name) return false;
        return true;
    }

private:
    std::string directory_;
    std::vector<std::string> names_;
};

// Swaps the body directory for a link to another directory right after the first call that opens
// the directory or a file in it: the moment between a check and the use of what was checked.
class SwapAfterCheck : public KaNuvTest::ForwardingFileSystem {
public:
    SwapAfterCheck(std::string directory, std::string target)
        : directory_(std::move(directory)), target_(std::move(target)) {}
    int Open(const char* path, int flags, mode_t mode) override {
        const int fd = next_.Open(path, flags, mode);
        const std::string p(path);
        if (fd >= 0 && (p == directory_ || p.starts_with(directory_ + "/"))) Swap();
        return fd;
    }
    int OpenAt(int dirFd, const char* name, int flags, mode_t mode) override {
        const int fd = next_.OpenAt(dirFd, name, flags, mode);
        if (fd >= 0) Swap();
        return fd;
    }
    bool Swapped() const { return swapped_; }

private:
    void Swap() {
        if (swapped_) return;
        swapped_ = true;
        ASSERT_EQ(::rename(directory_.c_str(), (directory_ + ".moved").c_str()), 0);
        ASSERT_EQ(::symlink(target_.c_str(), directory_.c_str()), 0);
    }
    const std::string directory_;
    const std::string target_;
    bool swapped_ = false;
};

struct SwapCase {
    const char* name;
    // Runs the operation on the handler (its buffer holds snfd1 with bodies 1 and 2, "inside 1"
    // and "inside 2"); false when it touched what is not the store's.
    std::function<bool(FileHandler&, const std::string& buffer)> run;
};

std::string ReadBody(const KaPaxStr::String_t& full, const KaPaxStr::String_t& relative) {
    KaPaxIo::InputStream_t in = FileHandler::OpenBodyStream(full, relative);
    std::string back;
    char buf[256];
    for (int n; (n = in.Read(buf, sizeof buf)) > 0;) back.append(buf, static_cast<size_t>(n));
    in.Close();
    return back;
}

const SwapCase SwapCases[] = {
    {"Remove",
     [](FileHandler& h, const std::string& b) {
         h.RemoveBody(KaPaxStr::String_t(b + "snfd1/snf1"));
         return true;
     }},
    {"RemoveLater",
     [](FileHandler& h, const std::string& b) {
         h.RemoveBodyLater(KaPaxStr::String_t(b + "snfd1/snf1"));
         h.WaitForRemovals();
         return true;
     }},
    {"Read",
     [](FileHandler&, const std::string& b) {
         KaNuvSnf::BodyFileReader reader;
         if (!reader.Open(KaPaxStr::String_t(b + "snfd1/snf2"), KaPaxStr::String_t("snfd1/snf2"))) return true;
         std::string back(static_cast<size_t>(reader.Length()), '\0');
         return reader.Read(back.data(), reader.Length()) == reader.Length() && back == "inside 2";
     }},
    {"Stream",
     [](FileHandler&, const std::string& b) {
         try {
             return ReadBody(KaPaxStr::String_t(b + "snfd1/snf2"), KaPaxStr::String_t("snfd1/snf2")) == "inside 2";
         } catch (const KaPaxIo::IOException_t&) {
             return true;
         }
     }},
    {"Send",
     [](FileHandler& h, const std::string&) {
         try {
             const KaPaxStr::String_t full = h.GetUniqueFilePath(3);
             KaPaxIo::OutputStream_t out = h.CreateBodyStream(full, h.RelativePath(full));
             out.Write("a new body", 10);
             out.Close();
         } catch (const KaPaxIo::IOException_t&) {
         }
         return true;
     }},
    {"Clear",
     [](FileHandler& h, const std::string&) {
         h.RemoveBodiesNotNamed({});
         return true;
     }},
    {"Start",
     [](FileHandler&, const std::string& b) {
         FileHandler again;
         again.Initialize(KaPaxStr::String_t(b));
         // Only the store's own names count: "snfFFF" lies outside.
         return again.HighestBodyId() < 0xFFF;
     }},
};

class FileHandlerSwapTest : public FileHandlerTest, public testing::WithParamInterface<SwapCase> {
protected:
    void WriteInside(FileHandler& handler, unsigned int rid) {
        const KaPaxStr::String_t full(Buffer() + "snfd1/snf" + std::to_string(rid));
        KaPaxIo::OutputStream_t out = handler.CreateBodyStream(full, handler.RelativePath(full));
        const std::string text = "inside " + std::to_string(rid);
        out.Write(text.data(), static_cast<int>(text.size()));
        out.Close();
    }
};

// Whatever an operation checked about the body directory is what it uses: a link put in the
// directory's place after the check leads nothing outside the buffer (no file there is removed,
// read, created or written over, and no name there counts).
TEST_P(FileHandlerSwapTest, ABodyDirectorySwappedForALinkAfterItsCheckLeadsNoOperationOutside) {
    const OutsideFiles outside(dir_ + "-outside");
    FileHandler handler;
    handler.Initialize(KaPaxStr::String_t(dir_));
    ASSERT_EQ(handler.GetUniqueFilePath(1).Std(), Buffer() + "snfd1/snf1");
    WriteInside(handler, 1);
    ASSERT_EQ(handler.GetUniqueFilePath(2).Std(), Buffer() + "snfd1/snf2");
    WriteInside(handler, 2);
    bool own = false;
    {
        SwapAfterCheck swap(Buffer() + "snfd1", outside.Directory());
        KaNuvTest::CurrentFileSystem current(swap);
        own = GetParam().run(handler, Buffer());
        EXPECT_TRUE(swap.Swapped());
    }
    EXPECT_TRUE(own);
    EXPECT_TRUE(outside.Unchanged());
    std::error_code ignored;
    fs::remove_all(outside.Directory(), ignored);
}

INSTANTIATE_TEST_SUITE_P(Table, FileHandlerSwapTest, testing::ValuesIn(SwapCases),
                         [](const testing::TestParamInfo<SwapCase>& info) { return std::string(info.param.name); });

// A link put at the body's own name after its exclusive create gets nothing: the body is written
// through the descriptor of the create, or (made ahead, with sync) refused, never through the link.
TEST_F(FileHandlerTest, ALinkPutAtTheBodysNameAfterItsCreateGetsNothing) {
    for (const bool sync : {false, true}) {
        SCOPED_TRACE(sync);
        KaNuvSnfTest::SetSnfKey("SYNC_FILES_ON_FLUSH", sync ? "1" : "0");
        const std::string buffer = Path(sync ? "s" : "n");
        const OutsideFiles outside(buffer + "-outside");
        FileHandler handler;
        handler.Initialize(KaPaxStr::String_t(buffer));
        // With sync, body 2 was made ahead by the first one.
        if (sync) handler.GetUniqueFilePath(1);
        const KaPaxStr::String_t full = handler.GetUniqueFilePath(2);
        ASSERT_FALSE(full.IsEmpty());
        ASSERT_EQ(::unlink(full.c_str()), 0);
        ASSERT_EQ(::symlink((outside.Directory() + "/snf2").c_str(), full.c_str()), 0);
        bool refused = false;
        try {
            KaPaxIo::OutputStream_t out = handler.CreateBodyStream(full, handler.RelativePath(full));
            out.Write("the body", 8);
            out.Close();
        } catch (const KaPaxIo::IOException_t& e) {
            refused = true;
            EXPECT_EQ(MessageNumber(e), 1043);
        }
        // The body is not taken as written where it cannot be found.
        EXPECT_TRUE(refused);
        EXPECT_TRUE(outside.Unchanged());
    }
}

// The same under a real race: a thread swaps the body directory for a link and back, and puts
// links at the bodies' names, in a loop bounded in count and time, while every body operation
// runs again and again. No file outside the buffer is ever touched.
TEST_F(FileHandlerTest, ABodyDirectorySwappedInALoopLeadsNoOperationOutside) {
    constexpr int MaxTrials = 300;
    constexpr int MaxSwaps = 200000;
    constexpr auto MaxTime = std::chrono::seconds(6);
    const OutsideFiles outside(dir_ + "-outside");
    FileHandler handler;
    handler.Initialize(KaPaxStr::String_t(dir_));
    ASSERT_EQ(handler.GetUniqueFilePath(1).Std(), Buffer() + "snfd1/snf1");
    const std::string directory = Buffer() + "snfd1";
    const std::string moved = directory + ".real";
    // Not a body: the directory is never found empty and removed.
    WriteFile(directory + "/kept", "");
    std::mutex placing;
    bool linked = false;  // guarded by placing: the real directory is at `moved`
    std::atomic<unsigned int> sending{0};
    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
        while (!stop.load() && swaps.load() < MaxSwaps) {
            {
                std::lock_guard<std::mutex> lock(placing);
                if (::rename(directory.c_str(), moved.c_str()) != 0) break;
                if (::symlink(outside.Directory().c_str(), directory.c_str()) != 0) {
                    ::rename(moved.c_str(), directory.c_str());
                    break;
                }
                linked = true;
            }
            std::this_thread::yield();
            std::lock_guard<std::mutex> lock(placing);
            ::unlink(directory.c_str());
            ::rename(moved.c_str(), directory.c_str());
            linked = false;
            // A link at the name of the body being sent, for its write.
            char name[32];
            std::snprintf(name, sizeof name, "/snf%X", sending.load());
            if (::unlink((directory + name).c_str()) == 0 &&
                ::symlink((outside.Directory() + "/snf3").c_str(), (directory + name).c_str()) != 0)
                break;
            ++swaps;
        }
    });
    const auto started = std::chrono::steady_clock::now();
    int trials = 0;
    int touched = 0;
    unsigned int rid = 10;
    for (; trials < MaxTrials && std::chrono::steady_clock::now() - started < MaxTime; ++trials) {
        {
            std::lock_guard<std::mutex> lock(placing);
            for (const char* name : {"snf1", "snf2"}) WriteFile((linked ? moved : directory) + "/" + name, "inside");
        }
        const std::string b = Buffer();
        handler.RemoveBody(KaPaxStr::String_t(b + "snfd1/snf1"));
        KaNuvSnf::BodyFileReader reader;
        if (reader.Open(KaPaxStr::String_t(b + "snfd1/snf2"), KaPaxStr::String_t("snfd1/snf2"))) {
            EXPECT_EQ(reader.Length(), 6);
        }
        try {
            sending = rid;
            const KaPaxStr::String_t full = handler.GetUniqueFilePath(rid++);
            KaPaxIo::OutputStream_t out = handler.CreateBodyStream(full, handler.RelativePath(full));
            out.Write("a new body", 10);
            out.Close();
        } catch (const KaPaxIo::IOException_t&) {
        } catch (const KaNuvSnf::StoreFailedException&) {
        }
        handler.RemoveBodyLater(KaPaxStr::String_t(b + "snfd1/snf2"));
        handler.WaitForRemovals();
        handler.RemoveBodiesNotNamed({});
        if (!outside.Unchanged()) {
            ++touched;
            std::error_code ignored;
            fs::remove_all(outside.Directory(), ignored);
            OutsideFiles again(outside.Directory());
        }
    }
    stop = true;
    swapper.join();
    std::printf("[ swap loop ] %d trials, %d swaps, %d touched a file outside\n", trials, swaps.load(), touched);
    EXPECT_GT(trials, 10);
    // The directory was swapped while the operations ran (on a busy machine less often than once a
    // trial).
    EXPECT_GT(swaps.load(), 10);
    EXPECT_EQ(touched, 0);
    std::error_code ignored;
    fs::remove_all(outside.Directory(), ignored);
}

}  // namespace
