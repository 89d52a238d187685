// The options of a file-transfer server: defaults, setters and copies.
#include "KaNuvFx/FxServerOptions.h"
#include <gtest/gtest.h>

namespace KaNuvFx {
namespace {

// A default Options asks for no authentication, creates no own server and serves under
// /nuvfxserver/.
TEST(FxServerOptionsTest, DefaultsAreOpenUnderNuvfxserver) {
    FxServer::Options options;
    // GetImpl exposes the state behind the handle, where the settings are read back.
    FxServer::OptionsImpl* impl = FxServer::OptionsImpl::GetImpl(options);
    EXPECT_FALSE(impl->IsAuthRequired());
    EXPECT_FALSE(impl->InternalServer());
    EXPECT_STREQ("/nuvfxserver/", impl->GetBasePath());
}

TEST(FxServerOptionsTest, EmptyOrNullBasePathKeepsThePath) {
    FxServer::Options options;
    // Setters return the options for chaining; an empty or null base path leaves the earlier one
    // in place.
    options.SetBasePath("").SetBasePath(nullptr);
    EXPECT_STREQ("/nuvfxserver/", FxServer::OptionsImpl::GetImpl(options)->GetBasePath());
    options.SetBasePath("/files/");
    EXPECT_STREQ("/files/", FxServer::OptionsImpl::GetImpl(options)->GetBasePath());
}

TEST(FxServerOptionsTest, CopiesAreIndependent) {
    FxServer::Options a;
    a.SetRequireAuthentication(true).CreateInternalServer(true).SetBasePath("/a/");
    FxServer::Options b(a);
    FxServer::Options c;
    c = a;
    // Changing the source after copy construction and assignment must not reach b or c, so neither
    // shares its state.
    a.SetBasePath("/changed/").SetRequireAuthentication(false);
    for (FxServer::Options* o : {&b, &c}) {
        FxServer::OptionsImpl* impl = FxServer::OptionsImpl::GetImpl(*o);
        EXPECT_TRUE(impl->IsAuthRequired());
        EXPECT_TRUE(impl->InternalServer());
        EXPECT_STREQ("/a/", impl->GetBasePath());
    }
}

}  // namespace
}  // namespace KaNuvFx
