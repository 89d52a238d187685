/*
 * Exercises DefaultServerCredentials, which maps a method and URI to a realm with its allowed
 * schemes and keeps credentials per user and realm. The tests cover how lookups match paths: the
 * root entry is tried last, different spellings of a protected path still resolve to it, and
 * unprotected targets get the anonymous realm. They also check the results GetCredentials reports
 * for known users, unknown users and URIs without a realm, and that setting and reading
 * credentials from four threads at once loses nothing. RealmOf wraps GetTargetRealm and turns a
 * miss into "-".
 */
#include <gtest/gtest.h>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "KaNuvHttp/DefaultServerCredentials.h"

using KaNuvHttp::DefaultServerCredentials;
using KaNuvHttp::HttpCredentials;
using KaNuvHttp::HttpMethod;
using KaNuvHttp::HttpServerCredentials;
using KaPaxNet::URI_t;

namespace {

// The realm starts as "stale" and the schemes as -1, so a miss must actively reset both: a lookup
// that finds nothing has to leave an empty realm and 0 schemes, which is checked here rather than
// in every test.
std::string RealmOf(const DefaultServerCredentials& c, HttpMethod::E m, const char* uri, int* schemes = nullptr) {
    KaPaxArray::CharArray_t realm("stale");
    int s = -1;
    bool found = c.GetTargetRealm(HttpMethod(m), URI_t(uri), realm, s);
    if (schemes) *schemes = s;
    if (!found) {
        EXPECT_EQ(realm.ToStdString(), "");
        EXPECT_EQ(s, 0);
        return "-";
    }
    return realm.ToStdString();
}

// Only an entry for the root catches the other paths; a URI with a query must match it exactly.
TEST(DefaultServerCredentials, RootIsTriedLast) {
    DefaultServerCredentials c;
    c.SetTargetRealm(HttpMethod::GET, URI_t("http://h/"), 3, "root");
    c.SetTargetRealm(HttpMethod::GET, URI_t("http://h/a?x=1"), 1, "q");
    int schemes = 0;
    EXPECT_EQ(RealmOf(c, HttpMethod::GET, "http://h/", &schemes), "root");
    EXPECT_EQ(schemes, 3);
    EXPECT_EQ(RealmOf(c, HttpMethod::GET, "http://h/x"), "root");
    EXPECT_EQ(RealmOf(c, HttpMethod::GET, "http://h/a?x=1", &schemes), "q");
    EXPECT_EQ(schemes, 1);
    // "/a?x=2" differs from the registered "/a?x=1" only in its query, yet it falls back to the
    // root realm.
    EXPECT_EQ(RealmOf(c, HttpMethod::GET, "http://h/a?x=2"), "root");
    // Entries are per method: nothing was set for POST, so the lookup misses even though a GET
    // entry covers the path.
    EXPECT_EQ(RealmOf(c, HttpMethod::POST, "http://h/a"), "-");
}

TEST(DefaultServerCredentials, ProtectedPathsCannotBeReachedUnderAnotherSpelling) {
    DefaultServerCredentials c;
    c.SetUnprotectedTarget(HttpMethod::GET, URI_t("http://h/"));
    c.SetTargetRealm(HttpMethod::GET, URI_t("http://h/admin"), 2, "admin");
    // Upper case, percent-encoded letters ("%61" and "%64" in place of two letters) and "." or
    // ".." segments all resolve to the protected "/admin" realm.
    for (const char* uri : {"http://h/admin/x", "http://h/ADMIN/x", "http://h/%61dmin/x", "http://h/%61%64min",
                            "http://h/pub/../admin/x", "http://h/./admin"})
        EXPECT_EQ(RealmOf(c, HttpMethod::GET, uri), "admin") << uri;
    // A path under an unprotected target reports the realm "anonymousNUVInternal" instead of a
    // miss.
    EXPECT_EQ(RealmOf(c, HttpMethod::GET, "http://h/pub"), "anonymousNUVInternal");
}

TEST(DefaultServerCredentials, UnprotectedTarget) {
    DefaultServerCredentials c;
    c.SetUnprotectedTarget(HttpMethod::GET, URI_t("http://h/open"));
    int schemes = -1;
    EXPECT_EQ(RealmOf(c, HttpMethod::GET, "http://h/open/x", &schemes), "anonymousNUVInternal");
    // An unprotected target allows no schemes, so the count comes back as 0.
    EXPECT_EQ(schemes, 0);
}

// Realms match without regard to case ("nodes" and "NODES" both reach "Nodes"), while user names
// must match exactly. The scheme asked for does not pick the entry: "admin" asked with Digest
// still gets c1, which was stored under Basic.
TEST(DefaultServerCredentials, CredentialsByRealmIgnoringCaseAndUserExactly) {
    DefaultServerCredentials c;
    c.SetTargetRealm(HttpMethod::GET, URI_t("http://h/app"), 3, "Nodes");
    c.SetUserCredentials("admin", "nodes", HttpCredentials::Basic, KaPaxArray::CharArray_t("c1"));
    c.SetUserCredentials("Admin", "NODES", HttpCredentials::Digest, KaPaxArray::CharArray_t("c2"));
    c.SetUserCredentials("other", "elsewhere", HttpCredentials::Basic, KaPaxArray::CharArray_t("c3"));
    KaPaxArray::CharArray_t cred;
    URI_t app("http://h/app/x");
    EXPECT_EQ(c.GetCredentials(HttpMethod::GET, app, "admin", HttpCredentials::Digest, cred),
              HttpServerCredentials::CredentialsFound);
    EXPECT_EQ(cred.ToStdString(), "c1");
    EXPECT_EQ(c.GetCredentials(HttpMethod::GET, app, "Admin", HttpCredentials::Basic, cred),
              HttpServerCredentials::CredentialsFound);
    EXPECT_EQ(cred.ToStdString(), "c2");
    cred = KaPaxArray::CharArray_t("stale");
    // "other" is only known in the realm "elsewhere", not in the realm of this URI, so the result
    // is UnknownUser and the output is cleared.
    EXPECT_EQ(c.GetCredentials(HttpMethod::GET, app, "other", HttpCredentials::Basic, cred),
              HttpServerCredentials::UnknownUser);
    EXPECT_EQ(cred.ToStdString(), "");
    cred = KaPaxArray::CharArray_t("stale");
    // "/free" lies under no registered target, so the result is NoRealm and again the output is
    // emptied.
    EXPECT_EQ(c.GetCredentials(HttpMethod::GET, URI_t("http://h/free"), "admin", HttpCredentials::Basic, cred),
              HttpServerCredentials::NoRealm);
    EXPECT_EQ(cred.ToStdString(), "");
}

TEST(DefaultServerCredentials, EmptyCredentialsChangeNothing) {
    DefaultServerCredentials c;
    c.SetTargetRealm(HttpMethod::GET, URI_t("http://h/"), 1, "r");
    c.SetUserCredentials("u", "r", HttpCredentials::Basic, KaPaxArray::CharArray_t("c"));
    // A second set with empty credentials for the same user, realm and scheme keeps the earlier
    // "c".
    c.SetUserCredentials("u", "r", HttpCredentials::Basic, KaPaxArray::CharArray_t(""));
    KaPaxArray::CharArray_t cred;
    EXPECT_EQ(c.GetCredentials(HttpMethod::GET, URI_t("http://h/"), "u", HttpCredentials::Basic, cred),
              HttpServerCredentials::CredentialsFound);
    EXPECT_EQ(cred.ToStdString(), "c");
}

TEST(DefaultServerCredentials, UsableFromSeveralThreads) {
    DefaultServerCredentials c;
    c.SetTargetRealm(HttpMethod::GET, URI_t("http://h/"), 1, "r");
    std::atomic<int> found{0};
    std::vector<std::thread> threads;
    // Four threads each add 200 distinct users and look each one up right after adding it, so
    // every one of the 4 × 200 = 800 lookups must succeed.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&c, &found, t] {
            for (int i = 0; i < 200; ++i) {
                std::string user = "u" + std::to_string(t) + "_" + std::to_string(i);
                c.SetUserCredentials(user.c_str(), "r", HttpCredentials::Basic, KaPaxArray::CharArray_t("c"));
                KaPaxArray::CharArray_t cred;
                if (c.GetCredentials(HttpMethod::GET, URI_t("http://h/x"), user.c_str(), HttpCredentials::Basic,
                                     cred) == HttpServerCredentials::CredentialsFound)
                    ++found;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(found.load(), 800);
}

}  // namespace
