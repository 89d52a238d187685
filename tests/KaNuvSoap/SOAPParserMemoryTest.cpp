// What reading a document costs besides its tree: the XML parser's buffer, which holds a token
// whole until it ends, and the texts it widens are bounded with the tree and counted with it in
// the memory the process holds for bodies and documents.
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include "KaNuvHttp/message/MemoryBody.h"
#include "KaNuvSoap/SOAPElement.h"
#include "KaNuvSoap/SOAPParser.h"
#include "KaNuvSoap/SoapParseException.h"
#include "KaPaxIo/InputStreamReader_t.h"
#include "platform/KaPaxXml/XmlTestSupport.h"
#include "support/MessageNumber.h"
#include "support/StreamFakes.h"

namespace {

using KaNuvHttp::MemoryBody;
using KaNuvSoap::SOAPElement;
using KaNuvSoap::SOAPParser;

// The message number of the failure of reading `reader` with `charge` within `limit`, -1 when it
// is read.
int Refusal(const KaPaxIo::Reader_t& reader, MemoryBody* charge = nullptr, long long limit = -1,
            std::string* text = nullptr) {
    SOAPElement root;
    try {
        SOAPParser::Read(&root, reader, 0, nullptr, charge, limit);
    } catch (const KaPaxMsg::RuntimeException_t& e) {
        if (text) *text = e.GetMessageList().Format().Std();
        return KaNuvTest::MessageNumber(e);
    }
    return -1;
}

// A document with one attribute value of `bytes`, coming in reads of 64 KiB as a request body does.
KaPaxIo::InputStreamReader_t BodyWithValue(size_t bytes) {
    const std::string doc = "<r a=\"" + std::string(bytes, 'v') + "\"><s/></r>";
    return KaPaxIo::InputStreamReader_t(KaNuvTest::ScriptedInputStream(KaNuvTest::Pieces(doc, 64 << 10)), "UTF-8");
}

// A value of 4 MiB takes some 8 MiB in the tree, and several times as much while it is read: the
// parser's buffer holds it whole (and grows by doubling), the parser keeps a copy of it, and it is
// widened once before the tree takes it. A limit with room for the tree alone refuses it for good
// (message 1171: it would not fit even with nothing else held); with room for both it is read, and
// what the reading counted goes with it.
TEST(SOAPParserMemoryTest, ReadingADocumentCountsWithItsTreeWithinTheLimit) {
    constexpr size_t ValueBytes = 4u << 20;
    const long long before = MemoryBody::TotalHeld();
    long long tree = 0;
    {
        MemoryBody charge;
        EXPECT_EQ(Refusal(BodyWithValue(ValueBytes), &charge, -1), -1);
        tree = MemoryBody::TotalHeld() - before;
    }
    EXPECT_GE(tree, static_cast<long long>(2 * ValueBytes));
    EXPECT_LT(tree, static_cast<long long>(2 * ValueBytes + (4u << 20)));
    EXPECT_EQ(MemoryBody::TotalHeld(), before);
    {
        MemoryBody charge;
        std::string text;
        EXPECT_EQ(Refusal(BodyWithValue(ValueBytes), &charge, before + tree + (1 << 20), &text), 1171) << text;
        EXPECT_NE(text.find("MEMORY_BODY_BUDGET_MB"), std::string::npos) << text;
    }
    EXPECT_EQ(MemoryBody::TotalHeld(), before);
    {
        MemoryBody charge;
        EXPECT_EQ(Refusal(BodyWithValue(ValueBytes), &charge, before + tree + (256 << 20)), -1);
        EXPECT_EQ(MemoryBody::TotalHeld() - before, tree);
    }
    // Without a charge nothing is counted and nothing refused.
    EXPECT_EQ(Refusal(BodyWithValue(ValueBytes)), -1);
    EXPECT_EQ(MemoryBody::TotalHeld(), before);
}

// A document refused for want of room is told apart by what it has taken on its own when refused:
// more than the whole limit, it is refused for good (message 1171) however often it comes; one that
// fits alone but not beside what other bodies hold is refused for now (message 1170), and read once
// they are gone. Each case is read three times and answered the same each time.
TEST(SOAPParserMemoryTest, ADocumentLargerThanTheWholeLimitIsToldApartFromOneWithoutRoomNow) {
    constexpr size_t ValueBytes = 4u << 20;
    constexpr long long MiB = 1 << 20;
    const long long before = MemoryBody::TotalHeld();
    const struct {
        const char* what;
        long long limit;  // beyond what the process held before
        long long held;   // held meanwhile by another body
        int refusal;
    } cases[] = {
        {"alone over the limit", 12 * MiB, 0, 1171},
        // Refused before it has taken more than the limit: only what it took so far tells.
        {"alone over the limit, others held too", 12 * MiB, 6 * MiB, 1170},
        {"fits alone, others hold the room", 256 * MiB, 250 * MiB, 1170},
        {"fits alone, nothing else held", 256 * MiB, 0, -1},
    };
    for (const auto& c : cases) {
        MemoryBody other;
        ASSERT_TRUE(other.Reserve(c.held, -1)) << c.what;
        for (int i = 0; i < 3; ++i) {
            MemoryBody charge;
            std::string text;
            EXPECT_EQ(Refusal(BodyWithValue(ValueBytes), &charge, before + c.limit, &text), c.refusal)
                << c.what << " #" << i << ": " << text;
            if (c.refusal > 0) {
                EXPECT_NE(text.find("MEMORY_BODY_BUDGET_MB"), std::string::npos) << text;
            }
        }
    }
    EXPECT_EQ(MemoryBody::TotalHeld(), before);
}

// A value that could never fit in the tree is refused once the parser holds as much of it as the
// tree could take, not after it has read the whole of it.
TEST(SOAPParserMemoryTest, ATokenLargerThanTheTreeCouldHoldIsRefusedBeforeItIsReadWhole) {
    constexpr size_t ValueUnits = 48u << 20;
    auto* token = new XmlTest::LongTokenImpl("<r a=\"", ValueUnits, "\"/>", 64 << 10);
    const KaPaxIo::Reader_t reader(token);
    std::string text;
    EXPECT_EQ(Refusal(reader, nullptr, -1, &text), 17) << text;
    EXPECT_NE(text.find("(MaxTokenBytes)"), std::string::npos) << text;
    EXPECT_LT(token->Served(), SOAPParser::MaxTreeBytes / sizeof(unsigned short) + (1u << 20));
}

}  // namespace
