/*
 * Checks SoapFaultException in two directions. Built from a fault code, optionally with an actor
 * and a detail, it makes its own SOAP-ENV Fault element with children in a fixed order, plus a
 * message list of one entry per part. Built from a received Fault element, read through the
 * parser, it takes its parts from that element's unqualified children and refuses elements that
 * are not Faults or that lack a faultcode. Copying, assignment, setters and catching as
 * SoapException are covered too.
 */
#include "KaNuvSoap/SoapFaultException.h"
#include <gtest/gtest.h>
#include <string>
#include "KaNuvSoap/SOAPFaultDetail.h"
#include "KaNuvSoap/SOAPNamespace.h"
#include "KaNuvSoap/SoapTestSupport.h"

namespace {

using namespace KaNuvSoap;
using KaNuvSoapTest::N;
using KaNuvSoapTest::U;

const std::string Env = "http://schemas.xmlsoap.org/soap/envelope/";

// Qualified names of the direct children, each followed by a comma, e.g. "faultcode,faultstring,".
std::string ChildNames(const SOAPElement& e) {
    std::string s;
    for (int i = 0; i < e.GetChildElementCount(); ++i) s += N(e.GetChildElement(i)->GetQualifiedName()) + ",";
    return s;
}

std::string ChildText(const SOAPElement& e, const char* name) {
    // Finds a child by local name under the empty namespace, so a SOAP-ENV-qualified child is not
    // found this way.
    const SOAPElement* child = e.GetChildElement(U(name).GetData(), U("").GetData());
    return child ? N(child->GetCharacters()) : "<none>";
}

// Wraps `inner` in an element named `name` that declares SOAP-ENV and x, reads it, and returns the
// element; by default the element is a SOAP-ENV Fault.
SOAPElement ReadFault(const std::string& inner, const std::string& name = "SOAP-ENV:Fault") {
    SOAPElement e;
    KaNuvSoapTest::Read(e,
                        "<" + name + " xmlns:SOAP-ENV=\"" + Env + "\" xmlns:x=\"urn:x\">" + inner + "</" + name + ">");
    return e;
}

TEST(SoapFaultExceptionTest, ClientCodeAlone) {
    const SoapFaultException f(SOAPFaultCode::Client);
    const SOAPElement& e = *f.GetFaultElement();
    EXPECT_EQ(N(e.GetQualifiedName()), "SOAP-ENV:Fault");
    EXPECT_EQ(N(e.GetNamespaceUri(U("SOAP-ENV").GetData())), Env);
    EXPECT_EQ(ChildNames(e), "faultcode,faultstring,");
    EXPECT_EQ(ChildText(e, "faultcode"), "SOAP-ENV:Client");
    EXPECT_EQ(ChildText(e, "faultstring"), SOAPFaultCode(SOAPFaultCode::Client).GetString().Std());
    EXPECT_EQ(f.GetFaultActor(), nullptr);
    EXPECT_EQ(f.GetFaultDetail(), nullptr);
    // Three messages, the first two checked: a heading, then the code.
    ASSERT_EQ(f.GetMessageList().GetCount(), 3);
    EXPECT_EQ(f.GetMessageList().Get(0).GetText(), "SoapFaultException: ");
    EXPECT_EQ(f.GetMessageList().Get(1).GetText(), "faultcode: Client");
    EXPECT_EQ(std::string(f.GetClassName()), "SoapFaultException");
}

TEST(SoapFaultExceptionTest, AllPartsInOrderAndMessages) {
    const SOAPFaultDetail detail(7, "E", "went wrong");
    const SoapFaultException f(SOAPFaultCode::Server, KaPaxNet::URI_t("http://h/a"), detail);
    EXPECT_EQ(ChildNames(*f.GetFaultElement()), "faultcode,faultstring,faultactor,detail,");
    ASSERT_NE(f.GetFaultActor(), nullptr);
    EXPECT_EQ(f.GetFaultActor()->ToString(), "http://h/a");
    ASSERT_NE(f.GetFaultDetail(), nullptr);
    EXPECT_EQ(f.GetFaultDetail()->GetErrorCode(), 7);
    EXPECT_EQ(f.GetFaultDetail()->GetMsg(), "went wrong");
    // Five messages: the actor comes at index 3 and the detail, written out as a detail element,
    // at index 4.
    ASSERT_EQ(f.GetMessageList().GetCount(), 5);
    EXPECT_EQ(f.GetMessageList().Get(3).GetText(), "faultactor: http://h/a");
    EXPECT_EQ(f.GetMessageList().Get(4).GetText().Std().rfind("faultdetail:\n<detail>", 0), 0u)
        << f.GetMessageList().Get(4).GetText().Std();
}

TEST(SoapFaultExceptionTest, ActorSetTwiceLeavesOneChild) {
    SoapFaultException f(SOAPFaultCode::Client);
    f.SetFaultActor(KaPaxNet::URI_t("http://one/"));
    // The second actor replaces the first rather than adding a child, and the message count rises
    // by one, not two.
    f.SetFaultActor(KaPaxNet::URI_t("http://two/"));
    EXPECT_EQ(ChildNames(*f.GetFaultElement()), "faultcode,faultstring,faultactor,");
    EXPECT_EQ(ChildText(*f.GetFaultElement(), "faultactor"), "http://two/");
    EXPECT_EQ(f.GetMessageList().GetCount(), 4);
}

TEST(SoapFaultExceptionTest, FromReceivedElement) {
    const SOAPElement e = ReadFault(
        "<faultcode>x:Server.Database</faultcode><faultstring>db down</faultstring>"
        "<faultactor>http://a/b</faultactor><detail>plain</detail><extra/>");
    const SoapFaultException f(e);
    // The prefix is dropped from the code, and the base type comes from its leading Server.
    EXPECT_EQ(f.GetFaultCode()->GetCode(), "Server.Database");
    EXPECT_EQ(f.GetFaultCode()->GetBaseType(), SOAPFaultCode::Server);
    EXPECT_EQ(f.GetFaultCode()->GetString(), "db down");
    EXPECT_EQ(f.GetFaultActor()->ToString(), "http://a/b");
    EXPECT_EQ(f.GetFaultDetail()->GetMsg(), "plain");
    EXPECT_TRUE(f.GetFaultDetail()->IsMsgSet());
    // The received children stay as they were; nothing is added twice.
    EXPECT_EQ(ChildNames(*f.GetFaultElement()), "faultcode,faultstring,faultactor,detail,extra,");
    EXPECT_EQ(ChildText(*f.GetFaultElement(), "faultcode"), "x:Server.Database");

    // A copy is rebuilt from the parts.
    const SoapFaultException copy(f);
    // The copy holds only the four fault parts: extra is gone and the code gains the SOAP-ENV
    // prefix.
    EXPECT_EQ(ChildNames(*copy.GetFaultElement()), "faultcode,faultstring,faultactor,detail,");
    EXPECT_EQ(ChildText(*copy.GetFaultElement(), "faultcode"), "SOAP-ENV:Server.Database");
    EXPECT_EQ(copy.GetFaultDetail()->GetMsg(), "plain");
    EXPECT_EQ(copy.GetMessageList().GetCount(), 5);
}

TEST(SoapFaultExceptionTest, QualifiedOrMissingChildrenGainUnqualifiedOnes) {
    const SOAPElement e = ReadFault("<SOAP-ENV:faultcode>Client</SOAP-ENV:faultcode>");
    const SoapFaultException f(e);
    EXPECT_EQ(f.GetFaultCode()->GetCode(), "Client");
    // A SOAP-ENV-qualified faultcode still supplies the code, but unqualified faultcode and
    // faultstring children are appended after it; the string is empty.
    EXPECT_EQ(ChildNames(*f.GetFaultElement()), "SOAP-ENV:faultcode,faultcode,faultstring,");
    EXPECT_EQ(f.GetFaultCode()->GetString(), "");
}

TEST(SoapFaultExceptionTest, RefusedElements) {
    // SoapFaultException is caught before SoapException, since the later test catches it as one; a
    // fault thrown from the constructor must not read as a refusal.
    auto textOf = [](const SOAPElement& e) -> std::string {
        try {
            SoapFaultException f(e);
        } catch (const SoapFaultException&) {
            return "fault thrown";
        } catch (const SoapException& x) {
            return x.GetMessageList().Get(0).GetText().Std();
        }
        return "accepted";
    };
    const std::string notFault =
        "SoapFaultException::SoapFaultException(SOAPElement): Element specified is not a "
        "SOAP Fault element.";
    const std::string noCode = "SoapFaultException::SoapFaultException(SOAPElement): Required faultcode not set.";
    // A code with nothing after its prefix counts as not set.
    EXPECT_EQ(textOf(ReadFault("<faultcode>a:</faultcode>")), noCode);
    EXPECT_EQ(textOf(ReadFault("<faultstring>s</faultstring>")), noCode);
    // A Body element with a valid faultcode is still refused as not a Fault.
    EXPECT_EQ(textOf(ReadFault("<faultcode>Server</faultcode>", "SOAP-ENV:Body")), notFault);
    SOAPElement other;
    // Named Fault but in another namespace, so it is refused too.
    KaNuvSoapTest::Read(other, "<f:Fault xmlns:f=\"urn:f\"><faultcode>Server</faultcode></f:Fault>");
    EXPECT_EQ(textOf(other), notFault);
    EXPECT_EQ(textOf(ReadFault("<faultcode>Server</faultcode>")), "accepted");
}

TEST(SoapFaultExceptionTest, FailedAssignmentKeepsTheFault) {
    SoapFaultException f(SOAPFaultCode::Client);
    // The throwing assignment leaves the old fault whole, as the next check shows.
    EXPECT_THROW(f = ReadFault("<faultstring>s</faultstring>"), SoapException);
    EXPECT_EQ(f.GetFaultCode()->GetCode(), "Client");
    f = ReadFault("<faultcode>p:MustUnderstand</faultcode>");
    EXPECT_EQ(f.GetFaultCode()->GetBaseType(), SOAPFaultCode::MustUnderstand);
    // Self-assignment keeps the code.
    f = f;
    EXPECT_EQ(f.GetFaultCode()->GetCode(), "MustUnderstand");
    // A detail element not named detail is refused.
    EXPECT_THROW(f.SetFaultDetail(SOAPElement("notdetail")), SoapException);
}

TEST(SoapFaultExceptionTest, ThrownAndCaughtAsSoapException) {
    try {
        throw SoapFaultException(SOAPFaultCode::Server);
    } catch (const SoapException& e) {
        // Caught through the base class, the second message still carries the code.
        EXPECT_EQ(e.GetMessageList().Get(1).GetText(), "faultcode: Server");
    }
}

}  // namespace
