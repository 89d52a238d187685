/*
 * Checks the tree of exception classes. Each class must be caught through its expected base and
 * through RuntimeException_t, and must report its own name from GetClassName. Catches throws one
 * type and reports whether a handler for another type takes it; ExpectIsA builds on Catches. Each
 * ...AfterConnectionShutdownAndDelete class is checked against the class named inside its name.
 * Further tests list pairs that must stay unrelated, and show that a copy made from a caught base
 * reference keeps the message number, text and parameters.
 */
#include <gtest/gtest.h>

#include <string>

#include "KaNuvHttp/AuthenticationException.h"
#include "KaNuvHttp/AuthorizationException.h"
#include "KaNuvHttp/AuthorizationExceptionAfterConnectionShutdownAndDelete.h"
#include "KaNuvHttp/ConnectionRefusedExceptionAfterConnectionShutdownAndDelete.h"
#include "KaNuvHttp/EOFExceptionAfterConnectionShutdownAndDelete.h"
#include "KaNuvHttp/HttpException.h"
#include "KaNuvHttp/HttpExceptionAfterConnectionShutdownAndDelete.h"
#include "KaNuvHttp/IOExceptionAfterConnectionShutdownAndDelete.h"
#include "KaNuvHttp/NUVCBUnavailableException.h"
#include "KaNuvHttp/ProtocolException.h"
#include "KaNuvHttp/ProxyTimeOutExceptionAfterConnectionShutdownAndDelete.h"
#include "KaNuvHttp/ProxyUnavailableException.h"
#include "KaNuvHttp/RedirectFailureException.h"
#include "KaNuvHttp/RedirectFailureExceptionAfterConnectionShutdownAndDelete.h"
#include "KaNuvHttp/RequestDeniedByServerException.h"
#include "KaNuvHttp/RequestDeniedByServerExceptionAfterConnectionShutdownAndDelete.h"
#include "KaNuvHttp/RuntimeExceptionAfterConnectionShutdownAndDelete.h"
#include "KaNuvHttp/ServiceUnknownException.h"
#include "KaNuvHttp/ServiceUnknownExceptionAfterConnectionShutdownAndDelete.h"
#include "KaNuvHttp/TargetIDFailureException.h"
#include "KaPaxMsg/CreateMessage_t.h"

using namespace KaNuvHttp;

namespace {

// Catalog under which each test message is created.
const KaPaxMsg::MessageCatalog_t kCatalog("nuv");

// Message 77 has two placeholders filled with "here" and 3, so a copy can be checked for its
// number, default text, parameter count and filled text.
KaPaxMsg::Message_t Msg() { return KaPaxMsg::CreateError_t(kCatalog, 77, "Failure at %1 in %2.") << "here" << 3; }

// Throws E and reports whether a handler for C catches it.
template <class E, class C>
bool Catches() {
    try {
        // E must be constructible from a Message_t; the object is thrown by value and caught by
        // const reference.
        throw E(Msg());
    } catch (const C&) {
        return true;
    } catch (...) {
        // Any other type ends here as false instead of escaping the test.
        return false;
    }
}

template <class E, class Base>
void ExpectIsA(const char* name) {
    // The inner parentheses keep the comma between template arguments from splitting the macro's
    // arguments.
    EXPECT_TRUE((Catches<E, Base>())) << name;
    // Every class checked here must also be a RuntimeException_t.
    EXPECT_TRUE((Catches<E, KaPaxMsg::RuntimeException_t>())) << name;
    E e(Msg());
    // The name must be the class's own, not one of its bases'.
    EXPECT_STREQ(e.GetClassName(), name);
}

TEST(HttpExceptions, DirectBases) {
    ExpectIsA<HttpException, KaPaxIo::IOException_t>("HttpException");
    ExpectIsA<ProtocolException, HttpException>("ProtocolException");
    ExpectIsA<AuthenticationException, HttpException>("AuthenticationException");
    ExpectIsA<TargetIDFailureException, AuthenticationException>("TargetIDFailureException");
    ExpectIsA<RequestDeniedByServerException, HttpException>("RequestDeniedByServerException");
    ExpectIsA<AuthorizationException, RequestDeniedByServerException>("AuthorizationException");
    ExpectIsA<ServiceUnknownException, RequestDeniedByServerException>("ServiceUnknownException");
    ExpectIsA<RedirectFailureException, RequestDeniedByServerException>("RedirectFailureException");
    // These two sit under ConnectException_t, not under HttpException.
    ExpectIsA<NUVCBUnavailableException, KaPaxNet::ConnectException_t>("NUVCBUnavailableException");
    ExpectIsA<ProxyUnavailableException, KaPaxNet::ConnectException_t>("ProxyUnavailableException");
}

TEST(HttpExceptions, TwinsAreCaughtByTheirNamesakes) {
    ExpectIsA<RuntimeExceptionAfterConnectionShutdownAndDelete, KaPaxMsg::RuntimeException_t>(
        "RuntimeExceptionAfterConnectionShutdownAndDelete");
    ExpectIsA<IOExceptionAfterConnectionShutdownAndDelete, KaPaxIo::IOException_t>(
        "IOExceptionAfterConnectionShutdownAndDelete");
    ExpectIsA<EOFExceptionAfterConnectionShutdownAndDelete, KaPaxIo::EOFException_t>(
        "EOFExceptionAfterConnectionShutdownAndDelete");
    ExpectIsA<ConnectionRefusedExceptionAfterConnectionShutdownAndDelete, KaPaxNet::ConnectionRefusedException_t>(
        "ConnectionRefusedExceptionAfterConnectionShutdownAndDelete");
    ExpectIsA<ProxyTimeOutExceptionAfterConnectionShutdownAndDelete, KaPaxIo::InterruptedIOException_t>(
        "ProxyTimeOutExceptionAfterConnectionShutdownAndDelete");
    ExpectIsA<HttpExceptionAfterConnectionShutdownAndDelete, HttpException>(
        "HttpExceptionAfterConnectionShutdownAndDelete");
    ExpectIsA<RequestDeniedByServerExceptionAfterConnectionShutdownAndDelete, RequestDeniedByServerException>(
        "RequestDeniedByServerExceptionAfterConnectionShutdownAndDelete");
    ExpectIsA<AuthorizationExceptionAfterConnectionShutdownAndDelete, AuthorizationException>(
        "AuthorizationExceptionAfterConnectionShutdownAndDelete");
    ExpectIsA<ServiceUnknownExceptionAfterConnectionShutdownAndDelete, ServiceUnknownException>(
        "ServiceUnknownExceptionAfterConnectionShutdownAndDelete");
    ExpectIsA<RedirectFailureExceptionAfterConnectionShutdownAndDelete, RedirectFailureException>(
        "RedirectFailureExceptionAfterConnectionShutdownAndDelete");
}

TEST(HttpExceptions, OnlyTheRuntimeTwinIsNoIOException) {
    // The runtime twin is the only one checked here that escapes an IOException_t handler. The
    // proxy exceptions are caught by it.
    EXPECT_FALSE((Catches<RuntimeExceptionAfterConnectionShutdownAndDelete, KaPaxIo::IOException_t>()));
    EXPECT_TRUE((Catches<ProxyUnavailableException, KaPaxIo::IOException_t>()));
    EXPECT_TRUE((Catches<ProxyTimeOutExceptionAfterConnectionShutdownAndDelete, KaPaxIo::IOException_t>()));
}

TEST(HttpExceptions, ConnectFamilyIsApart) {
    EXPECT_TRUE((Catches<ConnectionRefusedExceptionAfterConnectionShutdownAndDelete, KaPaxNet::ConnectException_t>()));
    // Each pair must stay unrelated: HttpException is not a connect error, siblings do not catch
    // each other, and a base is not caught by a handler for its own twin.
    EXPECT_FALSE((Catches<HttpException, KaPaxNet::ConnectException_t>()));
    EXPECT_FALSE((Catches<AuthorizationExceptionAfterConnectionShutdownAndDelete, KaPaxNet::ConnectException_t>()));
    EXPECT_FALSE((Catches<ProxyUnavailableException, HttpException>()));
    EXPECT_FALSE((Catches<AuthorizationException, ServiceUnknownException>()));
    EXPECT_FALSE((Catches<AuthorizationException, AuthorizationExceptionAfterConnectionShutdownAndDelete>()));
}

TEST(HttpExceptions, ACopyCarriesTheMessage) {
    try {
        throw ServiceUnknownExceptionAfterConnectionShutdownAndDelete(Msg());
    } catch (const RequestDeniedByServerException& e) {
        // Copying into the base type builds a RequestDeniedByServerException from the derived
        // object, and the message list must survive that.
        RequestDeniedByServerException copy = e;
        const KaPaxMsg::Message_t& m = copy.GetMessageList().Get(0);
        EXPECT_EQ(m.GetNumber(), 77);
        EXPECT_EQ(m.GetDefaultText(), "Failure at %1 in %2.");
        // ASSERT stops the test before GetText if the parameters were lost.
        ASSERT_EQ(m.GetParameters().size(), 2u);
        EXPECT_EQ(m.GetText(), "Failure at here in 3.");
    }
}

}  // namespace
