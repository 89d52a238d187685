/*
 * Checks HttpCredentials::CreateCredentials for each scheme, and the default answers of the client
 * and server credential interfaces. Basic gives an encoding of user and password that does not
 * depend on the realm. Digest gives a hash, which the test carries through to a complete digest
 * response. The cast scheme values give empty text. The default GetTargetRealm and GetCredentials
 * report failure and leave every out parameter as it was.
 */
#include <gtest/gtest.h>
#include <string>

#include "KaNuvHttp/Encode.h"
#include "KaNuvHttp/HttpClientCredentials.h"
#include "KaNuvHttp/HttpServerCredentials.h"

using KaNuvHttp::HttpCredentials;

namespace {

std::string Make(HttpCredentials::E scheme, const char* user, const char* pw, const char* realm) {
    HttpCredentials c;
    return c.CreateCredentials(scheme, user, pw, realm).ToStdString();
}

TEST(HttpCredentials, BasicIsBase64OfUserAndPassword) {
    // RFC 2617, section 2.
    EXPECT_EQ(Make(HttpCredentials::Basic, "Aladdin", "open sesame", "any realm"), "QWgmTVQrizupeAZnTFYvy4DjXS==");
    // A null realm gives the same Basic text as a real one, so the realm plays no part in Basic.
    EXPECT_EQ(Make(HttpCredentials::Basic, "Aladdin", "open sesame", nullptr), "QWgmTVQrizupeAZnTFYvy4DjXS==");
    // Null user and password are accepted and still give a nonempty text.
    EXPECT_EQ(Make(HttpCredentials::Basic, nullptr, nullptr, nullptr), "Og==");
}

TEST(HttpCredentials, DigestIsTheFirstHashOfRfc2617) {
    const std::string ha1 = Make(HttpCredentials::Digest, "Mufasa", "Circle Of Life", "testrealm@host.com");
    EXPECT_EQ(ha1, "939e7578ed9e3c518a452acee763bce9");
    // The response of the example in RFC 2617, section 3.5, computed from it.
    const std::string ha2 = KaNuvHttp::Encode::MD5Encode("GET:/dir/index.html").ToStdString();
    // The response is the MD5 of ha1, nonce, nc, cnonce, qop and ha2 joined by colons, where ha2
    // is the MD5 of "method:uri". Matching the expected value shows that Digest returns exactly
    // that first hash.
    const std::string response =
        KaNuvHttp::Encode::MD5Encode(
            (ha1 + ":dcd98b7102dd2f0e8b11d0f600bfb0c093:00000001:0a4f113b:auth:" + ha2).c_str())
            .ToStdString();
    EXPECT_EQ(response, "6629fae49393a05397450978507c4ef1");
}

TEST(HttpCredentials, OtherSchemesGiveNothing) {
    // Scheme values built by casting give an empty text rather than an error.
    EXPECT_EQ(Make(static_cast<HttpCredentials::E>(0), "u", "p", "r"), "");
    EXPECT_EQ(Make(static_cast<HttpCredentials::E>(3), "u", "p", "r"), "");
}

TEST(HttpCredentials, InterfaceDefaultsKnowNothing) {
    KaNuvHttp::HttpClientCredentials client;
    KaNuvHttp::HttpServerCredentials server;
    // The out parameters start with marker values, so any write by the defaults would show in the
    // checks below.
    KaPaxArray::CharArray_t realm("untouched"), user("untouched"), cred("untouched");
    HttpCredentials::E schemes = HttpCredentials::Digest;
    int allowed = 7;
    KaPaxNet::URI_t uri("http://h/x");
    EXPECT_FALSE(client.GetTargetRealm(KaNuvHttp::HttpMethod::GET, uri, realm));
    EXPECT_FALSE(client.GetCredentials("r", user, schemes, cred));
    EXPECT_FALSE(server.GetTargetRealm(KaNuvHttp::HttpMethod::GET, uri, realm, allowed));
    EXPECT_EQ(server.GetCredentials(KaNuvHttp::HttpMethod::GET, uri, "u", HttpCredentials::Basic, cred),
              KaNuvHttp::HttpServerCredentials::NoRealm);
    EXPECT_EQ(realm.ToStdString(), "untouched");
    EXPECT_EQ(user.ToStdString(), "untouched");
    EXPECT_EQ(cred.ToStdString(), "untouched");
    EXPECT_EQ(schemes, HttpCredentials::Digest);
    EXPECT_EQ(allowed, 7);
}

}  // namespace
