/*
 * Tests how RequestPath::Normalize resolves dot segments, decodes percent escapes and refuses a
 * path that would climb above the root or holds a broken escape or a NUL. It also checks that
 * Encode writes a normalized path back in URI form.
 */
#include "KaNuvHttp/RequestPath.h"
#include <gtest/gtest.h>
#include <string>

using KaNuvHttp::RequestPath;

namespace {

// Normalize reports refusal through its result, so a refused path shows as the marker and never as
// whatever out held.
std::string Norm(const char* path) {
    std::string out;
    return RequestPath::Normalize(path, out) ? out : "<refused>";
}

TEST(RequestPathTest, DotSegmentsResolve) {
    EXPECT_EQ(Norm("/a/b"), "/a/b");
    EXPECT_EQ(Norm("/a/./b"), "/a/b");
    EXPECT_EQ(Norm("/app/../admin/"), "/admin/");
    EXPECT_EQ(Norm("/a/b/.."), "/a/");
    EXPECT_EQ(Norm("/a/b/."), "/a/b/");
    EXPECT_EQ(Norm("/"), "/");
    EXPECT_EQ(Norm(""), "/");
    EXPECT_EQ(Norm("/a//b"), "/a/b");
}

TEST(RequestPathTest, ClimbingAboveTheRootIsRefused) {
    EXPECT_EQ(Norm("/a/../../x"), "<refused>");
    EXPECT_EQ(Norm("/.."), "<refused>");
    // Escapes decode before dot segments resolve, so %2e%2e counts as a parent step, whatever the
    // case of its hex digits.
    EXPECT_EQ(Norm("/%2e%2e/x"), "<refused>");
    EXPECT_EQ(Norm("/a/%2E%2E/%2e%2E/x"), "<refused>");
}

TEST(RequestPathTest, EscapesDecodeExceptTheSlash) {
    EXPECT_EQ(Norm("/%61dmin/"), "/admin/");
    // %2F stays undecoded, so a%2Fb is one segment, and the following .. removes it whole.
    EXPECT_EQ(Norm("/a%2Fb/.."), "/");
    EXPECT_EQ(Norm("/a%2fb"), "/a%2fb");
    EXPECT_EQ(Norm("/a/%2e%2e/b"), "/b");
}

TEST(RequestPathTest, BrokenEscapesAndNulAreRefused) {
    EXPECT_EQ(Norm("/a%"), "<refused>");
    EXPECT_EQ(Norm("/a%4"), "<refused>");
    EXPECT_EQ(Norm("/a%zz"), "<refused>");
    EXPECT_EQ(Norm("/a%00b"), "<refused>");
}

TEST(RequestPathTest, EncodeWritesAUriPathAgain) {
    EXPECT_EQ(RequestPath::Encode("/a b/%2F/x"), "/a%20b/%2F/x");
    EXPECT_EQ(RequestPath::Encode("/admin/"), "/admin/");
    // A space becomes %20 and a lone % becomes %25, while the %2F that Normalize left undecoded
    // passes through unchanged.
    EXPECT_EQ(RequestPath::Encode("/100%"), "/100%25");
}

}  // namespace
