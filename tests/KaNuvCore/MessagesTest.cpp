/*
 * Pins each listed message entry to its catalog number and exact default text, and checks that
 * Messages::Error builds a message carrying both. Cases drives two value-parameterised tests;
 * PrintTo and the naming lambda make every instance and failure show the message number instead of
 * raw struct bytes.
 */
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include "KaNuvCore/Messages.h"
#include "support/CaseName.h"

using KaNuvCore::Messages;

namespace {

// The entry under test, taken by address, with the number and text it must hold.
struct CatalogCase {
    const Messages::Entry* entry;
    int number;
    const char* text;
};

// Entries whose texts users and peers know them by: each number with its text, byte for byte.
const CatalogCase Cases[] = {
    {&Messages::RequestWithoutData, 52,
     "The HTTP input request has been determined to be invalid because it does not contain any data. See the HTTP "
     "specification RFC 2616 for a description of a valid HTTP request."},
    {&Messages::RequestWithoutNewline, 53,
     "The HTTP input request has been determined to be invalid because the request ended before a newline character "
     "was encountered. See the HTTP specification RFC 2616 for a description of a valid HTTP request."},
    {&Messages::RequestWithoutMethod, 54,
     "The HTTP input request has been determined to be invalid because the first line does not specify an HTTP "
     "method. See the HTTP specification RFC 2616 for a description of a valid HTTP request."},
    {&Messages::RedirectToSelf, 437,
     "HttpOutputRequestImpl::ProcessRedirection() case HttpStatus::SeeOther | TempRedirect | Found | "
     "MovedPermanently ,  Redirection to the same URI is not possible."},
    {&Messages::UseProxyRedirectsUsedUp, 438,
     "HttpOutputRequestImpl::ProcessRedirection() case HttpStatus::UseProxy,  The HTTP request cannot be redirected "
     "because the maximum number of redirections has been reached."},
    {&Messages::UseProxyNotRedirected, 439,
     "HttpOutputRequestImpl::ProcessRedirection() case HttpStatus::UseProxy,  The HTTP request cannot be redirected"},
    {&Messages::RequestDenied, 440,
     "HttpOutputRequestImpl::RequestDenied(). The HTTP request was denied by the server. The HTTP status returned by "
     "the server is: %1 (%2)"},
};

// Found by googletest through argument-dependent lookup in this namespace, so a failing case
// prints as "message 52" and not as bytes.
void PrintTo(const CatalogCase& c, std::ostream* os) { *os << "message " << c.number; }

class MessagesTest : public ::testing::TestWithParam<CatalogCase> {};

// Each instance is named from its index and number, e.g. index 0 with "52", so names stay unique
// and readable.
INSTANTIATE_TEST_SUITE_P(Catalog, MessagesTest, ::testing::ValuesIn(Cases),
                         [](const ::testing::TestParamInfo<CatalogCase>& info) {
                             return KaNuvTest::CaseName(info.index, std::to_string(info.param.number).c_str());
                         });

TEST_P(MessagesTest, TheEntryHoldsItsNumberAndText) {
    const CatalogCase& c = GetParam();
    EXPECT_EQ(c.entry->number, c.number);
    // EXPECT_STREQ compares the characters, so an entry pointing at an equal text elsewhere still
    // passes.
    EXPECT_STREQ(c.entry->text, c.text);
}

TEST_P(MessagesTest, AMessageBuiltFromTheEntryCarriesBoth) {
    const CatalogCase& c = GetParam();
    // The built message must keep the entry's number and text unchanged; its default text is
    // compared as a std::string.
    const KaPaxMsg::Message_t message = Messages::Error(*c.entry);
    EXPECT_EQ(message.GetNumber(), c.number);
    EXPECT_EQ(message.GetDefaultText().Std(), std::string(c.text));
}

}  // namespace
