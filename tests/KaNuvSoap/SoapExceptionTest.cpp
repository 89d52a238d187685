/*
 * Checks the catch relationships among the SOAP exception classes and that a copied exception
 * keeps its one message and its class name. CaughtAs throws one type built from a one-message
 * Message_t and reports whether a handler for another type catches it.
 */
#include "KaNuvSoap/SoapException.h"
#include <gtest/gtest.h>
#include <string>
#include "KaNuvSoap/SoapInvalidDocumentExecption.h"
#include "KaNuvSoap/SoapInvalidVersionException.h"
#include "KaNuvSoap/SoapParseException.h"
#include "KaPaxMsg/CreateMessage_t.h"

namespace {

using namespace KaNuvSoap;

template <class Thrown, class Caught>
bool CaughtAs() {
    try {
        throw Thrown(KaPaxMsg::Message_t("m"));
    } catch (const Caught&) {
        return true;
    } catch (...) {
        return false;
    }
}

TEST(SoapExceptionTest, Hierarchy) {
    EXPECT_TRUE((CaughtAs<SoapException, KaPaxMsg::RuntimeException_t>()));
    EXPECT_TRUE((CaughtAs<SoapParseException, SoapException>()));
    EXPECT_TRUE((CaughtAs<SoapInvalidDocumentExecption, SoapParseException>()));
    EXPECT_TRUE((CaughtAs<SoapInvalidVersionException, SoapParseException>()));
    // Catching works only from derived to base: a base is never caught by a derived handler.
    EXPECT_FALSE((CaughtAs<SoapException, SoapParseException>()));
    // The two parse-exception subclasses are siblings, and neither catches the other.
    EXPECT_FALSE((CaughtAs<SoapInvalidVersionException, SoapInvalidDocumentExecption>()));
}

TEST(SoapExceptionTest, CopiesCarryTheMessageAndTheClassName) {
    const SoapInvalidDocumentExecption e(KaPaxMsg::Message_t("not an envelope"));
    const SoapInvalidDocumentExecption copy(e);
    EXPECT_EQ(std::string(copy.GetClassName()), "SoapInvalidDocumentExecption");
    ASSERT_EQ(copy.GetMessageList().GetCount(), 1);
    EXPECT_EQ(copy.GetMessageList().Get(0).GetText(), "not an envelope");
}

}  // namespace
