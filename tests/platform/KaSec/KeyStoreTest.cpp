/*
 * Tests KeyStore, built from a certificate file, a key file and a password, or from a
 * configuration that names both files. Each test issues its own certificate and key with TestPki,
 * then checks which names give certificate and private-key entries and what GetOwnId returns.
 */
#include <gtest/gtest.h>

#include "KaSecCore/KeyStore.h"
#include "KaSecCore/SecCoreException.h"
#include "platform/KaSec/TestPki.h"

namespace {

using KaSecTest::TestPki;

// Entries are keyed by the common name passed to Issue. Another name or the empty name finds
// neither kind of entry.
TEST(KeyStore, EntriesAreNamedByTheCertificateCommonName) {
    TestPki pki;
    TestPki::Node node = pki.Issue("core-4711");
    KaSecCore::KeyStore store(node.certificateFile, node.keyFile, "");
    EXPECT_TRUE(store.IsCertEntry("core-4711"));
    EXPECT_TRUE(store.IsPrivateKeyEntry("core-4711"));
    EXPECT_FALSE(store.IsCertEntry("core-4712"));
    EXPECT_FALSE(store.IsPrivateKeyEntry("core-4712"));
    EXPECT_FALSE(store.IsCertEntry(""));
    EXPECT_EQ(store.GetOwnId().Std(), "core-4711");
}

// The key is stored under "s3cret". Only that password yields the key entry; a wrong or empty
// password loses the key but keeps the certificate entry.
TEST(KeyStore, PasswordProtectedKeyNeedsTheRightPassword) {
    TestPki pki;
    TestPki::Node node = pki.Issue(TestPki::NodeSpec("core-pw", TestPki::Issuer::Ca, false, "s3cret"));
    EXPECT_TRUE(KaSecCore::KeyStore(node.certificateFile, node.keyFile, "s3cret").IsPrivateKeyEntry("core-pw"));
    EXPECT_FALSE(KaSecCore::KeyStore(node.certificateFile, node.keyFile, "wrong").IsPrivateKeyEntry("core-pw"));
    EXPECT_FALSE(KaSecCore::KeyStore(node.certificateFile, node.keyFile, "").IsPrivateKeyEntry("core-pw"));
    EXPECT_TRUE(KaSecCore::KeyStore(node.certificateFile, node.keyFile, "").IsCertEntry("core-pw"));
}

// The certificate of a paired with the key of b gives no private-key entry, so the key has to
// belong to the certificate.
TEST(KeyStore, KeyOfAnotherCertificateIsNoPrivateKeyEntry) {
    TestPki pki;
    TestPki::Node a = pki.Issue("core-a");
    TestPki::Node b = pki.Issue("core-b");
    EXPECT_FALSE(KaSecCore::KeyStore(a.certificateFile, b.keyFile, "").IsPrivateKeyEntry("core-a"));
}

// No password attribute is set, which matches the key issued without a password.
TEST(KeyStore, ReadsTheFilesFromAConfiguration) {
    TestPki pki;
    TestPki::Node node = pki.Issue("core-cfg");
    KaPaxConfig::Configuration_t config;
    config.SetAttrValue("SSL_OWN_CERTIFICATE_FILENAME", node.certificateFile.c_str());
    config.SetAttrValue("SSL_PRIVATE_KEY_FILENAME", node.keyFile.c_str());
    KaSecCore::KeyStore store(config);
    EXPECT_TRUE(store.IsConfigured());
    EXPECT_TRUE(store.IsPrivateKeyEntry("core-cfg"));
}

// Unreadable paths do not throw at construction; they only leave the store empty. An empty
// configuration counts as not configured.
TEST(KeyStore, MissingFilesGiveNoEntriesAndGetOwnIdThrows) {
    KaSecCore::KeyStore store("/nonexistent/cert.pem", "/nonexistent/key.pem", "");
    EXPECT_FALSE(store.IsCertEntry("x"));
    EXPECT_FALSE(store.IsPrivateKeyEntry("x"));
    EXPECT_THROW(store.GetOwnId(), KaSecCore::SecCoreException);
    EXPECT_FALSE(KaSecCore::KeyStore(KaPaxConfig::Configuration_t()).IsConfigured());
}

}  // namespace
