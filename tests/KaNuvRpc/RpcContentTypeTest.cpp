/*
 * Tests how RpcContentType splits a Content-Type value into mediaType and charset, each value
 * parsed from a heap copy of exactly its size so that reading past the terminator is caught.
 * mediaType is the untrimmed text before the first semicolon or blank, and IsXml matches
 * "text/xml" without regard to case. charset defaults to "UTF-8", otherwise starts one character
 * after the first "charset", skips an opening quote and stops at a quote, blank or semicolon. The
 * last test recomputes this rule on every prefix of one value.
 */
#include "KaNuvRpc/RpcContentType.h"
#include <gtest/gtest.h>
#include <cstring>
#include <memory>
#include <string>

namespace {

using KaNuvRpc::RpcContentType;

// The rule applied to a heap copy of exactly the value and its terminator, so that a read
// past the end is a finding of the address checker.
RpcContentType Parse(const std::string& value) {
    // Size plus one holds the terminator with no slack beyond it.
    std::unique_ptr<char[]> copy(new char[value.size() + 1]);
    std::memcpy(copy.get(), value.c_str(), value.size() + 1);
    return RpcContentType(copy.get());
}

TEST(RpcContentTypeTest, MediaTypeRunsUpToTheFirstSemicolonOrBlankUntrimmed) {
    EXPECT_EQ(Parse("text/xml").mediaType, "text/xml");
    EXPECT_EQ(Parse("text/xml; charset=utf-8").mediaType, "text/xml");
    EXPECT_EQ(Parse("text/xml charset=utf-8").mediaType, "text/xml");
    // A leading blank ends the media type at once, leaving it empty.
    EXPECT_EQ(Parse(" text/xml").mediaType, "");
    EXPECT_EQ(Parse("; charset=utf-8").mediaType, "");
    EXPECT_TRUE(Parse("TEXT/XML").IsXml());
    EXPECT_FALSE(Parse("text/xmlx").IsXml());
    EXPECT_FALSE(Parse("text/html").IsXml());
}

TEST(RpcContentTypeTest, CharsetFollowsTheFirstCharsetAndOneCharacter) {
    EXPECT_EQ(Parse("text/xml").charset, "UTF-8");
    EXPECT_EQ(Parse("text/xml;charset=utf-16").charset, "utf-16");
    EXPECT_EQ(Parse("text/xml; CHARSET=ISO-8859-1; x=y").charset, "ISO-8859-1");
    EXPECT_EQ(Parse("text/xml; charset=\"utf-8\"").charset, "utf-8");
    EXPECT_EQ(Parse("text/xml; charset=utf-8 more").charset, "utf-8");
    // One character follows "charset", so the charset is empty rather than the default.
    EXPECT_EQ(Parse("text/xml; charset=").charset, "");
    // "charset" is matched anywhere, including inside "mycharset".
    EXPECT_EQ(Parse("text/xml; mycharset=latin1").charset, "latin1");
    // Any character may separate the name from its value, a colon included; "c=1" is not taken for
    // it.
    EXPECT_EQ(Parse("text/xml; c=1; charset:abc").charset, "abc");
}

TEST(RpcContentTypeTest, AValueEndingWithCharsetNamesNone) {
    EXPECT_EQ(Parse("text/xml; charset").charset, "UTF-8");
    EXPECT_EQ(Parse("charset").charset, "UTF-8");
    EXPECT_EQ(Parse("text/xml; charse").charset, "UTF-8");
}

// Every value cut at every byte offset reads as the rule says, and never past its end.
TEST(RpcContentTypeTest, EveryCutOfAValueIsReadWithinIt) {
    const std::string full = "text/xml; charset=\"ISO-8859-1\"; q=1";
    for (size_t cut = 0; cut <= full.size(); ++cut) {
        const std::string value = full.substr(0, cut);
        const RpcContentType type = Parse(value);
        // min() covers npos, when neither a semicolon nor a blank occurs.
        EXPECT_EQ(type.mediaType, value.substr(0, std::min(value.size(), value.find_first_of("; ")))) << cut;
        std::string expected = "UTF-8";
        const size_t at = value.find("charset");
        // "charset" has seven letters, so at + 7 < size requires a separator after it; e.g. a cut
        // of 17 ends at "charset" and gives "UTF-8", while a cut of 18 gives "".
        if (at != std::string::npos && at + 7 < value.size()) {
            size_t start = at + 8;
            if (start < value.size() && value[start] == '"') ++start;
            expected = value.substr(start);
            expected = expected.substr(0, expected.find_first_of("\" ;"));
        }
        EXPECT_EQ(type.charset, expected) << cut;
    }
}

}  // namespace
