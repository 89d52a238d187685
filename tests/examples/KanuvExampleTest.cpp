// The core-services example as built: it runs to its end and prints each of its lines.
#include <gtest/gtest.h>
#include <initializer_list>
#include <string>
#include "KaNuvHttp/support/ServerTestSupport.h"

namespace {

using KaNuvServerTest::ProcessResult;

TEST(KanuvExampleTest, RunsToItsEndWithEveryLine) {
    const std::string home = KaNuvHttpTest::TestRoot() + "/example-home";
    const ProcessResult r = KaNuvServerTest::Run({"env", "KANUV_HOME=" + home, KANUV_EXAMPLE_PATH}, 60000);
    EXPECT_FALSE(r.timedOut);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    for (const std::string& line : std::initializer_list<std::string>{
             "KaNuv ", "\nchanged nuv.http: DOMAIN=example.org\n", "\nconfiguration store: " + home + "/",
             "\ndomain from the store: example.org\n", "The library is loaded;",
             "\na and a.example.org similar: yes\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << "missing \"" << line << "\" in:\n" << r.out;
    EXPECT_EQ(r.out.rfind("KaNuv ", 0), 0u) << r.out;
}

}  // namespace
