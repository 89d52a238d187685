#include <gtest/gtest.h>
#include <string>

#include "KaNuvHttp/MimeHeaderWriter.h"
#include "KaPaxIo/CharArrayOutputStream_t.h"
#include "KaPaxIo/IOException_t.h"
#include "KaPaxTrc/TraceCapture_t.h"
#include "KaPaxTrc/TraceRegistry_t.h"
#include "support/MessageNumber.h"
#include "support/CaseName.h"

using KaNuvHttp::MimeHeaderWriter;

namespace {

std::string Text(const KaPaxIo::CharArrayOutputStream_t& out) { return std::string(out.GetData(), out.GetLength()); }

using KaNuvTest::MessageNumber;

TEST(MimeHeaderWriter, OneLinePerFieldAndOneEmptyLine) {
    KaPaxIo::CharArrayOutputStream_t out;
    MimeHeaderWriter w(out);
    w->WriteField("host", "a");
    EXPECT_EQ(Text(out), "host: a\r\n");
    w->Close();
    EXPECT_EQ(Text(out), "host: a\r\n\r\n");
    w->Close();
    EXPECT_EQ(Text(out), "host: a\r\n\r\n");
}

TEST(MimeHeaderWriter, WriteAfterCloseIsRefused) {
    KaPaxIo::CharArrayOutputStream_t out;
    MimeHeaderWriter w(out);
    w->Close();
    try {
        w->WriteField("host", "a");
        FAIL() << "no exception";
    } catch (const KaPaxIo::IOException_t& e) {
        EXPECT_EQ(MessageNumber(e), 30);
        EXPECT_EQ(e.GetMessageList().Get(0).GetText(), "MimeHeaderWriter is already closed.");
    }
    EXPECT_EQ(Text(out), "\r\n");
}

TEST(MimeHeaderWriter, LastHandleEndsAnUnclosedBlock) {
    KaPaxIo::CharArrayOutputStream_t out;
    {
        MimeHeaderWriter w(out);
        MimeHeaderWriter copy(w);
        copy->WriteField("a", "1");
    }
    EXPECT_EQ(Text(out), "a: 1\r\n\r\n");
}

struct Injection {
    const char* name;
    const char* value;
    int number;
};

class WriterInjection : public ::testing::TestWithParam<Injection> {};

// A refused field writes nothing, and the block is never ended, so the peer
// cannot take the lines written so far for a complete head.
TEST_P(WriterInjection, RefusedAndBlockLeftOpen) {
    const Injection& c = GetParam();
    KaPaxIo::CharArrayOutputStream_t out;
    {
        MimeHeaderWriter w(out);
        w->WriteField("host", "a");
        try {
            w->WriteField(c.name, c.value);
            FAIL() << "accepted";
        } catch (const KaPaxMsg::IllegalArgumentError_t& e) {
            EXPECT_EQ(MessageNumber(e), c.number);
        }
        EXPECT_TRUE(w->IsAbandoned());
        EXPECT_THROW(w->WriteField("x", "y"), KaPaxIo::IOException_t);
        w->Close();
    }
    EXPECT_EQ(Text(out), "host: a\r\n");
}

INSTANTIATE_TEST_SUITE_P(Fields, WriterInjection,
                         ::testing::Values(Injection{"X-A", "1\r\nSet-Cookie: evil", 911}, Injection{"X-A", "1\n", 911},
                                           Injection{"X-A", "\r", 911}, Injection{"X-A", "1\x01", 911},
                                           Injection{"X-A", "\x7F", 911}, Injection{"X-A", "\x1B[2J", 911},
                                           Injection{"X-A",
                                                     "a\x0B"
                                                     "b",
                                                     911},
                                           Injection{"Bad Name", "1", 910}, Injection{"X-A\r\nEvil", "1", 910},
                                           Injection{"", "1", 910}, Injection{"A:B", "1", 910},
                                           Injection{nullptr, "1", 910}),
                         [](const auto& info) {
                             return KaNuvTest::CaseName(info.index, info.param.name, info.param.value);
                         });

TEST(MimeHeaderWriter, RefusedValueNamesAControlCharacter) {
    KaPaxIo::CharArrayOutputStream_t out;
    MimeHeaderWriter w(out);
    try {
        w->WriteField("x-a", "1\x01");
        FAIL() << "accepted";
    } catch (const KaPaxMsg::IllegalArgumentError_t& e) {
        EXPECT_EQ(e.GetMessageList().Get(0).GetText(),
                  "MimeHeaderWriter::WriteField(): the value of the HTTP header field 'x-a' contains a control "
                  "character; the header field was refused.");
    }
}

class TraceOn {
public:
    TraceOn(const char* name, unsigned mask) : name_(name) {
        KaPaxTrc::TraceRegistry_t::Instance().SetMask(name, mask);
    }
    ~TraceOn() { KaPaxTrc::TraceRegistry_t::Instance().SetMask(name_, 0); }

private:
    const char* name_;
};

TEST(MimeHeaderWriter, RawBytesTraceMasksCredentials) {
    KaPaxTrc::TraceCapture_t capture;
    TraceOn on("nuv.http.output", 1);
    KaPaxIo::CharArrayOutputStream_t out;
    MimeHeaderWriter w(out);
    w->WriteField("Authorization", "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    w->WriteField("proxy-authorization", "Digest username=\"u\", response=\"s3cr3t\"");
    w->WriteField("host", "example");
    w->Close();
    EXPECT_NE(Text(out).find("QWxhZGRpbjpvcGVuIHNlc2FtZQ=="), std::string::npos);

    std::string all;
    int flushes = 0;
    for (const auto& l : capture.Lines()) {
        if (l.object != "nuv.http.output") continue;
        all += l.text;
        ++flushes;
    }
    EXPECT_EQ(flushes, 4);
    EXPECT_EQ(all.find("QWxhZGRpbjpvcGVuIHNlc2FtZQ=="), std::string::npos);
    EXPECT_EQ(all.find("s3cr3t"), std::string::npos);
    EXPECT_NE(all.find("MimeHeaderWriter::Flush() Authorization: <redacted>\r\n"), std::string::npos);
    EXPECT_NE(all.find("MimeHeaderWriter::Flush() proxy-authorization: <redacted>\r\n"), std::string::npos);
    EXPECT_NE(all.find("MimeHeaderWriter::Flush() host: example\r\n"), std::string::npos);
}

}  // namespace
