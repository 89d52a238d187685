/*
 * Checks how DefaultClientCredentials maps a method and target URI to a realm, and a realm to one
 * user's credentials. RealmOf wraps GetTargetRealm, seeds its output with a non-empty value so
 * that a miss must be seen to clear it, and reports a miss as "-". The realm tests register
 * targets with SetTargetRealm and look up other spellings of them. The credential tests pair
 * SetUserCredentials with GetCredentials and check replacement and the outputs left on a miss.
 */
#include <gtest/gtest.h>
#include <string>

#include "KaNuvHttp/DefaultClientCredentials.h"

using KaNuvHttp::DefaultClientCredentials;
using KaNuvHttp::HttpCredentials;
using KaNuvHttp::HttpMethod;
using KaPaxNet::URI_t;

namespace {

// The realm found for a target, "-" when none.
std::string RealmOf(const DefaultClientCredentials& c, HttpMethod::E m, const char* uri) {
    // Seeded non-empty so that the check below proves a miss empties the realm instead of leaving
    // it.
    KaPaxArray::CharArray_t realm("stale");
    bool found = c.GetTargetRealm(HttpMethod(m), URI_t(uri), realm);
    if (!found) {
        EXPECT_EQ(realm.ToStdString(), "");
        return "-";
    }
    return realm.ToStdString();
}

TEST(DefaultClientCredentials, LongestRegisteredParentWins) {
    DefaultClientCredentials c;
    c.SetTargetRealm(HttpMethod::GET, URI_t("http://h/app"), "app");
    c.SetTargetRealm(HttpMethod::GET, URI_t("http://h/a"), "a");
    c.SetTargetRealm(HttpMethod::GET, URI_t("http://h/a/b"), "ab");
    c.SetTargetRealm(HttpMethod::GET, URI_t("http://h/q?x=1"), "q1");
    EXPECT_EQ(RealmOf(c, HttpMethod::GET, "http://h/app"), "app");
    EXPECT_EQ(RealmOf(c, HttpMethod::GET, "http://h/app/x/y"), "app");
    // The path matches without regard to case, while the method on the next line must match
    // exactly.
    EXPECT_EQ(RealmOf(c, HttpMethod::GET, "http://h/APP/x"), "app");
    EXPECT_EQ(RealmOf(c, HttpMethod::POST, "http://h/app/x"), "-");
    // A registered path is a parent only at a segment boundary, so /application is not under /app.
    EXPECT_EQ(RealmOf(c, HttpMethod::GET, "http://h/application"), "-");
    EXPECT_EQ(RealmOf(c, HttpMethod::GET, "http://h/a/b/c"), "ab");
    // /a/b is not a whole-segment prefix of /a/bc, so the shorter /a is the longest parent found.
    EXPECT_EQ(RealmOf(c, HttpMethod::GET, "http://h/a/bc"), "a");
    EXPECT_EQ(RealmOf(c, HttpMethod::GET, "http://h/q?x=1"), "q1");
    // A registered query is part of the target: only the same query finds its realm.
    EXPECT_EQ(RealmOf(c, HttpMethod::GET, "http://h/q?x=2"), "-");
}

TEST(DefaultClientCredentials, RootProtectsOnlyItself) {
    DefaultClientCredentials c;
    c.SetTargetRealm(HttpMethod::GET, URI_t("http://h/"), "root");
    EXPECT_EQ(RealmOf(c, HttpMethod::GET, "http://h/"), "root");
    // A root registration matches the root alone, not as parent of every path.
    EXPECT_EQ(RealmOf(c, HttpMethod::GET, "http://h/x"), "-");
}

TEST(DefaultClientCredentials, OtherSpellingsOfAPathFindItsRealm) {
    DefaultClientCredentials c;
    c.SetTargetRealm(HttpMethod::GET, URI_t("http://h/app"), "app");
    // Percent-escapes and dot segments are resolved before matching, so each spelling reaches
    // /app.
    EXPECT_EQ(RealmOf(c, HttpMethod::GET, "http://h/%61pp/x"), "app");
    EXPECT_EQ(RealmOf(c, HttpMethod::GET, "http://h/x/../app/y"), "app");
    EXPECT_EQ(RealmOf(c, HttpMethod::GET, "http://h/./app"), "app");
}

TEST(DefaultClientCredentials, OneUserPerRealmCaseSensitive) {
    DefaultClientCredentials c;
    c.SetUserCredentials("u1", "Nodes", HttpCredentials::Basic, KaPaxArray::CharArray_t("c1"));
    // Realms that differ only in case keep separate entries.
    c.SetUserCredentials("u2", "nodes", HttpCredentials::Digest, KaPaxArray::CharArray_t("c2"));
    KaPaxArray::CharArray_t user, cred;
    HttpCredentials::E schemes = HttpCredentials::Basic;
    ASSERT_TRUE(c.GetCredentials("Nodes", user, schemes, cred));
    EXPECT_EQ(user.ToStdString(), "u1");
    EXPECT_EQ(schemes, HttpCredentials::Basic);
    EXPECT_EQ(cred.ToStdString(), "c1");
    ASSERT_TRUE(c.GetCredentials("nodes", user, schemes, cred));
    EXPECT_EQ(user.ToStdString(), "u2");
    EXPECT_EQ(schemes, HttpCredentials::Digest);

    // A second set for the same realm replaces the first, and the scheme comes back as given even
    // when it is no named constant.
    c.SetUserCredentials("u3", "Nodes", static_cast<HttpCredentials::E>(3), KaPaxArray::CharArray_t("c3"));
    ASSERT_TRUE(c.GetCredentials("Nodes", user, schemes, cred));
    EXPECT_EQ(user.ToStdString(), "u3");
    EXPECT_EQ(static_cast<int>(schemes), 3);

    // On a miss the output user keeps its earlier value.
    user = KaPaxArray::CharArray_t("keep");
    EXPECT_FALSE(c.GetCredentials("NODES", user, schemes, cred));
    EXPECT_EQ(user.ToStdString(), "keep");
}

TEST(DefaultClientCredentials, CreatesCredentialsLikeTheBase) {
    DefaultClientCredentials c;
    EXPECT_EQ(c.CreateCredentials(HttpCredentials::Basic, "Aladdin", "open sesame", "r").ToStdString(),
              "QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
}

}  // namespace
