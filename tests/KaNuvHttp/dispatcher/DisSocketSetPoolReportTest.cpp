// The socket-set pool's rows and lines of the status reports, over buckets of scripted handlers.
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include "KaNuvHttp/ConnectionTypeStreams.h"
#include "KaNuvHttp/DisBuckets.h"
#include "KaNuvHttp/common/DisHtmlFrame.h"
#include "KaNuvHttp/DisSocketSetPool.h"
#include "KaPaxIo/CharArrayOutputStream_t.h"
#include "KaPaxMsg/Exception_t.h"

namespace {

using KaNuvHttp::ConnectionTypeStreams;
using KaNuvHttp::DisBuckets;
using KaNuvHttp::DisGeneralSocketHandler;
using KaNuvHttp::DisSocketSetPool;
using KaNuvHttp::HtmlFrame;

// Answers the five texts it was given; `fail` makes every text operation throw; `type` is the
// connection type its line goes to.
class ScriptedHandler : public DisGeneralSocketHandler {
public:
    // Texts are read by index: 0 client app name, 1 peer name, 2 peer port, 3 local address, 4
    // local port. The vector needs at least five entries because Text() does not check its index.
    ScriptedHandler(std::vector<std::string> texts, int type = 2, bool fail = false)
        : texts_(std::move(texts)), type_(type), fail_(fail) {}
    void Process(KaPaxIo::Connection_t&) override {}
    bool Close() override { return true; }
    bool IsActive() override { return false; }
    KaPaxArray::CharArray_t GetClientAppName() override { return Text(0); }
    KaPaxArray::CharArray_t GetPeerName() override { return Text(1); }
    KaPaxArray::CharArray_t GetPeerPort() override { return Text(2); }
    KaPaxArray::CharArray_t GetLocalAddress() override { return Text(3); }
    KaPaxArray::CharArray_t GetLocalPort() override { return Text(4); }
    // Writes only the peer name, indented by two spaces, to the section chosen by `type_`. In
    // these tests type 2 shows up in section 3, and types 5 and 9 in section 5.
    void WriteTo(ConnectionTypeStreams& streams) override {
        if (fail_) throw KaPaxMsg::RuntimeException_t("handler gone");
        streams.WriteLine(type_, "  " + texts_[1] + "\n");
    }

private:
    // Every getter goes through here, so `fail_` makes each text call throw, as a handler that has
    // gone away would.
    KaPaxArray::CharArray_t Text(size_t i) {
        if (fail_) throw KaPaxMsg::RuntimeException_t("handler gone");
        return KaPaxArray::CharArray_t(texts_[i].c_str());
    }
    std::vector<std::string> texts_;
    int type_;
    bool fail_;
};

// Copies exactly GetLength() bytes from the stream, so the data need not end in a terminator.
std::string Text(const KaPaxIo::CharArrayOutputStream_t& out) {
    return std::string(out.GetData(), static_cast<size_t>(out.GetLength()));
}

class DisSocketSetPoolReportTest : public ::testing::Test {
protected:
    // Inserted one by one: a new handler goes to the head of the least filled bucket.
    void Insert(ScriptedHandler& h) { buckets.Insert(&h); }
    // The same `row` is passed to every bucket, so row numbering and counting carry on across
    // buckets instead of restarting at each one.
    std::string Rows(bool html, int& row) {
        KaPaxIo::CharArrayOutputStream_t out;
        for (int b = 1; b <= DisBuckets::BucketCount; ++b)
            DisSocketSetPool::WriteClientRows(buckets, b, out, html, row);
        return Text(out);
    }

    DisBuckets buckets;
};

TEST_F(DisSocketSetPoolReportTest, TextRowPadsThePeerColumnToTwentyFour) {
    ScriptedHandler h({"app", "10.1.2.3", "40000", "10.0.0.1", "8080"});
    Insert(h);
    int row = 0;
    // The expected row puts the app name on its own line. The next line holds ten spaces, then
    // peer.port, space padding, then local.port.
    EXPECT_EQ(Rows(false, row), "  app\n          10.1.2.3.40000" + std::string(24 - 13, ' ') + "10.0.0.1.8080\n");
    // `row` goes up by one for each row written.
    EXPECT_EQ(row, 1);
}

TEST_F(DisSocketSetPoolReportTest, LongPeerTakesNoPaddingAndEmptyPartsAreLeftOut) {
    ScriptedHandler h({"", "a-very-long-peer-name.example", "1", "", "2"});
    Insert(h);
    int row = 0;
    // An empty app name still gives its indented line. A peer past the column gets no padding. The
    // empty local address leaves only its port, with no dot before it.
    EXPECT_EQ(Rows(false, row), "  \n          a-very-long-peer-name.example.1.2\n");
}

TEST_F(DisSocketSetPoolReportTest, HtmlRowHasThreeCells) {
    ScriptedHandler h({"app", "10.1.2.3", "40000", "10.0.0.1", "8080"});
    Insert(h);
    int row = 1;
    // The HTML row takes the number `row` held on entry (1), and its three cells are app,
    // peer.port and local.port.
    EXPECT_EQ(Rows(true, row), HtmlFrame::DataRow(1, {"app", "10.1.2.3.40000", "10.0.0.1.8080"}));
    EXPECT_EQ(row, 2);
}

TEST_F(DisSocketSetPoolReportTest, HandlerWithoutTextsTakesNoRowNorCount) {
    ScriptedHandler first({"a", "p1", "1", "l", "2"});
    ScriptedHandler empty({"", "", "", "", ""});
    ScriptedHandler last({"c", "p3", "3", "l", "4"});
    Insert(first);
    Insert(empty);
    Insert(last);
    int row = 0;
    // Three handlers, but `row` ends at 2 because the all-empty handler writes no row and does not
    // advance the counter.
    const std::string html = Rows(true, row);
    EXPECT_EQ(row, 2);
    // Two rows, grey then light grey: the empty handler in between changed nothing.
    const size_t grey = html.find("#DBDBDB");
    const size_t light = html.find("#F3F3F3");
    ASSERT_NE(grey, std::string::npos);
    ASSERT_NE(light, std::string::npos);
    // Row colours alternate with the count: grey first, then light grey. A second grey would mean
    // the empty handler had taken a turn.
    EXPECT_LT(grey, light);
    EXPECT_EQ(html.find("#DBDBDB", grey + 1), std::string::npos);
}

TEST_F(DisSocketSetPoolReportTest, FailingHandlerIsLeftOutAndTheWalkGoesOn) {
    ScriptedHandler good1({"a", "p1", "1", "l", "2"});
    ScriptedHandler bad({"b", "p2", "2", "l", "3"}, 2, true);
    ScriptedHandler good2({"c", "p3", "3", "l", "4"});
    Insert(good1);
    Insert(bad);
    Insert(good2);
    int row = 0;
    // The throwing handler is skipped in both the rows and the handler lines, and the walk
    // continues past it, so `row` is 2.
    const std::string text = Rows(false, row);
    EXPECT_EQ(row, 2);
    EXPECT_NE(text.find("p1.1"), std::string::npos);
    EXPECT_NE(text.find("p3.3"), std::string::npos);
    EXPECT_EQ(text.find("p2"), std::string::npos);

    ConnectionTypeStreams streams;
    for (int b = 1; b <= DisBuckets::BucketCount; ++b) DisSocketSetPool::WriteHandlerLines(buckets, b, streams);
    const std::string accepted = streams.SectionText(3);
    EXPECT_NE(accepted.find("  p1\n"), std::string::npos);
    EXPECT_NE(accepted.find("  p3\n"), std::string::npos);
    // 10 bytes is "  p1\n" plus "  p3\n" at 5 bytes each, so section 3 holds nothing else.
    EXPECT_EQ(accepted.size(), 10u);
}

TEST_F(DisSocketSetPoolReportTest, RelayAndAcceptedLinesLandInTheirSections) {
    ScriptedHandler relay({"", "relay", "", "", ""}, 5);
    ScriptedHandler accepted({"", "accepted", "", "", ""}, 2);
    ScriptedHandler odd({"", "odd", "", "", ""}, 9);
    Insert(relay);
    Insert(accepted);
    Insert(odd);
    ConnectionTypeStreams streams;
    // Section 5 already starts with text before any line is written. It is captured here so the
    // handler lines can be cut out after it.
    const std::string relayHeader = streams.SectionText(5);
    for (int b = 1; b <= DisBuckets::BucketCount; ++b) DisSocketSetPool::WriteHandlerLines(buckets, b, streams);
    EXPECT_EQ(streams.SectionText(3), "  accepted\n");
    const std::string relays = streams.SectionText(5).substr(relayHeader.size());
    // Type 9 lines land in section 5 together with the relay lines. Their order follows the bucket
    // walk, so either order passes.
    EXPECT_TRUE(relays == "  relay\n  odd\n" || relays == "  odd\n  relay\n") << relays;
}

}  // namespace
