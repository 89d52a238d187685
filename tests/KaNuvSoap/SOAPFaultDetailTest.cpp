/*
 * Tests SOAPFaultDetail: which children each constructor writes, how unset fields read back, and
 * how assigning a plain SOAPElement either takes its text as the message, copies foreign content
 * unchanged, or throws and keeps the old state.
 */
#include "KaNuvSoap/SOAPFaultDetail.h"
#include <gtest/gtest.h>
#include <string>
#include "KaNuvSoap/SOAPNamespace.h"
#include "KaNuvSoap/SoapException.h"
#include "KaNuvSoap/SoapTestSupport.h"

namespace {

using namespace KaNuvSoap;
using KaNuvSoapTest::N;

TEST(SOAPFaultDetailTest, Forms) {
    // Empty exception and message texts add no child element, and the error code reads back as -1
    // when unset.
    const SOAPFaultDetail empty("", "");
    EXPECT_EQ(empty.GetChildElementCount(), 0);
    EXPECT_FALSE(empty.IsMsgSet());
    EXPECT_EQ(empty.GetMsg(), "");
    EXPECT_EQ(empty.GetErrorCode(), -1);
    EXPECT_EQ(N(empty.ToCharArray(false).ToStdString().c_str()), "<detail/>");

    // Only the error code is set, so only it reports as set.
    const SOAPFaultDetail code(7, "", "");
    EXPECT_EQ(code.GetErrorCode(), 7);
    EXPECT_TRUE(code.IsErrorCodeSet());
    EXPECT_FALSE(code.IsExceptionSet());
    EXPECT_FALSE(code.IsMsgSet());

    // The message is escaped when written, so the characters <, & and > come out as entities.
    const SOAPFaultDetail all(-3, "Ex", "m<&>");
    EXPECT_EQ(all.ToCharArray(false).ToStdString(),
              "<detail><nuve:nuvdetail xmlns:nuve=\"" + N(SOAPNamespace::EmptyString()) +
                  KaPaxStr::String_t(all.GetChildElement(0)->GetNamespaceUri()).Std() +
                  "\"><nuve:errorcode>-3</nuve:errorcode><nuve:exception>Ex</nuve:exception>"
                  "<nuve:message>m&lt;&amp;&gt;</nuve:message></nuve:nuvdetail></detail>");
    EXPECT_EQ(all.GetException(), "Ex");

    // The default constructor adds the inner element yet leaves the error code unset.
    const SOAPFaultDetail bare;
    EXPECT_EQ(bare.GetChildElementCount(), 1);
    EXPECT_FALSE(bare.IsErrorCodeSet());

    const KaPaxMsg::RuntimeException_t e(KaPaxMsg::Message_t("broken", KaPaxMsg::Severity_t::Error));
    // The message comes from the exception's text, while no exception name is set.
    const SOAPFaultDetail fromException("", e);
    EXPECT_EQ(fromException.GetMsg(), "broken");
    EXPECT_FALSE(fromException.IsExceptionSet());
}

TEST(SOAPFaultDetailTest, Assignment) {
    SOAPFaultDetail d;
    SOAPElement text;
    KaNuvSoapTest::Read(text, "<detail>just text</detail>");
    // A detail that holds only text takes that text as its message.
    d = text;
    EXPECT_TRUE(d.IsMsgSet());
    EXPECT_EQ(d.GetMsg(), "just text");

    SOAPElement foreign;
    KaNuvSoapTest::Read(foreign, "<detail><app:info xmlns:app=\"urn:app\">i</app:info></detail>");
    // Foreign content is copied as it stands and sets no message.
    d = foreign;
    EXPECT_EQ(KaNuvSoapTest::Dump(d), KaNuvSoapTest::Dump(foreign));
    EXPECT_FALSE(d.IsMsgSet());

    // An element not named detail is refused with SoapException, and the next line shows d
    // unchanged.
    EXPECT_THROW(d = SOAPElement("nodetail"), SoapException);
    EXPECT_EQ(KaNuvSoapTest::Dump(d), KaNuvSoapTest::Dump(foreign));
    // A copy keeps the foreign content as well.
    const SOAPFaultDetail copy(d);
    EXPECT_EQ(KaNuvSoapTest::Dump(copy), KaNuvSoapTest::Dump(foreign));
}

}  // namespace
