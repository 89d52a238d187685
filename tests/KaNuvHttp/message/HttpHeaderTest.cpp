/*
 * Checks HttpHeader, which holds one message's header fields. Wire writes a header through
 * MimeHeaderWriter and returns the bytes; ReadText reads a block through MimeHeaderReader into a
 * new header. The tests cover how SetHeader joins values for multiple-valued keys and replaces the
 * rest, drops empty values, and refuses line breaks and control bytes. They check that names are
 * lowercased and kept in byte order, and that values keep their addresses while other fields
 * change. Read also records conflicting duplicates, folded or empty framing fields and repeated
 * Host lines; copies carry these records and Clear forgets them.
 */
#include <gtest/gtest.h>
#include <climits>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

#include "KaNuvHttp/HttpHeader.h"
#include "KaPaxIo/CharArrayInputStream_t.h"
#include "KaPaxIo/CharArrayOutputStream_t.h"
#include "KaPaxIo/IOException_t.h"
#include "KaPaxTrc/TraceCapture_t.h"
#include "KaPaxTrc/TraceRegistry_t.h"
#include "support/CaseName.h"

using KaNuvHttp::HttpHeader;
using KaNuvHttp::HttpHeaderKey;

using namespace std::string_literals;

namespace {

// Null is shown as "<null>" so a missing field differs from empty text in failure output.
std::string Str(const char* p) { return p ? p : "<null>"; }

std::string Wire(HttpHeader& h) {
    KaPaxIo::CharArrayOutputStream_t out;
    KaNuvHttp::MimeHeaderWriter w(out);
    h.Write(w);
    // The writer is closed before the stream's bytes are read.
    w->Close();
    return std::string(out.GetData(), out.GetLength());
}

HttpHeader ReadText(const std::string& text) {
    KaPaxIo::CharArrayInputStream_t in(text.data(), static_cast<int>(text.size()));
    // Every read in this file passes true as the reader's second argument.
    KaNuvHttp::MimeHeaderReader r(in, true);
    HttpHeader h;
    h.Read(r);
    return h;
}

TEST(HttpHeader, MultipleValuedKeysJoinOthersReplace) {
    HttpHeader h;
    h.SetHeader(HttpHeaderKey::Accept, "a");
    h.SetHeader(HttpHeaderKey("Accept"), "b");
    h.SetHeader(HttpHeaderKey::ContentType, "x");
    h.SetHeader(HttpHeaderKey("Content-Type"), "y");
    h.SetHeader(HttpHeaderKey("X-Trace"), "1");
    h.SetHeader(HttpHeaderKey("X-Trace"), "1");
    // Accept is multiple-valued, so "a" then "b" give "a,b". Content-Type is single-valued, so "y"
    // replaces "x". The unknown X-Trace joins even equal values, giving "1,1".
    EXPECT_EQ(Str(h.GetHeader(HttpHeaderKey::Accept)), "a,b");
    EXPECT_EQ(Str(h.GetHeader(HttpHeaderKey("content-type"))), "y");
    EXPECT_EQ(Str(h.GetHeader(HttpHeaderKey("x-trace"))), "1,1");
    EXPECT_EQ(h.GetHeaderCount(), 3);
}

TEST(HttpHeader, EmptyValuesStoreNothing) {
    HttpHeader h;
    h.SetHeader(HttpHeaderKey::Host, "a");
    // Empty and null values neither add nor remove anything: Host keeps "a" and Date is never
    // created.
    h.SetHeader(HttpHeaderKey::Host, "");
    h.SetHeader(HttpHeaderKey::Host, static_cast<const char*>(nullptr));
    h.SetHeader(HttpHeaderKey::Date, "");
    EXPECT_EQ(Str(h.GetHeader(HttpHeaderKey::Host)), "a");
    EXPECT_EQ(h.GetHeader(HttpHeaderKey::Date), nullptr);
    EXPECT_EQ(h.GetHeaderCount(), 1);
}

TEST(HttpHeader, IntValuesAndCaseOfNames) {
    HttpHeader h;
    // Integers are stored as decimal text, so 0 reads back as "0" and -42 as "-42".
    h.SetHeader(HttpHeaderKey("CONTENT-LENGTH"), 0);
    h.SetHeader(HttpHeaderKey("X-N"), -42);
    for (HttpHeaderKey k : {HttpHeaderKey("content-length"), HttpHeaderKey("Content-Length"),
                            HttpHeaderKey(HttpHeaderKey::ContentLength)})
        EXPECT_EQ(Str(h.GetHeader(k)), "0");
    EXPECT_EQ(Str(h.GetHeader(HttpHeaderKey("x-n"))), "-42");
    // The stored name is lowercased whatever case it was set with, and it still equals the
    // ContentLength row.
    EXPECT_EQ(std::string(h.GetHeaderKeyAt(0).GetName()), "content-length");
    EXPECT_TRUE(h.GetHeaderKeyAt(0) == HttpHeaderKey::ContentLength);
}

TEST(HttpHeader, DeleteAndClear) {
    HttpHeader h;
    h.SetHeader(HttpHeaderKey::Host, "a");
    // Deleting a name that is not there is a no-op; the delete below matches "HOST" ignoring case.
    h.DeleteHeader(HttpHeaderKey("X-None"));
    EXPECT_EQ(h.GetHeaderCount(), 1);
    h.DeleteHeader(HttpHeaderKey("HOST"));
    EXPECT_EQ(h.GetHeaderCount(), 0);
    h.SetHeader(HttpHeaderKey::Host, "a");
    h.Clear();
    EXPECT_EQ(h.GetHeader(HttpHeaderKey::Host), nullptr);
}

// A header used for one message after another (a connection's) keeps its storage across Clear:
// nothing of an earlier message may show through in a later one, read or set.
TEST(HttpHeader, ClearedHeaderShowsNothingOfTheMessageBefore) {
    // The first message has two different Content-Length lines, so a conflict is recorded before
    // Clear.
    HttpHeader h;
    {
        KaPaxIo::CharArrayInputStream_t in(KaPaxArray::CharArray_t(
            "Host: first.example\r\nX-First: 1\r\nContent-Length: 10\r\nContent-Length: 11\r\n\r\n"));
        KaNuvHttp::MimeHeaderReader r(in, true);
        h.Read(r);
    }
    h.SetHeader(HttpHeaderKey::Server, "first server");
    ASSERT_TRUE(h.HasConflictingDuplicates());
    // Clear must reset the conflict record as well as the fields.
    h.Clear();
    EXPECT_EQ(h.GetHeaderCount(), 0);
    EXPECT_FALSE(h.HasConflictingDuplicates());
    {
        KaPaxIo::CharArrayInputStream_t in(KaPaxArray::CharArray_t("Host: second.example\r\nX-Second: 2\r\n\r\n"));
        KaNuvHttp::MimeHeaderReader r(in, true);
        h.Read(r);
    }
    EXPECT_EQ(Str(h.GetHeader(HttpHeaderKey::Host)), "second.example");
    EXPECT_EQ(h.GetHeader(HttpHeaderKey("X-First")), nullptr);
    EXPECT_EQ(h.GetHeader(HttpHeaderKey::Server), nullptr);
    EXPECT_EQ(h.GetHeader(HttpHeaderKey::ContentLength), nullptr);
    EXPECT_FALSE(h.HasConflictingDuplicates());
    // Only the second message's fields are written, lowercased and in name order.
    EXPECT_EQ(Wire(h), "host: second.example\r\nx-second: 2\r\n\r\n");
    // A head larger than the first block of storage, then a small one again.
    h.Clear();
    // Forty fields with 100-byte values, then Clear and one small field, so storage grown by a
    // large head must not leak into the next.
    for (int i = 0; i < 40; ++i)
        h.SetHeader(HttpHeaderKey(("X-Big-" + std::to_string(i)).c_str()),
                    std::string(100, char('a' + i % 26)).c_str());
    EXPECT_EQ(h.GetHeaderCount(), 40);
    EXPECT_EQ(Str(h.GetHeader(HttpHeaderKey("x-big-39"))), std::string(100, char('a' + 39 % 26)));
    h.Clear();
    h.SetHeader(HttpHeaderKey::Date, "d");
    EXPECT_EQ(Wire(h), "date: d\r\n\r\n");
}

// Setting a field again, many times over (past the storage set fields share), keeps every value
// right, also a value taken from the field itself.
TEST(HttpHeader, ValuesSetAgainAndAgainStayRight) {
    HttpHeader h;
    // Five hundred rounds of replacing Content-Type and Content-Length.
    for (int i = 0; i < 500; ++i) {
        const std::string v = std::to_string(i) + std::string(20, 'v');
        h.SetHeader(HttpHeaderKey::ContentType, v.c_str());
        h.SetHeader(HttpHeaderKey::ContentLength, i);
        ASSERT_EQ(Str(h.GetHeader(HttpHeaderKey::ContentType)), v) << i;
        // Its own value, read from the storage it is about to replace.
        h.SetHeader(HttpHeaderKey::ContentType, h.GetHeader(HttpHeaderKey::ContentType));
        ASSERT_EQ(Str(h.GetHeader(HttpHeaderKey::ContentType)), v) << i;
        // Content-Length is set from i and must read back as its decimal text.
        ASSERT_EQ(Str(h.GetHeader(HttpHeaderKey("content-length"))), std::to_string(i));
    }
    h.SetHeader(HttpHeaderKey::Accept, "a");
    // Accept is multiple-valued, so setting it from its own value appends: "a" becomes "a,a".
    h.SetHeader(HttpHeaderKey::Accept, h.GetHeader(HttpHeaderKey::Accept));
    EXPECT_EQ(Str(h.GetHeader(HttpHeaderKey::Accept)), "a,a");
    // Content-Type, Content-Length and Accept: still three fields after all those sets.
    EXPECT_EQ(h.GetHeaderCount(), 3);
    h.SetHeader(HttpHeaderKey("X-Min"), INT_MIN);
    // INT_MIN must come out whole, sign included.
    EXPECT_EQ(Str(h.GetHeader(HttpHeaderKey("X-MIN"))), std::to_string(INT_MIN));
}

// Names outside the table are checked as tokens and lowered whatever their length; a known
// name's value is checked as any other.
TEST(HttpHeader, UnknownNamesOfAnyLengthAreCheckedAndLowered) {
    HttpHeader h;
    const std::string longName = "X-" + std::string(100, 'L');
    // A 102-byte unknown name is stored lowercased and found by its lowercase form.
    h.SetHeader(HttpHeaderKey(longName.c_str()), "v");
    std::string lower = longName;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(Str(h.GetHeader(HttpHeaderKey(lower.c_str()))), "v");
    EXPECT_EQ(std::string(h.GetHeaderKeyAt(0).GetName()), lower);
    // A space makes the long name invalid, so it is refused.
    EXPECT_THROW(h.SetHeader(HttpHeaderKey(("X-" + std::string(100, 'L') + " bad").c_str()), "v"),
                 KaPaxMsg::IllegalArgumentError_t);
    // A line break in a known name's value is also refused.
    EXPECT_THROW(h.SetHeader(HttpHeaderKey::Server, "a\r\nInjected: 1"), KaPaxMsg::IllegalArgumentError_t);
    // Neither failed set left anything behind: only the first field remains.
    EXPECT_EQ(h.GetHeaderCount(), 1);
}

TEST(HttpHeader, WrittenLowerCaseInNameOrder) {
    HttpHeader h;
    h.SetHeader(HttpHeaderKey::UserAgent, "ua");
    h.SetHeader(HttpHeaderKey::Host, "h");
    h.SetHeader(HttpHeaderKey::Accept, "*/*");
    h.SetHeader(HttpHeaderKey::ContentType, "t");
    h.SetHeader(HttpHeaderKey::ContentLength, 5);
    // Fields are written in the byte order of their lowercased names, not the order they were set
    // in.
    EXPECT_EQ(Wire(h), "accept: */*\r\ncontent-length: 5\r\ncontent-type: t\r\nhost: h\r\nuser-agent: ua\r\n\r\n");
    std::vector<std::string> names;
    for (int i = 0; i < h.GetHeaderCount(); ++i) names.push_back(h.GetHeaderKeyAt(i).GetName());
    EXPECT_EQ(names, (std::vector<std::string>{"accept", "content-length", "content-type", "host", "user-agent"}));
    // GetHeaderAt indexes the same sorted order; index 5 is one past the last field and gives
    // null.
    EXPECT_EQ(Str(h.GetHeaderAt(3)), "h");
    EXPECT_EQ(Str(h.GetHeaderAt(0)), "*/*");
    EXPECT_EQ(h.GetHeaderAt(5), nullptr);
}

// Names that share a prefix, or are a prefix of one another, sort by their bytes; a name read
// again finds its field whatever its neighbours, and one a byte longer or shorter does not.
TEST(HttpHeader, NamesWithCommonPrefixesKeepByteOrder) {
    // Twelve lines, with content-type at 0 and 10 and x-b at 2 and 11; value vN marks line N.
    const std::vector<std::string> read = {"content-type", "content",   "x-b",          "content-length",
                                           "x-",           "content-",  "x-a",          "content-lengths",
                                           "content~",     "content-l", "content-type", "x-b"};
    std::string text;
    for (size_t i = 0; i < read.size(); ++i) text += read[i] + ": v" + std::to_string(i) + "\r\n";
    HttpHeader h = ReadText(text + "\r\n");
    std::vector<std::string> names;
    for (int i = 0; i < h.GetHeaderCount(); ++i) names.push_back(h.GetHeaderKeyAt(i).GetName());
    // A name that is a prefix of another sorts first. '-' sorts before letters and '~' after them,
    // so content-lengths comes before content-type and content-type before content~.
    EXPECT_EQ(names, (std::vector<std::string>{"content", "content-", "content-l", "content-length", "content-lengths",
                                               "content-type", "content~", "x-", "x-a", "x-b"}));
    // The later line wins: v10 for content-type and v11 for x-b.
    EXPECT_EQ(Str(h.GetHeader(HttpHeaderKey("Content-Type"))), "v10");
    EXPECT_EQ(Str(h.GetHeader(HttpHeaderKey("x-b"))), "v11");
    EXPECT_EQ(Str(h.GetHeader(HttpHeaderKey("content-"))), "v5");
    // Lookup is exact. "content-t" is only a prefix of content-type, "x-bb" is one byte longer
    // than x-b, and "x" is one byte shorter than "x-".
    EXPECT_EQ(h.GetHeader(HttpHeaderKey("content-t")), nullptr);
    EXPECT_EQ(h.GetHeader(HttpHeaderKey("x-bb")), nullptr);
    EXPECT_EQ(h.GetHeader(HttpHeaderKey("x")), nullptr);
}

TEST(HttpHeader, ReadKeepsLastValueAndDropsEmpty) {
    // Accept is multiple-valued, yet Read keeps only the last line, "b", unlike SetHeader, which
    // joins. X-Empty is dropped, and the repeated Accept is not a conflict.
    HttpHeader h = ReadText("Accept: a\r\nAccept: b\r\nX-Empty:\r\nHost: x\r\n\r\n");
    EXPECT_EQ(Str(h.GetHeader(HttpHeaderKey::Accept)), "b");
    EXPECT_EQ(h.GetHeader(HttpHeaderKey("x-empty")), nullptr);
    EXPECT_EQ(h.GetHeaderCount(), 2);
    EXPECT_FALSE(h.HasConflictingDuplicates());
}

// A value with a NUL would be cut where C texts end while another reader sees the
// whole: the block is refused, and no part of the value is stored.
TEST(HttpHeader, ReadRefusesValuesWithControlBytes) {
    // The s suffix keeps the bytes after each NUL in the std::string; the last text has a 0x01
    // byte instead of a NUL.
    for (const std::string& text :
         {"X: \0abc\r\n\r\n"s, "Y: a\0b\r\n\r\n"s, "Z:* \0abc\r\n\r\n"s, std::string("W: a\x01\r\n\r\n")}) {
        // The length is passed explicitly so the NUL is not taken as the end of the input.
        KaPaxIo::CharArrayInputStream_t in(KaPaxArray::CharArray_t(text.data(), static_cast<int>(text.size())));
        KaNuvHttp::MimeHeaderReader r(in, true);
        HttpHeader h;
        // Only the first byte labels the case, because the rest may hold a NUL.
        EXPECT_THROW(h.Read(r), KaPaxIo::EOFException_t) << text.substr(0, 1);
        EXPECT_EQ(h.GetHeaderCount(), 0) << text.substr(0, 1);
    }
}

// A value handed out stays where it is while other fields come and go.
TEST(HttpHeader, ValuesStayPutWhileOtherFieldsChange) {
    // One "M" line and forty 30-byte "R" lines, so Read adds 41 fields after the set one.
    std::string block = "M: read\r\n";
    for (int i = 0; i < 40; ++i) block += "R" + std::to_string(i) + ": " + std::string(30, 'r') + "\r\n";
    block += "\r\n";
    KaPaxIo::CharArrayInputStream_t in(block.data(), static_cast<int>(block.size()));
    KaNuvHttp::MimeHeaderReader r(in, true);
    HttpHeader h;
    h.SetHeader(HttpHeaderKey("N"), "set");
    // This pointer is taken before Read and the changes below; later it must still be the same
    // pointer with the same text.
    const char* set = h.GetHeader(HttpHeaderKey("n"));
    h.Read(r);
    const char* read = h.GetHeader(HttpHeaderKey("m"));
    for (int i = 0; i < 40; ++i)
        h.SetHeader(HttpHeaderKey(("S" + std::to_string(i)).c_str()), std::string(20, 's').c_str());
    h.DeleteHeader(HttpHeaderKey("R7"));
    h.SetHeader(HttpHeaderKey("R8"), "changed");
    // 1 set, plus 41 read, plus 40 "S" fields, minus R7, gives 81.
    EXPECT_EQ(h.GetHeaderCount(), 81);
    EXPECT_EQ(h.GetHeader(HttpHeaderKey("n")), set);
    EXPECT_STREQ(set, "set");
    EXPECT_EQ(h.GetHeader(HttpHeaderKey("m")), read);
    EXPECT_STREQ(read, "read");
    // The copy must own its values, because Clear on h follows straight after.
    HttpHeader copy(h);
    h.Clear();
    EXPECT_EQ(copy.GetHeaderCount(), 81);
    EXPECT_EQ(Str(copy.GetHeader(HttpHeaderKey("m"))), "read");
    // R8 is unknown and therefore multiple-valued, so its read value is joined with "changed".
    EXPECT_EQ(Str(copy.GetHeader(HttpHeaderKey("r8"))), std::string(30, 'r') + ",changed");
    EXPECT_EQ(copy.GetHeader(HttpHeaderKey("r7")), nullptr);
    // Self-assignment keeps the contents; "m" sorts first among m, n, r… and s…, so it is index 0.
    copy = copy;
    EXPECT_EQ(Str(copy.GetHeaderAt(0)), "read");
}

TEST(HttpHeader, ReadKeepsFieldsBeforeAFailure) {
    KaPaxIo::CharArrayInputStream_t in(KaPaxArray::CharArray_t("Host: a\r\nBad Name: b\r\n\r\n"));
    KaNuvHttp::MimeHeaderReader r(in, true);
    HttpHeader h;
    h.SetHeader(HttpHeaderKey::Date, "d");
    // Read stops at "Bad Name" with EOFException_t. Host, read before it, and Date, set before
    // Read, both stay.
    EXPECT_THROW(h.Read(r), KaPaxIo::EOFException_t);
    EXPECT_EQ(Str(h.GetHeader(HttpHeaderKey::Host)), "a");
    EXPECT_EQ(Str(h.GetHeader(HttpHeaderKey::Date)), "d");
}

struct Duplicate {
    const char* block;
    // The name is given lowercased, as the header stores it.
    const char* conflicting;  // null when the message is sound
};

class HeaderDuplicates : public ::testing::TestWithParam<Duplicate> {};

TEST_P(HeaderDuplicates, ConflictsOfSingleValuedFieldsAreRecorded) {
    const Duplicate& c = GetParam();
    HttpHeader h = ReadText(c.block);
    EXPECT_EQ(h.HasConflictingDuplicates(), c.conflicting != nullptr);
    // With no conflict recorded, the key's name is empty.
    EXPECT_EQ(std::string(h.GetConflictingKey().GetName()), c.conflicting ? c.conflicting : "");
}

// Two equal Content-Length values are no conflict, but repeated Transfer-Encoding is one even when
// the values are equal. Host with different values is a conflict. Accept and unknown names join,
// so they are not. An empty second Content-Length is dropped and does not conflict.
INSTANTIATE_TEST_SUITE_P(
    Blocks, HeaderDuplicates,
    ::testing::Values(
        Duplicate{"Content-Length: 5\r\nContent-Length: 50\r\n\r\n", "content-length"},
        Duplicate{"Content-Length: 5\r\ncontent-length: 5\r\n\r\n", nullptr},
        Duplicate{"Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n", "transfer-encoding"},
        Duplicate{"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", "transfer-encoding"},
        Duplicate{"Host: a\r\nHost: b\r\n\r\n", "host"}, Duplicate{"Accept: a\r\nAccept: b\r\n\r\n", nullptr},
        Duplicate{"X-Own: a\r\nX-Own: b\r\n\r\n", nullptr},
        Duplicate{"Content-Length: 5\r\nContent-Length:\r\n\r\n", nullptr}),
    [](const auto& info) { return KaNuvTest::CaseName(info.index, info.param.conflicting); });

// A framing field folded over a continuation line is recorded; other folded fields are not.
TEST(HttpHeader, FoldedFramingFieldsAreRecorded) {
    // A Content-Length value given only on a continuation line is recorded as folded, and still
    // reads as "5".
    const HttpHeader length = ReadText("Host: a\r\nContent-Length:\r\n 5\r\n\r\n");
    EXPECT_TRUE(length.HasFoldedFraming());
    EXPECT_STREQ(length.GetFoldedFramingKey().GetName(), "content-length");
    EXPECT_EQ(Str(length.GetHeader(HttpHeaderKey::ContentLength)), "5");
    // A continuation holding only whitespace still counts as folding Transfer-Encoding.
    const HttpHeader coding = ReadText("Transfer-Encoding: chunked\r\n \r\n\r\n");
    EXPECT_STREQ(coding.GetFoldedFramingKey().GetName(), "transfer-encoding");
    HttpHeader other = ReadText("X-A: one\r\n two\r\nContent-Length: 5\r\n\r\n");
    EXPECT_FALSE(other.HasFoldedFraming());
    // Folding an ordinary field joins its lines with one space and records nothing.
    EXPECT_EQ(Str(other.GetHeader(HttpHeaderKey("X-A"))), "one two");
    HttpHeader copy;
    // Assignment carries the folded record; Clear removes it.
    copy = length;
    EXPECT_TRUE(copy.HasFoldedFraming());
    copy.Clear();
    EXPECT_FALSE(copy.HasFoldedFraming());
}

// A framing field with an empty value is dropped as any empty field, and recorded: one reader takes
// an empty length for no body, another refuses it. Other empty fields are not recorded.
TEST(HttpHeader, EmptyFramingFieldsAreRecorded) {
    struct EmptyCase {
        const char* block;
        const char* name;  // null: nothing recorded
    };
    // A value of only spaces and tabs counts as empty. When both framing fields are empty,
    // transfer-encoding is the one named. An empty second Content-Length is recorded here even
    // though it caused no conflict.
    const EmptyCase cases[] = {
        {"Host: a\r\nContent-Length:\r\n\r\n", "content-length"},
        {"Content-Length: \t \r\nTransfer-Encoding: chunked\r\n\r\n", "content-length"},
        {"Content-Length: 3\r\ntransfer-encoding:\r\n\r\n", "transfer-encoding"},
        {"TRANSFER-ENCODING:\r\nContent-Length:\r\n\r\n", "transfer-encoding"},
        {"Content-Length: 5\r\nContent-Length:\r\n\r\n", "content-length"},
        {"X-Empty:\r\nContent-Length: 3\r\n\r\n", nullptr},
        {"Content-Length: 0\r\n\r\n", nullptr},
    };
    for (const EmptyCase& c : cases) {
        const HttpHeader h = ReadText(c.block);
        EXPECT_EQ(h.HasEmptyFraming(), c.name != nullptr) << c.block;
        EXPECT_STREQ(h.GetEmptyFramingKey().GetName(), c.name ? c.name : "") << c.block;
    }
    HttpHeader h = ReadText("Content-Length:\r\n\r\n");
    // The empty value is dropped, so the field is absent although the record is set.
    EXPECT_EQ(h.GetHeader(HttpHeaderKey::ContentLength), nullptr);
    HttpHeader copy;
    copy = h;
    EXPECT_TRUE(copy.HasEmptyFraming());
    // Copy construction carries the record as assignment does.
    EXPECT_TRUE(HttpHeader(h).HasEmptyFraming());
    h.Clear();
    EXPECT_FALSE(h.HasEmptyFraming());
}

TEST(HttpHeader, ClearForgetsConflicts) {
    HttpHeader h = ReadText("Host: a\r\nHost: b\r\n\r\n");
    HttpHeader copy;
    copy = h;
    EXPECT_TRUE(copy.HasConflictingDuplicates());
    h.Clear();
    EXPECT_FALSE(h.HasConflictingDuplicates());
}

// Every second "host" line is recorded, the same value or not, empty or not, whatever the case of
// its name; one line is not, and the record goes with copies and Clear.
TEST(HttpHeader, RepeatedHostLinesAreRecorded) {
    // Each of these blocks has two or more Host lines in any case, including an empty one, so each
    // is recorded.
    for (const char* block : {"Host: a\r\nHost: a\r\n\r\n", "host: a\r\nHOST: a\r\n\r\n", "Host: a\r\nHost:\r\n\r\n",
                              "Host:\r\nX-A: 1\r\nHost: b\r\n\r\n", "Host: a\r\nHost: a\r\nHost: a\r\n\r\n"})
        EXPECT_TRUE(ReadText(block).HasRepeatedHost()) << block;
    // A single Host, empty or not, X-Host, or no fields at all are not recorded.
    for (const char* block : {"Host: a\r\n\r\n", "Host:\r\n\r\n", "X-Host: a\r\nHost: a\r\n\r\n", "\r\n"})
        EXPECT_FALSE(ReadText(block).HasRepeatedHost()) << block;
    HttpHeader h = ReadText("Host: a\r\nHost: a\r\n\r\n");
    HttpHeader copy;
    copy = h;
    EXPECT_TRUE(copy.HasRepeatedHost());
    h.Clear();
    EXPECT_FALSE(h.HasRepeatedHost());
}

TEST(HttpHeader, InjectionIsRefusedWhenSet) {
    HttpHeader h;
    // CR LF, a bare LF, a space or line break in the name, and control bytes including DEL, ESC
    // and VT are each refused.
    EXPECT_THROW(h.SetHeader(HttpHeaderKey("X-A"), "v\r\nX-Evil: 1"), KaPaxMsg::IllegalArgumentError_t);
    EXPECT_THROW(h.SetHeader(HttpHeaderKey("X-A"), "v\n"), KaPaxMsg::IllegalArgumentError_t);
    EXPECT_THROW(h.SetHeader(HttpHeaderKey("X A"), "v"), KaPaxMsg::IllegalArgumentError_t);
    EXPECT_THROW(h.SetHeader(HttpHeaderKey("X-A\r\nEvil"), "v"), KaPaxMsg::IllegalArgumentError_t);
    for (const char* control : {"a\x01", "\x7F", "a\x1B[2J", "\x0B"})
        EXPECT_THROW(h.SetHeader(HttpHeaderKey("X-A"), control), KaPaxMsg::IllegalArgumentError_t);
    // A tab inside a value is allowed.
    h.SetHeader(HttpHeaderKey("X-T"), "a\tb");
    EXPECT_EQ(Str(h.GetHeader(HttpHeaderKey("x-t"))), "a\tb");
    h.DeleteHeader(HttpHeaderKey("X-T"));
    EXPECT_EQ(h.GetHeaderCount(), 0);
    h.SetHeader(HttpHeaderKey("X-A"), "ok");
    // X-A is unknown and would append, but the refused value leaves the old "ok" untouched.
    EXPECT_THROW(h.SetHeader(HttpHeaderKey("X-A"), "more\r\n"), KaPaxMsg::IllegalArgumentError_t);
    EXPECT_EQ(Str(h.GetHeader(HttpHeaderKey("x-a"))), "ok");
    EXPECT_EQ(Wire(h), "x-a: ok\r\n\r\n");
}

TEST(HttpHeader, RoundTripThroughTheWire) {
    HttpHeader h;
    // "SenderID" is written as "senderid" and read back under that name; Via's two values travel
    // as one joined line.
    h.SetHeader(HttpHeaderKey("SenderID"), "abc");
    h.SetHeader(HttpHeaderKey::Via, "1.1 a");
    h.SetHeader(HttpHeaderKey::Via, "1.1 b");
    HttpHeader back = ReadText(Wire(h));
    ASSERT_EQ(back.GetHeaderCount(), 2);
    EXPECT_EQ(Str(back.GetHeader(HttpHeaderKey("senderid"))), "abc");
    EXPECT_EQ(Str(back.GetHeader(HttpHeaderKey::Via)), "1.1 a,1.1 b");
}

TEST(HttpHeader, EmptyHandlesAreRefused) {
    HttpHeader h;
    // Default-constructed reader and writer handles hold nothing and are refused with
    // IllegalStateError_t.
    EXPECT_THROW(h.Read(KaNuvHttp::MimeHeaderReader()), KaPaxMsg::IllegalStateError_t);
    EXPECT_THROW(h.Write(KaNuvHttp::MimeHeaderWriter()), KaPaxMsg::IllegalStateError_t);
}

TEST(HttpHeader, TracesNeverShowCredentials) {
    KaPaxTrc::TraceCapture_t capture;
    // Tracing for "nuv.http" is switched on for the read and write below and switched off again
    // before the capture is checked.
    KaPaxTrc::TraceRegistry_t::Instance().SetMask("nuv.http", 9);
    HttpHeader h = ReadText(
        "Authorization: Basic c2VjcmV0OnB3\r\nProxy-Authorization: Basic cHJveHk6cHc=\r\n"
        "Host: h\r\n\r\n");
    std::string wire = Wire(h);
    KaPaxTrc::TraceRegistry_t::Instance().SetMask("nuv.http", 0);
    // The wire output still carries the credential; only the trace lines hide it.
    EXPECT_NE(wire.find("c2VjcmV0OnB3"), std::string::npos);

    std::vector<std::string> texts;
    for (const auto& l : capture.Lines())
        if (l.object == "nuv.http") texts.push_back(l.text);
    // Three read lines and three written ones. Written fields follow name order, so texts[4] is
    // host, which is not checked by text.
    ASSERT_EQ(texts.size(), 6u);
    for (const auto& t : texts) {
        EXPECT_EQ(t.find("c2VjcmV0OnB3"), std::string::npos) << t;
        EXPECT_EQ(t.find("cHJveHk6cHc"), std::string::npos) << t;
    }
    // Both authorization values show as "<redacted>", while host's value appears as it is.
    EXPECT_EQ(texts[0], "Reading in header: 'authorization', value: <redacted>");
    EXPECT_EQ(texts[1], "Reading in header: 'proxy-authorization', value: <redacted>");
    EXPECT_EQ(texts[2], "Reading in header: 'host', value: h");
    EXPECT_EQ(texts[3], "Writing header: 'authorization', value: <redacted>");
    EXPECT_EQ(texts[5], "Writing header: 'proxy-authorization', value: <redacted>");
}

}  // namespace
