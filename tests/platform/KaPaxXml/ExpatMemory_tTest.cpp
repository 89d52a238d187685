#include <gtest/gtest.h>
#include <cstring>
#include <string>
#include <vector>
#include "KaPaxXml/ExpatMemory_t.h"
#include "XmlTestSupport.h"

namespace {

using KaPaxXml::ExpatMemory_t;
using XmlTest::Events;
using XmlTest::ReaderOf;
using XmlTest::U16;

void Fill(void* block, size_t bytes, unsigned char seed) {
    auto* p = static_cast<unsigned char*>(block);
    for (size_t i = 0; i < bytes; ++i) p[i] = static_cast<unsigned char>(seed + i);
}

bool Holds(const void* block, size_t bytes, unsigned char seed) {
    const auto* p = static_cast<const unsigned char*>(block);
    for (size_t i = 0; i < bytes; ++i)
        if (p[i] != static_cast<unsigned char>(seed + i)) return false;
    return true;
}

// Blocks of every size about the small limit keep their bytes while others come and go, grow
// and shrink across the limit, and are reused once freed.
TEST(ExpatMemory_t, BlocksKeepTheirBytesWhileOthersComeAndGo) {
    ExpatMemory_t memory;
    const ExpatMemory_t::Use_t use(memory);
    const XML_Memory_Handling_Suite* m = ExpatMemory_t::Suite();
    std::vector<std::pair<void*, size_t>> blocks;
    for (size_t bytes = 0; bytes <= ExpatMemory_t::MaxSmallBytes + 40; ++bytes) {
        void* block = m->malloc_fcn(bytes);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % 16, 0u);
        Fill(block, bytes, static_cast<unsigned char>(bytes));
        blocks.emplace_back(block, bytes);
    }
    for (size_t i = 0; i < blocks.size(); i += 2) m->free_fcn(blocks[i].first);
    for (size_t i = 1; i < blocks.size(); i += 2) {
        auto& [block, bytes] = blocks[i];
        EXPECT_TRUE(Holds(block, bytes, static_cast<unsigned char>(bytes))) << bytes;
        block = m->realloc_fcn(block, bytes * 3 + 1);  // past the small limit for the larger ones
        ASSERT_NE(block, nullptr);
        EXPECT_TRUE(Holds(block, bytes, static_cast<unsigned char>(bytes))) << bytes;
        Fill(block, bytes * 3 + 1, 7);
        block = m->realloc_fcn(block, bytes / 2);
        EXPECT_TRUE(Holds(block, bytes / 2, 7)) << bytes;
    }
    // A freed small block comes back for the next request of its size.
    void* a = m->malloc_fcn(40);
    m->free_fcn(a);
    EXPECT_EQ(m->malloc_fcn(33), a);
    m->free_fcn(a);
    for (size_t i = 1; i < blocks.size(); i += 2) m->free_fcn(blocks[i].first);
    m->free_fcn(nullptr);
    void* fresh = m->realloc_fcn(nullptr, 24);
    ASSERT_NE(fresh, nullptr);
    m->free_fcn(fresh);
}

// A block grows within the memory it came from, whatever memory is in use then: one that
// moved to the other would be lost with it (the address sanitizer sees the write below).
TEST(ExpatMemory_t, ABlockStaysWithTheMemoryItCameFrom) {
    const XML_Memory_Handling_Suite* m = ExpatMemory_t::Suite();
    ExpatMemory_t outer;
    const ExpatMemory_t::Use_t useOuter(outer);
    void* block = m->malloc_fcn(24);
    Fill(block, 24, 1);
    {
        ExpatMemory_t inner;
        const ExpatMemory_t::Use_t useInner(inner);
        block = m->realloc_fcn(block, 200);
        void* own = m->malloc_fcn(24);
        m->free_fcn(own);
    }
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(Holds(block, 24, 1));
    Fill(block, 200, 3);
    EXPECT_TRUE(Holds(block, 200, 3));
    m->free_fcn(block);
}

// Without a memory in use, blocks come from the heap.
TEST(ExpatMemory_t, WithoutAMemoryInUseBlocksComeFromTheHeap) {
    const XML_Memory_Handling_Suite* m = ExpatMemory_t::Suite();
    void* block = m->malloc_fcn(16);
    ASSERT_NE(block, nullptr);
    Fill(block, 16, 5);
    block = m->realloc_fcn(block, 5000);
    EXPECT_TRUE(Holds(block, 16, 5));
    m->free_fcn(block);
}

// A parse started inside another's handler keeps to its own memory, and the outer parse goes
// on with its own after it: both see all their events.
class NestingRecorder_t : public XmlTest::Recorder_t {
public:
    std::vector<std::string> inner;
    void StartElement(const unsigned short* uri, const unsigned short* localName, const unsigned short* qName,
                      const KaPaxXml::SAX::Attributes_i& atts) override {
        Recorder_t::StartElement(uri, localName, qName, atts);
        std::string doc = "<i xmlns='urn:inner'>";
        for (int k = 0; k < 50; ++k) doc += "<n" + std::to_string(k) + " a='" + std::to_string(k) + "'/>";
        inner = Events(ReaderOf(U16(doc + "</i>")));
    }
};

TEST(ExpatMemory_t, NestedParsesKeepToTheirOwnMemory) {
    std::string doc = "<o xmlns:p='urn:outer'>";
    for (int k = 0; k < 30; ++k) doc += "<p:e" + std::to_string(k) + " p:x='v'>t</p:e" + std::to_string(k) + ">";
    doc += "</o>";
    NestingRecorder_t r;
    KaPaxXml::XMLReader_t parser;
    parser.SetContentHandler(&r);
    parser.Parse(KaPaxXml::InputSource_t(ReaderOf(U16(doc))));
    // start, map, <i, fifty elements, </i, unmap, end
    ASSERT_EQ(r.inner.size(), 3u + 2 * 50 + 3);
    EXPECT_EQ(r.inner[2], "<i {urn:inner}i");
    EXPECT_EQ(r.inner[101], "<n49 {urn:inner}n49 a({}a)=49:CDATA");
    int starts = 0;
    for (const std::string& e : r.events) starts += e.starts_with("<p:e") ? 1 : 0;
    EXPECT_EQ(starts, 30);
    EXPECT_EQ(r.events.back(), "end");
    EXPECT_NE(std::find(r.events.begin(), r.events.end(), "<p:e29 {urn:outer}e29 p:x({urn:outer}x)=v:CDATA"),
              r.events.end());
}

// Many distinct names (an entry each in the parser's tables, from the small blocks), and
// names and values about as long as the one-pass scan, with separators and non-ASCII
// letters on either side of it.
TEST(ExpatMemory_t, ManyNamesAndLongNamesComeOutWhole) {
    std::string doc = "<r>";
    for (int k = 0; k < 3000; ++k) doc += "<name" + std::to_string(k) + "/>";
    const std::string longUri = "urn:" + std::string(70, 'u');
    for (size_t length : {62u, 63u, 64u, 65u, 66u, 130u}) {
        const std::string local = std::string(length, 'l') + "\xC3\xA9";
        const std::string value = std::string(length, 'v') + "\xE2\x82\xAC" + std::string(3, 'w');
        doc += "<q:" + local + " xmlns:q='" + longUri + "' q:" + local + "='" + value + "' plain='" + value + "'/>";
    }
    doc += "</r>";
    const std::vector<std::string> events = Events(ReaderOf(U16(doc)));
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.back(), "end");
    EXPECT_EQ(events[2 + 2 * 2999], "<name2999 {}name2999");
    for (size_t length : {62u, 63u, 64u, 65u, 66u, 130u}) {
        const std::string local = std::string(length, 'l') + "\xC3\xA9";
        const std::string value = std::string(length, 'v') + "\xE2\x82\xAC" + std::string(3, 'w');
        const std::string start = "<q:" + local + " {" + longUri + "}" + local + " q:" + local + "({" + longUri + "}" +
                                  local + ")=" + value + ":CDATA plain({}plain)=" + value + ":CDATA";
        EXPECT_NE(std::find(events.begin(), events.end(), start), events.end()) << length;
        EXPECT_NE(std::find(events.begin(), events.end(), "</q:" + local + " {" + longUri + "}" + local), events.end())
            << length;
    }
}

// Refuses past `limit` bytes held in all; counts what it was asked.
class Limit : public ExpatMemory_t::Gauge_i {
public:
    Limit(const ExpatMemory_t& memory, size_t limit) : memory_(memory), limit_(limit) {}
    bool Grow(size_t bytes) noexcept override {
        ++asked;
        return memory_.HeldBytes() + bytes <= limit_;
    }
    int asked = 0;

private:
    const ExpatMemory_t& memory_;
    size_t limit_;
};

// What the memory holds from the system (the runs of the small blocks, the large blocks) is
// counted as blocks come, grow, shrink and go, and a gauge that refuses more makes the request
// fail with nothing counted, while what fits still comes.
TEST(ExpatMemory_t, HeldBytesAreCountedAndAGaugeMayRefuseMore) {
    ExpatMemory_t memory;
    const XML_Memory_Handling_Suite* m = ExpatMemory_t::Suite();
    {
        const ExpatMemory_t::Use_t use(memory);
        EXPECT_EQ(memory.HeldBytes(), 0u);
        void* small = m->malloc_fcn(40);
        ASSERT_NE(small, nullptr);
        EXPECT_EQ(memory.HeldBytes(), ExpatMemory_t::FirstRunBytes);
        void* large = m->malloc_fcn(100000);
        ASSERT_NE(large, nullptr);
        EXPECT_EQ(memory.HeldBytes(), ExpatMemory_t::FirstRunBytes + 100000);
        large = m->realloc_fcn(large, 300000);
        ASSERT_NE(large, nullptr);
        EXPECT_EQ(memory.HeldBytes(), ExpatMemory_t::FirstRunBytes + 300000);
        large = m->realloc_fcn(large, 1000);
        EXPECT_EQ(memory.HeldBytes(), ExpatMemory_t::FirstRunBytes + 1000);

        Limit limit(memory, ExpatMemory_t::FirstRunBytes + 200000);
        memory.SetGauge(&limit);
        EXPECT_EQ(m->malloc_fcn(300000), nullptr);
        EXPECT_EQ(m->realloc_fcn(large, 300000), nullptr);
        EXPECT_EQ(memory.HeldBytes(), ExpatMemory_t::FirstRunBytes + 1000);
        void* fits = m->malloc_fcn(150000);
        ASSERT_NE(fits, nullptr);
        EXPECT_EQ(memory.HeldBytes(), ExpatMemory_t::FirstRunBytes + 151000);
        EXPECT_EQ(limit.asked, 3);
        // A small block from a run already held asks nothing.
        void* second = m->malloc_fcn(40);
        EXPECT_EQ(limit.asked, 3);
        memory.SetGauge(nullptr);
        m->free_fcn(fits);
        m->free_fcn(large);
        m->free_fcn(second);
        m->free_fcn(small);
    }
    // Runs stay with the memory until it goes; the large blocks went.
    EXPECT_EQ(memory.HeldBytes(), ExpatMemory_t::FirstRunBytes);
}

}  // namespace
