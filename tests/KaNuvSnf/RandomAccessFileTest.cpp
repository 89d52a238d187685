/*
 * Exercises RandomAccessFile on files under the fixture's directory. Most tests open a path with
 * mode "r" or "rw", write or read through the object, close it, then check the raw bytes with
 * ReadFile and Hex. Typed values are stored big-endian, and char arrays and strings carry a
 * two-byte length prefix. A read that finds too few bytes returns -1 or a zero value rather than
 * part of a value. Flush syncing and I/O failures are observed by installing SyncCounter or
 * FaultFileSystem through CurrentFileSystem for the scope of the file object, and
 * SYNC_FILES_ON_FLUSH decides whether Flush syncs.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <atomic>
#include <cerrno>
#include <functional>
#include <string>
#include "KaNuvSnf/RandomAccessFile.h"
#include "KaNuvSnf/RandomAccessFileImpl.h"
#include "KaNuvSnf/support/SnfTestSupport.h"
#include "KaPaxIo/IOException_t.h"
#include "support/FaultFileSystem.h"
#include "support/ForwardingFileSystem.h"
#include "support/MessageNumber.h"

namespace {

using KaNuvSnf::RandomAccessFile;
using KaNuvSnfTest::Hex;
using KaNuvSnfTest::ReadFile;
using KaNuvSnfTest::WriteFile;
using KaNuvTest::MessageNumber;

// Adds nothing to DirFixture; tests take file paths from Path(name) and the directory from dir_.
class RandomAccessFileTest : public KaNuvSnfTest::DirFixture {};

// What a write leaves in the file, byte for byte, and that the matching read gives the value back.
struct Golden {
    // Becomes the test-name suffix through the INSTANTIATE_TEST_SUITE_P lambda.
    const char* name;
    // Performs one typed write on a file just opened with "rw", so the file holds only these
    // bytes.
    std::function<void(const RandomAccessFile&)> write;
    // The whole expected file as upper-case hex pairs separated by spaces, compared with
    // Hex(ReadFile(path)).
    const char* hex;
    // Runs on a fresh read-only handle at offset 0 and is true only when the read gives back the
    // written value.
    std::function<bool(const RandomAccessFile&)> readsBack;
};

// Multi-byte values go out most significant byte first, for example 0x01020304 as 01 02 03 04 and
// -2 as FF FE. Char arrays and strings get a two-byte length that counts bytes, so "abc" becomes
// 00 03 61 62 63 and the two-byte UTF-8 text becomes 00 02 C3 A9. The Read overloads return the
// byte count, not the value.
const Golden GoldenCases[] = {
    {"Int32", [](auto& f) { f.WriteInt32(0x01020304); }, "01 02 03 04",
     [](auto& f) { return f.ReadInt32() == 0x01020304; }},
    {"Int16Minus2", [](auto& f) { f.WriteInt16(-2); }, "FF FE", [](auto& f) { return f.ReadInt16() == -2; }},
    {"UInt16", [](auto& f) { f.WriteUInt16(0xFFFE); }, "FF FE", [](auto& f) { return f.ReadUInt16() == 0xFFFE; }},
    {"Int64One", [](auto& f) { f.WriteInt64(1); }, "00 00 00 00 00 00 00 01",
     [](auto& f) { return f.ReadInt64() == 1; }},
    {"Int64Negative", [](auto& f) { f.Write(-2LL); }, "FF FF FF FF FF FF FF FE",
     [](auto& f) {
         long long v = 0;
         // Read(long long&) returns 8, the number of bytes consumed, and stores the value in v.
         return f.Read(v) == 8 && v == -2;
     }},
    {"UInt32", [](auto& f) { f.WriteUInt32(0xFFFFFFFFu); }, "FF FF FF FF",
     [](auto& f) { return f.ReadUInt32() == 0xFFFFFFFFu; }},
    {"IntOverload", [](auto& f) { f.Write(0x0A0B0C0D); }, "0A 0B 0C 0D",
     [](auto& f) {
         int v = 0;
         return f.Read(v) == 4 && v == 0x0A0B0C0D;
     }},
    {"BooleanTrue", [](auto& f) { f.WriteBoolean(true); }, "01", [](auto& f) { return f.ReadBoolean(); }},
    {"BooleanFalse", [](auto& f) { f.Write(false); }, "00", [](auto& f) { return !f.ReadBoolean(); }},
    {"Int8", [](auto& f) { f.WriteInt8(-1); }, "FF", [](auto& f) { return f.ReadInt8() == -1; }},
    {"UInt8", [](auto& f) { f.WriteUInt8(0x80); }, "80", [](auto& f) { return f.ReadUInt8() == 0x80; }},
    {"AsciiChar", [](auto& f) { f.WriteAsciiChar('A'); }, "41", [](auto& f) { return f.ReadAsciiChar() == 'A'; }},
    {"CharArrayAbc", [](auto& f) { f.WriteCharArray(KaPaxArray::CharArray_t("abc")); }, "00 03 61 62 63",
     [](auto& f) { return std::string(f.ReadCharArray().GetData(), 3) == "abc"; }},
    {"CharArrayOverload", [](auto& f) { f.Write(KaPaxArray::CharArray_t("abc")); }, "00 03 61 62 63",
     [](auto& f) {
         KaPaxArray::CharArray_t a;
         // The count is the payload length 3; the two prefix bytes are not counted.
         return f.Read(a) == 3 && std::string(a.GetData(), 3) == "abc";
     }},
    {"StringAbc", [](auto& f) { f.WriteString(KaPaxStr::String_t("abc")); }, "00 03 61 62 63",
     [](auto& f) { return f.ReadString().Std() == "abc"; }},
    {"StringOverloadIsFramed", [](auto& f) { f.Write(KaPaxStr::String_t("abc")); }, "00 03 61 62 63",
     [](auto& f) {
         KaPaxStr::String_t s;
         // The String_t overload is framed the same way as WriteString and returns the payload
         // length 3.
         return f.Read(s) == 3 && s.Std() == "abc";
     }},
    {"StringMultibyteCountsBytes", [](auto& f) { f.WriteString(KaPaxStr::String_t("\xC3\xA9")); }, "00 02 C3 A9",
     [](auto& f) { return f.ReadString().Std() == "\xC3\xA9"; }},
    {"EmptyCharArray", [](auto& f) { f.WriteCharArray(KaPaxArray::CharArray_t("")); }, "00 00",
     [](auto& f) { return f.ReadCharArray().GetLength() == 0 && f.GetFilePointer() == 2; }},
};

class RandomAccessFileGolden : public RandomAccessFileTest, public testing::WithParamInterface<Golden> {};

// The writer lives in an inner scope and is closed before ReadFile runs, so all buffered bytes are
// in the file when they are compared.
TEST_P(RandomAccessFileGolden, WritesTheBytesAndReadsTheValueBack) {
    const std::string path = Path("f.dat");
    {
        // Mode "rw" creates the file if it is missing.
        RandomAccessFile f(path.c_str(), "rw");
        GetParam().write(f);
        f.Close();
    }
    EXPECT_EQ(Hex(ReadFile(path)), GetParam().hex);
    // A second, read-only handle starts at offset 0, so readsBack sees exactly the bytes checked
    // above.
    RandomAccessFile f(path.c_str(), "r");
    EXPECT_TRUE(GetParam().readsBack(f));
}

// Names the instances after Golden::name, so a failure shows a suffix such as Int32 instead of an
// index.
INSTANTIATE_TEST_SUITE_P(Encodings, RandomAccessFileGolden, testing::ValuesIn(GoldenCases),
                         [](const testing::TestParamInfo<Golden>& info) { return std::string(info.param.name); });

// A stored byte other than 01, here 02, still reads as true, and Read(bool&) reports 1 byte.
TEST_F(RandomAccessFileTest, StoredByte02ReadsAsTrue) {
    WriteFile(Path("b"), "\x02");
    RandomAccessFile f(Path("b").c_str(), "r");
    bool v = false;
    EXPECT_EQ(f.Read(v), 1);
    EXPECT_TRUE(v);
}

// The modes accepted, exactly.
struct ModeCase {
    const char* name;
    const char* mode;
};
// Near misses of the accepted "r" and "rw": wrong case, wrong order, stdio spellings, an extra
// letter, empty and null. Each must be refused.
const ModeCase RefusedModes[] = {{"W", "w"},   {"UpperRW", "RW"}, {"RPlus", "r+"},  {"Empty", ""},
                                 {"WR", "wr"}, {"RWB", "rwb"},    {"Null", nullptr}};

class RandomAccessFileMode : public RandomAccessFileTest, public testing::WithParamInterface<ModeCase> {};

// The constructor must throw IllegalArgumentError_t with message 153 before it touches the disk;
// the check after the catch proves no file was created.
TEST_P(RandomAccessFileMode, IsRefusedWith153AndNothingIsCreated) {
    try {
        RandomAccessFile f(Path("m").c_str(), GetParam().mode);
        // Reached only if the constructor returned, which counts as a failure.
        FAIL() << "opened";
    } catch (const KaPaxMsg::IllegalArgumentError_t& e) {
        EXPECT_EQ(MessageNumber(e), 153);
    }
    EXPECT_FALSE(std::filesystem::exists(Path("m")));
}

INSTANTIATE_TEST_SUITE_P(Refused, RandomAccessFileMode, testing::ValuesIn(RefusedModes),
                         [](const testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

// Opening a missing path with "rw" creates an empty file with permissions 0600. The 0777 mask
// drops the file-type bits from st_mode before the comparison.
TEST_F(RandomAccessFileTest, ReadWriteOnAMissingFileCreatesItEmptyForItsOwnerOnly) {
    RandomAccessFile f(Path("new").c_str(), "rw");
    EXPECT_EQ(f.Length(), 0);
    struct stat st {};
    ASSERT_EQ(::stat(Path("new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Opening with "rw" keeps the existing content: writing 'X' at offset 0 replaces one byte, and the
// file stays six bytes long.
TEST_F(RandomAccessFileTest, ReadWriteKeepsTheContentOfAnExistingFile) {
    WriteFile(Path("old"), "abcdef");
    RandomAccessFile f(Path("old").c_str(), "rw");
    EXPECT_EQ(f.Length(), 6);
    f.WriteAsciiChar('X');
    f.Close();
    EXPECT_EQ(ReadFile(Path("old")), "Xbcdef");
}

// Opening a missing path with "r" throws FileNotFoundException_t 154. The formatted message must
// contain both the path and the decimal value of ENOENT.
TEST_F(RandomAccessFileTest, ReadOnlyOnAMissingFileThrows154WithPathAndErrno) {
    const std::string path = Path("missing");
    try {
        RandomAccessFile f(KaPaxStr::String_t(path), "r");
        FAIL() << "opened";
    } catch (const KaPaxIo::FileNotFoundException_t& e) {
        EXPECT_EQ(MessageNumber(e), 154);
        const std::string text = e.GetMessageList().Format().Std();
        EXPECT_NE(text.find(path), std::string::npos) << text;
        EXPECT_NE(text.find(std::to_string(ENOENT)), std::string::npos) << text;
    }
}

// On an empty file every Read overload returns -1. The signed, bool and char-array targets keep
// their old values, while unsigned int and unsigned short are set to 0. The named ReadXxx forms
// return zero, false, NUL or empty.
TEST_F(RandomAccessFileTest, EndOfFileRules) {
    RandomAccessFile f(Path("empty").c_str(), "rw");
    char buf[4];
    EXPECT_EQ(f.Read(buf, 4), -1);
    int i = 7;
    EXPECT_EQ(f.Read(i), -1);
    EXPECT_EQ(i, 7);
    // Unlike the signed overloads, the unsigned overloads zero their target on end of file.
    unsigned int u = 7;
    EXPECT_EQ(f.Read(u), -1);
    EXPECT_EQ(u, 0u);
    unsigned short us = 7;
    EXPECT_EQ(f.Read(us), -1);
    EXPECT_EQ(us, 0);
    short s = 7;
    EXPECT_EQ(f.Read(s), -1);
    EXPECT_EQ(s, 7);
    long long ll = 7;
    EXPECT_EQ(f.Read(ll), -1);
    EXPECT_EQ(ll, 7);
    bool b = true;
    EXPECT_EQ(f.Read(b), -1);
    EXPECT_TRUE(b);
    EXPECT_EQ(f.ReadInt32(), 0);
    EXPECT_EQ(f.ReadUInt32(), 0u);
    EXPECT_FALSE(f.ReadBoolean());
    EXPECT_EQ(f.ReadAsciiChar(), '\0');
    EXPECT_EQ(f.ReadCharArray().GetLength(), 0);
    EXPECT_TRUE(f.ReadString().IsEmpty());
    KaPaxArray::CharArray_t a("keep");
    EXPECT_EQ(f.Read(a), -1);
    EXPECT_EQ(std::string(a.GetData()), "keep");
    // A byte count of zero or less returns 0, not -1, even at end of file.
    EXPECT_EQ(f.Read(buf, 0), 0);
    EXPECT_EQ(f.Read(buf, -1), 0);
}

// A value the end of the file cuts short reads as the end of the file, never as a half value.
TEST_F(RandomAccessFileTest, AValueCutByTheEndReadsAsTheEnd) {
    WriteFile(Path("cut"), std::string("\x01\x02\x03", 3));
    RandomAccessFile f(Path("cut").c_str(), "r");
    int i = 9;
    EXPECT_EQ(f.Read(i), -1);
    EXPECT_EQ(i, 9);
    f.Seek(0);
    EXPECT_EQ(f.ReadInt32(), 0);
    f.Seek(0);
    unsigned int u = 9;
    EXPECT_EQ(f.Read(u), -1);
    EXPECT_EQ(u, 0u);
    f.Seek(0);
    EXPECT_EQ(f.ReadInt64(), 0);
}

TEST_F(RandomAccessFileTest, AFramedValueCutByTheEndReadsAsTheEnd) {
    // The explicit length 4 is needed because the literal starts with a NUL byte, which would
    // otherwise end the string. The prefix 00 05 promises five bytes, but only "ab" follows.
    WriteFile(Path("cut"), std::string("\x00\x05"
                                       "ab",
                                       4));
    RandomAccessFile f(Path("cut").c_str(), "r");
    // The array is pre-filled so the test can prove a cut frame leaves it unchanged.
    KaPaxArray::CharArray_t a("keep");
    EXPECT_EQ(f.Read(a), -1);
    EXPECT_EQ(std::string(a.GetData()), "keep");
    f.Seek(0);
    EXPECT_EQ(f.ReadCharArray().GetLength(), 0);
    f.Seek(0);
    EXPECT_TRUE(f.ReadString().IsEmpty());
}

// The prefix FF FE is -2 as a signed 16-bit length. The Read(CharArray&) overload reports it as
// IOException_t 162, while ReadCharArray and ReadString report 163.
TEST_F(RandomAccessFileTest, ANegativeFramedLengthThrows162Or163) {
    WriteFile(Path("neg"), std::string("\xFF\xFE"
                                       "ab",
                                       4));
    RandomAccessFile f(Path("neg").c_str(), "r");
    KaPaxArray::CharArray_t a;
    try {
        f.Read(a);
        FAIL();
    } catch (const KaPaxIo::IOException_t& e) {
        EXPECT_EQ(MessageNumber(e), 162);
    }
    // Runs both named forms from offset 0, since the throw above may have moved the position.
    for (int form = 0; form < 2; ++form) {
        f.Seek(0);
        try {
            if (form == 0)
                f.ReadCharArray();
            else
                f.ReadString();
            FAIL();
        } catch (const KaPaxIo::IOException_t& e) {
            EXPECT_EQ(MessageNumber(e), 163);
        }
    }
}

// A length of 32767 is the largest that fits the signed two-byte prefix (7F FF). A length of 32768
// is refused by all three framed writers with 157, before any byte of the refused value is
// written.
TEST_F(RandomAccessFileTest, FramingPastTheLimitIsRefusedAndWritesNothing) {
    RandomAccessFile f(Path("big").c_str(), "rw");
    const std::string longest(32767, 'x');
    f.WriteCharArray(KaPaxArray::CharArray_t(longest));
    const std::string tooLong(32768, 'y');
    for (int form = 0; form < 3; ++form) {
        try {
            if (form == 0) f.WriteCharArray(KaPaxArray::CharArray_t(tooLong));
            if (form == 1) f.WriteString(KaPaxStr::String_t(tooLong));
            if (form == 2) f.Write(KaPaxStr::String_t(tooLong));
            FAIL();
        } catch (const KaPaxIo::IOException_t& e) {
            EXPECT_EQ(MessageNumber(e), 157);
        }
    }
    f.Close();
    const std::string bytes = ReadFile(Path("big"));
    // A size of exactly 2 + 32767 shows that no prefix or partial payload from the refused writes
    // reached the file.
    ASSERT_EQ(bytes.size(), 2u + 32767u);
    EXPECT_EQ(Hex(bytes.substr(0, 2)), "7F FF");
}

// SkipBytes moves at most to the end and returns the distance moved. From 8 in a ten-byte file,
// skipping 5 moves 2. Zero or a negative count returns 0 without moving. From 14, past the end, it
// moves back to 10 and returns 10 - 14 = -4.
TEST_F(RandomAccessFileTest, SkipBytesStopsAtTheEnd) {
    WriteFile(Path("ten"), "0123456789");
    RandomAccessFile f(Path("ten").c_str(), "r");
    f.Seek(8);
    EXPECT_EQ(f.SkipBytes(5), 2);
    EXPECT_EQ(f.GetFilePointer(), 10);
    f.Seek(8);
    EXPECT_EQ(f.SkipBytes(0), 0);
    EXPECT_EQ(f.SkipBytes(-3), 0);
    EXPECT_EQ(f.GetFilePointer(), 8);
    f.Seek(14);
    EXPECT_EQ(f.SkipBytes(1), -4);
    EXPECT_EQ(f.GetFilePointer(), 10);
}

// Seek(-1) throws 159. Seeking beyond the end is accepted without growing the file: the length
// stays 4 until a byte is written at 100, which makes it 101.
TEST_F(RandomAccessFileTest, SeekRefusesANegativePositionAndAcceptsOnePastTheEnd) {
    RandomAccessFile f(Path("s").c_str(), "rw");
    f.WriteInt32(1);
    try {
        f.Seek(-1);
        FAIL();
    } catch (const KaPaxIo::IOException_t& e) {
        EXPECT_EQ(MessageNumber(e), 159);
    }
    f.Seek(100);
    EXPECT_EQ(f.Length(), 4);
    EXPECT_EQ(f.CurrentOffset(), 100u);
    f.WriteUInt8(7);
    EXPECT_EQ(f.Length(), 101);
    f.SeekToEnd();
    EXPECT_EQ(f.GetFilePointer(), 101);
}

// Length reports 8 while the file pointer stays at 3.
TEST_F(RandomAccessFileTest, LengthKeepsThePosition) {
    RandomAccessFile f(Path("l").c_str(), "rw");
    f.WriteInt64(5);
    f.Seek(3);
    EXPECT_EQ(f.Length(), 8);
    EXPECT_EQ(f.GetFilePointer(), 3);
}

// Buffered writes and reads share one position without any explicit Flush. A write right after a
// read lands at the next offset (4), and a read right after a write sees the file's byte at the
// next offset (0x11).
TEST_F(RandomAccessFileTest, ReadAfterWriteAndWriteAfterReadNeedNoCallerFlush) {
    RandomAccessFile f(Path("rw").c_str(), "rw");
    f.WriteInt32(0x11111111);
    f.WriteInt32(0x22222222);
    f.Seek(0);
    EXPECT_EQ(f.ReadInt32(), 0x11111111);
    f.WriteInt32(0x33333333);  // straight after the read, in place
    f.Seek(4);
    EXPECT_EQ(f.ReadInt32(), 0x33333333);
    f.Seek(0);
    f.WriteUInt8(0x44);
    EXPECT_EQ(f.ReadUInt8(), 0x11);  // straight after the write, at the next byte
    f.Close();
    // Byte 0 was replaced by 44, bytes 1 to 3 keep the first int, and bytes 4 to 7 hold the
    // in-place write.
    EXPECT_EQ(Hex(ReadFile(Path("rw"))), "44 11 11 11 33 33 33 33");
}

TEST_F(RandomAccessFileTest, LargeWritesAndReadsCrossTheBufferIntact) {
    std::string data(300000, '\0');
    // The pattern mixes i and i/256, so a block copied to a shifted or repeated offset would not
    // compare equal.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 256);
    RandomAccessFile f(Path("large").c_str(), "rw");
    // The leading byte means the large block does not start at offset 0.
    f.WriteUInt8(1);
    f.Write(data.data(), static_cast<int>(data.size()));
    f.Seek(1);
    std::string back(data.size(), '\0');
    EXPECT_EQ(f.Read(back.data(), static_cast<int>(back.size())), static_cast<int>(back.size()));
    EXPECT_EQ(back, data);
    // After all 300000 bytes are consumed, a further one-byte read returns -1.
    EXPECT_EQ(f.Read(back.data(), 1), -1);
    f.Close();
    EXPECT_EQ(ReadFile(Path("large")).substr(1), data);
}

// WriteInt64(-1) stores eight FF bytes, and Truncate(3) keeps only the first three.
TEST_F(RandomAccessFileTest, TruncateCutsTheFile) {
    RandomAccessFile f(Path("t").c_str(), "rw");
    f.WriteInt64(-1);
    f.Truncate(3);
    EXPECT_EQ(f.Length(), 3);
    f.Close();
    EXPECT_EQ(Hex(ReadFile(Path("t"))), "FF FF FF");
}

// A second Close does not throw. After Close, each listed call throws IOException_t 156, and its
// formatted message must start with the exact text plus ':'. SeekToEnd reports itself as
// "RandomAccessFile::Seek" and CurrentOffset as "RandomAccessFile::Seek()".
TEST_F(RandomAccessFileTest, CloseTwiceIsQuietAndEveryLaterOperationThrows156) {
    RandomAccessFile f(Path("c").c_str(), "rw");
    f.Close();
    f.Close();
    struct Op {
        const char* text;
        std::function<void()> call;
    };
    const Op ops[] = {
        {"RandomAccessFile::Flush()", [&] { f.Flush(); }},
        {"RandomAccessFile::Read", [&] { f.ReadInt32(); }},
        {"RandomAccessFile::Write", [&] { f.WriteInt32(1); }},
        {"RandomAccessFile::Seek", [&] { f.Seek(0); }},
        {"RandomAccessFile::Seek", [&] { f.SeekToEnd(); }},
        {"RandomAccessFile::Seek()", [&] { f.CurrentOffset(); }},
        {"RandomAccessFile::Length", [&] { f.Length(); }},
        {"RandomAccessFile::GetFilePointer", [&] { f.GetFilePointer(); }},
        {"RandomAccessFile::GetFD", [&] { f.GetFD(); }},
        {"RandomAccessFile::SkipBytes", [&] { f.SkipBytes(1); }},
    };
    for (const Op& op : ops) {
        try {
            op.call();
            ADD_FAILURE() << op.text;
        } catch (const KaPaxIo::IOException_t& e) {
            EXPECT_EQ(MessageNumber(e), 156) << op.text;
            // rfind with a start of 0 only matches at position 0, so this is a prefix test.
            EXPECT_EQ(e.GetMessageList().Format().Std().rfind(std::string(op.text) + ":", 0), 0u)
                << e.GetMessageList().Format().Std();
        }
    }
}

// A default-constructed handle has no file. Seek throws IllegalStateError_t 16 naming
// "RandomAccessFile::Seek()", and Read(int&) names "RandomAccessFile::Read()". ReadInt32 throws
// the same type with a different number and a message that is exactly "RandomAccessFile".
TEST_F(RandomAccessFileTest, AnEmptyHandleThrows16AndReadInt32ThePlainName) {
    RandomAccessFile f;
    try {
        f.Seek(0);
        FAIL();
    } catch (const KaPaxMsg::IllegalStateError_t& e) {
        EXPECT_EQ(MessageNumber(e), 16);
        EXPECT_NE(e.GetMessageList().Format().Std().find("RandomAccessFile::Seek()"), std::string::npos);
    }
    try {
        int v = 0;
        f.Read(v);
        FAIL();
    } catch (const KaPaxMsg::IllegalStateError_t& e) {
        EXPECT_NE(e.GetMessageList().Format().Std().find("RandomAccessFile::Read()"), std::string::npos);
    }
    try {
        f.ReadInt32();
        FAIL();
    } catch (const KaPaxMsg::IllegalStateError_t& e) {
        EXPECT_NE(MessageNumber(e), 16);
        EXPECT_EQ(e.GetMessageList().Format().Std(), "RandomAccessFile");
    }
}

// A copy refers to the same open file: a write through f moves g's file pointer to 4, and closing
// g makes f's Length throw.
TEST_F(RandomAccessFileTest, CopiesShareTheOpenFile) {
    RandomAccessFile f(Path("share").c_str(), "rw");
    RandomAccessFile g = f;
    f.WriteInt32(1);
    EXPECT_EQ(g.GetFilePointer(), 4);
    g.Close();
    EXPECT_THROW(f.Length(), KaPaxIo::IOException_t);
}

// Counts syncs, and fails writes or syncs on request.
class SyncCounter : public KaNuvTest::ForwardingFileSystem {
public:
    // Both sync calls go through Sync, which counts them and can fail them.
    int Fsync(int fd) override { return Sync(fd, false); }
    int Fdatasync(int fd) override { return Sync(fd, true); }
    // While failWrites is set, every write fails with ENOSPC without reaching the forwarded file
    // system.
    ssize_t Write(int fd, const void* data, size_t length) override {
        if (failWrites) {
            errno = ENOSPC;
            return -1;
        }
        return ForwardingFileSystem::Write(fd, data, length);
    }
    // Atomic so it can be read safely if the file object syncs from another thread; failed syncs
    // are counted too.
    std::atomic<int> syncs{0};
    bool failSyncs = false;
    bool failWrites = false;

private:
    int Sync(int fd, bool data) {
        // The count is taken before failSyncs is checked, so a failing sync still adds one.
        ++syncs;
        if (failSyncs) {
            errno = EIO;
            return -1;
        }
        return data ? ForwardingFileSystem::Fdatasync(fd) : ForwardingFileSystem::Fsync(fd);
    }
};

// Without SYNC_FILES_ON_FLUSH, neither Flush nor Close calls Fsync or Fdatasync, even after a
// write.
TEST_F(RandomAccessFileTest, WithoutTheSettingAFlushNeverSyncs) {
    SyncCounter fs;
    // Routes the file system calls made during this scope through fs.
    KaNuvTest::CurrentFileSystem current(fs);
    RandomAccessFile f(Path("nosync").c_str(), "rw");
    f.WriteInt32(1);
    f.Flush();
    f.Close();
    EXPECT_EQ(fs.syncs, 0);
}

// A sync happens only when bytes were written since the last sync. An empty Flush adds none, the
// first write plus Flush adds one, and a repeated Flush or a Flush after only reading adds none.
// The second write is synced by Close, which brings the count to 2.
TEST_F(RandomAccessFileTest, WithTheSettingAFlushSyncsOnlyWhatWasWrittenSinceTheLastSync) {
    KaNuvSnfTest::SetSnfKey("SYNC_FILES_ON_FLUSH", "true");
    SyncCounter fs;
    KaNuvTest::CurrentFileSystem current(fs);
    RandomAccessFile f(Path("sync").c_str(), "rw");
    f.Flush();
    EXPECT_EQ(fs.syncs, 0);
    f.WriteInt32(1);
    f.Flush();
    EXPECT_EQ(fs.syncs, 1);
    f.Flush();
    f.Seek(0);
    EXPECT_EQ(f.ReadInt32(), 1);
    f.Flush();
    EXPECT_EQ(fs.syncs, 1);
    f.WriteInt32(2);
    f.Close();
    EXPECT_EQ(fs.syncs, 2);
}

// The setting is read when a file is opened. The file opened before it was set never syncs, while
// the one opened after does.
TEST_F(RandomAccessFileTest, TheSettingIsReadAtEachOpen) {
    SyncCounter fs;
    KaNuvTest::CurrentFileSystem current(fs);
    RandomAccessFile before(Path("a").c_str(), "rw");
    KaNuvSnfTest::SetSnfKey("SYNC_FILES_ON_FLUSH", "true");
    RandomAccessFile after(Path("b").c_str(), "rw");
    before.WriteInt32(1);
    before.Flush();
    EXPECT_EQ(fs.syncs, 0);
    after.WriteInt32(1);
    after.Flush();
    EXPECT_EQ(fs.syncs, 1);
}

// With every sync failing with EIO, Flush throws 997 and names the path. Close reports 997 as
// well, and the handle is closed anyway.
TEST_F(RandomAccessFileTest, AFailedSyncIsReportedByFlushAndClose) {
    KaNuvSnfTest::SetSnfKey("SYNC_FILES_ON_FLUSH", "true");
    SyncCounter fs;
    KaNuvTest::CurrentFileSystem current(fs);
    RandomAccessFile f(Path("eio").c_str(), "rw");
    fs.failSyncs = true;
    f.WriteInt32(1);
    try {
        f.Flush();
        FAIL();
    } catch (const KaPaxIo::IOException_t& e) {
        EXPECT_EQ(MessageNumber(e), 997);
        EXPECT_NE(e.GetMessageList().Format().Std().find(Path("eio")), std::string::npos);
    }
    try {
        f.Close();
        FAIL();
    } catch (const KaPaxIo::IOException_t& e) {
        EXPECT_EQ(MessageNumber(e), 997);
    }
    EXPECT_THROW(f.Length(), KaPaxIo::IOException_t);  // closed all the same
}

// When a flushed write fails with ENOSPC, Flush throws 997 and the pending bytes are discarded.
// Close, after writes work again, does not write them, so only the first int is in the file.
TEST_F(RandomAccessFileTest, AFailedWriteIsReportedByFlushAndTheBytesAreDropped) {
    SyncCounter fs;
    KaNuvTest::CurrentFileSystem current(fs);
    RandomAccessFile f(Path("full").c_str(), "rw");
    f.WriteInt32(1);
    f.Flush();
    fs.failWrites = true;
    f.WriteInt32(2);
    try {
        f.Flush();
        FAIL();
    } catch (const KaPaxIo::IOException_t& e) {
        EXPECT_EQ(MessageNumber(e), 997);
    }
    fs.failWrites = false;
    f.Close();  // the dropped bytes are not written later
    EXPECT_EQ(Hex(ReadFile(Path("full"))), "00 00 00 01");
}

// When the only write fails inside Close, Close throws 997 but the handle is still closed, so a
// second Close does not throw.
TEST_F(RandomAccessFileTest, AFailedWriteIsReportedByCloseAfterTheDescriptorIsClosed) {
    SyncCounter fs;
    KaNuvTest::CurrentFileSystem current(fs);
    RandomAccessFile f(Path("full").c_str(), "rw");
    fs.failWrites = true;
    f.WriteInt32(2);
    try {
        f.Close();
        FAIL();
    } catch (const KaPaxIo::IOException_t& e) {
        EXPECT_EQ(MessageNumber(e), 997);
    }
    EXPECT_NO_THROW(f.Close());
}

// A record of mixed values cut at every offset: the values before the cut read back, the one the cut
// falls into and every later one read as the end of the file.
TEST_F(RandomAccessFileTest, AFileCutAtEveryOffsetReadsWholeValuesThenTheEnd) {
    // The record layout and where each value ends: u8 (1), int32 (5), framed "abc" 2+3 (10), int16
    // (12), int64 (20), framed "xy" 2+2 (24).
    const std::string path = Path("whole");
    {
        RandomAccessFile f(path.c_str(), "rw");
        f.WriteUInt8(5);
        f.WriteInt32(-7);
        f.WriteCharArray(KaPaxArray::CharArray_t("abc"));
        f.WriteInt16(300);
        f.WriteInt64(1LL << 40);
        f.WriteString(KaPaxStr::String_t("xy"));
        f.Close();
    }
    const std::string whole = ReadFile(path);
    const size_t ends[] = {1, 5, 10, 12, 20, 24};  // where each value ends
    ASSERT_EQ(whole.size(), ends[5]);
    // Rewrites the file to each prefix length from 0 to 24 and reads the record back in order.
    for (size_t cut = 0; cut <= whole.size(); ++cut) {
        WriteFile(Path("cut"), whole.substr(0, cut));
        RandomAccessFile f(Path("cut").c_str(), "r");
        // Counts the values that end at or before the cut. For a cut of 11 it is 3 (ends 1, 5,
        // 10), so the int16 that 11 splits and every later value must read -1.
        int whoIsWhole = 0;
        while (whoIsWhole < 6 && ends[whoIsWhole] <= cut) ++whoIsWhole;
        unsigned char u8 = 0;
        EXPECT_EQ(f.Read(u8), whoIsWhole > 0 ? 1 : -1) << cut;
        int i32 = 0;
        EXPECT_EQ(f.Read(i32), whoIsWhole > 1 ? 4 : -1) << cut;
        KaPaxArray::CharArray_t a;
        EXPECT_EQ(f.Read(a), whoIsWhole > 2 ? 3 : -1) << cut;
        short i16 = 0;
        EXPECT_EQ(f.Read(i16), whoIsWhole > 3 ? 2 : -1) << cut;
        long long i64 = 0;
        EXPECT_EQ(f.Read(i64), whoIsWhole > 4 ? 8 : -1) << cut;
        KaPaxStr::String_t s;
        EXPECT_EQ(f.Read(s), whoIsWhole > 5 ? 2 : -1) << cut;
        if (whoIsWhole == 6) {
            EXPECT_EQ(u8, 5);
            EXPECT_EQ(i32, -7);
            EXPECT_EQ(std::string(a.GetData(), 3), "abc");
            EXPECT_EQ(i16, 300);
            EXPECT_EQ(i64, 1LL << 40);
            EXPECT_EQ(s.Std(), "xy");
        }
    }
}

// The first read fails with EIO, so ReadInt32 throws 158 and the message carries the errno. The
// next ReadInt32 gets 0x61626364 ("abcd"), which shows the failed read left nothing consumed.
TEST_F(RandomAccessFileTest, AFailingReadThrows158WithTheErrno) {
    WriteFile(Path("r"), "abcd");
    KaNuvTest::FaultFileSystem fs(dir_);
    KaNuvTest::CurrentFileSystem current(fs);
    RandomAccessFile f(Path("r").c_str(), "r");
    fs.FailNth(KaNuvTest::FaultFileSystem::Kind::Read, 1);
    try {
        f.ReadInt32();
        FAIL();
    } catch (const KaPaxIo::IOException_t& e) {
        EXPECT_EQ(MessageNumber(e), 158);
        EXPECT_NE(e.GetMessageList().Format().Std().find(std::to_string(EIO)), std::string::npos);
    }
    EXPECT_EQ(f.ReadInt32(), 0x61626364);  // the next read goes to the file again
}

// A write of exactly BufferBytes, with the first write failing, throws 157 with ENOSPC from Write
// itself. Filling the buffer writes to the file without waiting for Flush.
TEST_F(RandomAccessFileTest, AFullDiskWhileTheBufferFillsThrows157) {
    KaNuvTest::FaultFileSystem fs(dir_);
    KaNuvTest::CurrentFileSystem current(fs);
    RandomAccessFile f(Path("w").c_str(), "rw");
    fs.FailNth(KaNuvTest::FaultFileSystem::Kind::Write, 1);
    const std::string block(KaNuvSnf::RandomAccessFileImpl::BufferBytes, 'z');
    try {
        f.Write(block.data(), static_cast<int>(block.size()));
        FAIL();
    } catch (const KaPaxIo::IOException_t& e) {
        EXPECT_EQ(MessageNumber(e), 157);
        EXPECT_NE(e.GetMessageList().Format().Std().find(std::to_string(ENOSPC)), std::string::npos);
    }
}

// With the setting on, what a Flush returned for is on the disk; what came after it is not.
TEST_F(RandomAccessFileTest, WithSyncAFlushedRecordSurvivesAPowerCut) {
    KaNuvSnfTest::SetSnfKey("SYNC_FILES_ON_FLUSH", "true");
    // The file is created empty before the fault file system is installed.
    WriteFile(Path("p"), "");
    KaNuvTest::FaultFileSystem fs(dir_);
    {
        KaNuvTest::CurrentFileSystem current(fs);
        RandomAccessFile f(Path("p").c_str(), "rw");
        f.WriteInt32(0x0A0B0C0D);
        f.Flush();
        f.WriteInt32(0x01010101);
        // Simulates a power cut: the int written after the Flush is lost, and Close then throws.
        fs.CutPowerNow();
        EXPECT_THROW(f.Close(), KaPaxIo::IOException_t);
    }
    // After the restore, the file holds only the int that the synced Flush returned for.
    fs.RestoreAfterPowerCut();
    EXPECT_EQ(Hex(ReadFile(Path("p"))), "0A 0B 0C 0D");
}

}  // namespace
