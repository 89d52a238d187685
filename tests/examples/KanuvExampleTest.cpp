// The core-services example as built: it runs to its end and prints each of its lines.
#include <gtest/gtest.h>
#include <initializer_list>
#include <string>
#include <vector>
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

// Without a place for its temporary directory the tour says where it tried and why it failed.
TEST(KanuvExampleTest, ATemporaryDirectoryThatCannotBeMadeIsNamedWithTheSystemsWords) {
    const std::string missing = KaNuvHttpTest::TestRoot() + "/no-such-parent";
    const ProcessResult r =
        KaNuvServerTest::Run({"env", "-u", "KANUV_HOME", "TMPDIR=" + missing, KANUV_EXAMPLE_PATH}, 60000);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    EXPECT_NE(
        r.err.find("kanuv_example: cannot make a temporary directory in " + missing + ": No such file or directory\n"),
        std::string::npos)
        << r.err;
}

// The command line as every other example program takes it: usage on --help, --set applied,
// exit 2 with the usage on standard error for anything else.
TEST(KanuvExampleTest, TakesHelpAndSetAndRefusesUnknownArguments) {
    const std::string home = KaNuvHttpTest::TestRoot() + "/example-args";
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string out;  // a text standard output must hold
        std::string err;  // a text standard error must hold
    };
    const Case cases[] = {
        {{"--help"}, 0, "usage: kanuv_example", ""},
        {{"--set", "nuv.http:DOMAIN=set.example"}, 0, "\ndomain from the store: set.example\n", ""},
        {{"--verbose"}, 2, "", "kanuv_example: unknown argument --verbose\nusage: kanuv_example"},
        {{"--set", "nothing"}, 2, "", "--set takes NAMESPACE:KEY=VALUE"},
        {{"--set"}, 2, "", "--set needs a value"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> command = {"env", "KANUV_HOME=" + home, KANUV_EXAMPLE_PATH};
        command.insert(command.end(), c.args.begin(), c.args.end());
        const ProcessResult r = KaNuvServerTest::Run(command, 60000);
        const std::string name = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
        EXPECT_FALSE(r.timedOut) << name;
        EXPECT_EQ(r.exitCode, c.exitCode) << name << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find(c.out), std::string::npos) << name << ":\n" << r.out;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << name << ":\n" << r.err;
        if (c.exitCode != 0 || c.args[0] == "--help") {
            EXPECT_EQ(r.out.find("KaNuv "), std::string::npos) << name << " ran the tour:\n" << r.out;
        }
    }
}

}  // namespace
