/*
 * Checks that URI streams are opened by whichever provider is registered for the URI's scheme.
 * Providers register while they live: the tests build them on the stack and expect the scheme to
 * disappear once they go out of scope. Schemes match without regard to case, and the latest
 * provider shadows older ones. TextInput_t serves the URI's path as its content, so each read-back
 * shows which provider opened it.
 */
#include <gtest/gtest.h>
#include "KaPaxIo/CharArrayInputStreamImpl_t.h"
#include "KaPaxNet/UriInputProvider_t.h"
#include "KaPaxNet/UriOutputProvider_t.h"
#include "support/StreamFakes.h"

using namespace KaPaxNet;

using KaNuvTest::ReadAll;

namespace {

class TextInput_t : public UriInputStreamImpl_t {
public:
    explicit TextInput_t(const URI_t& uri) : UriInputStreamImpl_t(uri), text_(uri.GetPath().c_str()) {}
    // Returns -1 once the whole path has been served, otherwise up to length bytes from pos_; for
    // "/hello" with length 4 it gives "/hel", then "lo", then -1.
    int Read(char* buffer, int length) override {
        if (pos_ >= text_.size()) return -1;
        const int n = std::min<int>(length, static_cast<int>(text_.size() - pos_));
        std::copy_n(text_.data() + pos_, n, buffer);
        pos_ += static_cast<size_t>(n);
        return n;
    }

private:
    std::string text_;
    size_t pos_ = 0;
};

class EchoInputProvider_t : public UriInputProvider_t {
public:
    explicit EchoInputProvider_t(const char* scheme) : UriInputProvider_t(scheme) {}
    UriInputStreamImpl_t* CreateInputStream(const URI_t& uri) override { return new TextInput_t(uri); }
};

class NullOutputProvider_t : public UriOutputProvider_t {
public:
    NullOutputProvider_t() : UriOutputProvider_t("void") {}
    // A null stream must still make Open throw rather than hand back nothing.
    UriOutputStreamImpl_t* CreateOutputStream(const URI_t&) override { return nullptr; }
};

}  // namespace

TEST(UriProvider, OpensThroughTheProviderOfTheScheme) {
    EXPECT_FALSE(UriInputProvider_t::IsRegistered("echo"));
    {
        EchoInputProvider_t echo("echo");
        EXPECT_TRUE(UriInputProvider_t::IsRegistered("ECHO"));
        EXPECT_EQ(ReadAll(UriInputProvider_t::Open(URI_t("echo:/hello"))), "/hello");
        EXPECT_EQ(ReadAll(UriInputProvider_t::Open(URI_t("EcHo:/case"))), "/case");
        {
            // The one registered last wins, until it goes.
            EchoInputProvider_t shadow("echo");
            EXPECT_EQ(ReadAll(UriInputProvider_t::Open(URI_t("echo:/x"))), "/x");
        }
        EXPECT_TRUE(UriInputProvider_t::IsRegistered("echo"));
    }
    EXPECT_FALSE(UriInputProvider_t::IsRegistered("echo"));
    EXPECT_THROW(UriInputProvider_t::Open(URI_t("echo:/hello")), KaPaxIo::IOException_t);
}

TEST(UriProvider, UnknownSchemeOrNoStreamIsAnIOException) {
    EXPECT_THROW(UriOutputProvider_t::Open(URI_t("nosuch://h/p")), KaPaxIo::IOException_t);
    NullOutputProvider_t none;
    EXPECT_THROW(UriOutputProvider_t::Open(URI_t("void:/p")), KaPaxIo::IOException_t);
    // Input and output registries are kept apart, so the "void" output provider gives no input
    // scheme.
    EXPECT_THROW(UriInputProvider_t::Open(URI_t("void:/p")), KaPaxIo::IOException_t);
}
