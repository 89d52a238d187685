/*
 * Tests SOAPNamespace, whose accessors return zero-terminated 16-bit unit strings that N turns
 * into std::string for comparison. The tests check the literal texts, that the qualified forms are
 * built from the prefix, a colon and the local name, that every accessor returns one stable
 * non-null pointer, and the trailing-slash form of each URI. A last test fixes the element names
 * and prefix used to write fault details.
 */
#include "KaNuvSoap/SOAPNamespace.h"
#include <gtest/gtest.h>
#include "KaNuvSoap/SOAPFaultDetailNames.h"
#include "KaNuvSoap/SoapTestSupport.h"
#include "KaPaxStr/String_t.h"

namespace {

using KaNuvSoap::SOAPNamespace;
using KaNuvSoapTest::N;

TEST(SOAPNamespaceTest, TextsOfTheAccessors) {
    EXPECT_EQ(N(SOAPNamespace::Prefix()), "SOAP-ENV");
    EXPECT_EQ(N(SOAPNamespace::Uri()), "http://schemas.xmlsoap.org/soap/envelope/");
    EXPECT_EQ(N(SOAPNamespace::Envelope()), "Envelope");
    EXPECT_EQ(N(SOAPNamespace::Header()), "Header");
    EXPECT_EQ(N(SOAPNamespace::Body()), "Body");
    EXPECT_EQ(N(SOAPNamespace::Fault()), "Fault");
    EXPECT_EQ(N(SOAPNamespace::EncodingStyleAttribute()), "encodingStyle");
    EXPECT_EQ(N(SOAPNamespace::EncodingStyleAttributeValue()), "http://schemas.xmlsoap.org/soap/encoding/");
    EXPECT_EQ(N(SOAPNamespace::XMLPrefix()), "xs");
    EXPECT_EQ(N(SOAPNamespace::XMLUri()), "http://www.w3.org/2001/XMLSchema");
    EXPECT_EQ(N(SOAPNamespace::XMLInstancePrefix()), "xsi");
    EXPECT_EQ(N(SOAPNamespace::XMLInstanceUri()), "http://www.w3.org/2001/XMLSchema-instance");
}

TEST(SOAPNamespaceTest, QualifiedNamesArePrefixColonLocalName) {
    // Each qualified name must be exactly the prefix, a colon and the local name, for example the
    // Envelope pair gives SOAP-ENV:Envelope.
    const std::string prefix = N(SOAPNamespace::Prefix()) + ":";
    EXPECT_EQ(N(SOAPNamespace::EnvelopeQ()), prefix + N(SOAPNamespace::Envelope()));
    EXPECT_EQ(N(SOAPNamespace::HeaderQ()), prefix + N(SOAPNamespace::Header()));
    EXPECT_EQ(N(SOAPNamespace::BodyQ()), prefix + N(SOAPNamespace::Body()));
    EXPECT_EQ(N(SOAPNamespace::FaultQ()), prefix + N(SOAPNamespace::Fault()));
    EXPECT_EQ(N(SOAPNamespace::EncodingStyleAttributeQ()), prefix + N(SOAPNamespace::EncodingStyleAttribute()));
}

TEST(SOAPNamespaceTest, EmptyStringIsAZeroUnitNeverNull) {
    // Callers can read EmptyString without a null check: it is never null and its first unit is
    // the terminator.
    ASSERT_NE(SOAPNamespace::EmptyString(), nullptr);
    EXPECT_EQ(SOAPNamespace::EmptyString()[0], 0);
}

TEST(SOAPNamespaceTest, EveryAccessorGivesTheSamePointerEachTime) {
    using Accessor = const unsigned short* (*)();
    const Accessor all[] = {SOAPNamespace::Prefix,
                            SOAPNamespace::Uri,
                            SOAPNamespace::Envelope,
                            SOAPNamespace::Header,
                            SOAPNamespace::Body,
                            SOAPNamespace::Fault,
                            SOAPNamespace::EncodingStyleAttribute,
                            SOAPNamespace::EnvelopeQ,
                            SOAPNamespace::HeaderQ,
                            SOAPNamespace::BodyQ,
                            SOAPNamespace::FaultQ,
                            SOAPNamespace::EncodingStyleAttributeQ,
                            SOAPNamespace::EncodingStyleAttributeValue,
                            SOAPNamespace::EmptyString,
                            SOAPNamespace::XMLPrefix,
                            SOAPNamespace::XMLUri,
                            SOAPNamespace::XMLInstancePrefix,
                            SOAPNamespace::XMLInstanceUri};
    for (Accessor a : all) {
        ASSERT_NE(a(), nullptr);
        // Two calls must give the same address, so a pointer taken once stays the one that later
        // calls return.
        EXPECT_EQ(a(), a());
    }
}

TEST(SOAPNamespaceTest, EnvelopeUrisEndInASlashSchemaUrisDoNot) {
    // XML namespace names compare as exact strings, so a missing or extra trailing slash would
    // name another namespace.
    EXPECT_TRUE(N(SOAPNamespace::Uri()).ends_with('/'));
    EXPECT_TRUE(N(SOAPNamespace::EncodingStyleAttributeValue()).ends_with('/'));
    EXPECT_FALSE(N(SOAPNamespace::XMLUri()).ends_with('/'));
    EXPECT_FALSE(N(SOAPNamespace::XMLInstanceUri()).ends_with('/'));
}

TEST(SOAPNamespaceTest, FaultDetailVocabulary) {
    namespace D = KaNuvSoap::SOAPFaultDetailNames;
    // This is the prefix that written fault details use, as in the nuve:message element the
    // envelope tests look for.
    EXPECT_EQ(N(D::Prefix), "nuve");
    // Peers compare this text: it never changes.
    EXPECT_EQ(N(D::NamespaceUri), "http://kanuv.example/xmlns/nuv/soap/faultdetail/1.0");
    // These local names are the elements SOAPFaultDetail writes, in the form
    // <detail><nuve:nuvdetail>…</nuve:nuvdetail></detail>.
    EXPECT_EQ(N(D::DetailElement), "detail");
    EXPECT_EQ(N(D::InnerElement), "nuvdetail");
    EXPECT_EQ(N(D::ExceptionElement), "exception");
    EXPECT_EQ(N(D::ErrorCodeElement), "errorcode");
    EXPECT_EQ(N(D::MessageElement), "message");
}

}  // namespace
