// What the example programs print for a failure: each message's catalog number and text, without the
// names of the library's functions that some messages start with; and how the serving programs read
// "--port".
#include <gtest/gtest.h>
#include <string>
#include "KaNuvCore/Messages.h"
#include "KaNuvHttp/support/ServerTestSupport.h"
#include "KaPaxMsg/Exception_t.h"
#include "examples/ExampleOptions.h"

namespace {

using KaNuvCore::Messages;

// A message and what a program shows of it (after its number).
struct Case {
    const char* name;
    KaPaxMsg::Message_t message;
    std::string shown;
};

// "nuv-NNN: " of a message.
std::string NumberOf(const KaPaxMsg::Message_t& message) { return "nuv-" + std::to_string(message.GetNumber()) + ": "; }

TEST(ExampleOptionsTest, ErrorTextShowsEachMessagesNumberAndLeavesOutTheLibrarysFunctionNames) {
    const Case cases[] = {
        {"denied",
         Messages::Error(Messages::RequestDenied) << "Forbidden"
                                                  << "403",
         "The HTTP request was denied by the server. The HTTP status returned by the server is: Forbidden "
         "(403)"},
        {"colon after the name", Messages::Error(Messages::SnfFinishedAtStart) << "7",
         "Request 7 has no target left to deliver to; it was finished at start."},
        {"no function name",
         Messages::Error(Messages::ResponseStatusInvalid) << "h:1"
                                                          << "HTTP/1.1 x",
         "The HTTP response from h:1 is refused: its status line 'HTTP/1.1 x' has no three-digit status "
         "code of 100 or above."},
    };
    for (const Case& c : cases) {
        const std::string number = "nuv-" + std::to_string(c.message.GetNumber()) + ": ";
        EXPECT_EQ(ExampleOptions::ErrorText(KaPaxMsg::Exception_t(c.message)), number + c.shown) << c.name;
    }
    // Every message of a list shows its own number.
    KaPaxMsg::MessageList_t list;
    list.Add(cases[0].message);
    list.Add(cases[1].message);
    EXPECT_EQ(ExampleOptions::ErrorText(KaPaxMsg::Exception_t(list)),
              "nuv-" + std::to_string(cases[0].message.GetNumber()) + ": " + cases[0].shown + "; nuv-" +
                  std::to_string(cases[1].message.GetNumber()) + ": " + cases[1].shown);
}

// A data file's failure with an error number: the file and the system's words for the number.
TEST(ExampleOptionsTest, ErrorTextSaysTheErrorNumberInWordsWithTheFile) {
    const Case cases[] = {
        {"open on a read-only file system", Messages::Error(Messages::SnfOpenFailed) << "/b/requests.dat" << 30,
         "/b/requests.dat cannot be opened: Read-only file system"},
        {"open denied", Messages::Error(Messages::SnfOpenFailed) << "/b/targets.dat" << 13,
         "/b/targets.dat cannot be opened: Permission denied"},
        {"not a number",
         Messages::Error(Messages::SnfOpenFailed) << "/b/targets.dat"
                                                  << "x",
         "/b/targets.dat cannot be opened: error number x"},
        {"flush",
         Messages::Error(Messages::SnfFlushFailed) << "SnfRequestStore::Flush()"
                                                   << "/b/requests.dat" << 28,
         "the data file /b/requests.dat could not be written to the disk: No space left on device"},
        {"write", Messages::Error(Messages::SnfWriteFailed) << 5,
         "a data file could not be written: Input/output error"},
    };
    for (const Case& c : cases) {
        const std::string shown = ExampleOptions::ErrorText(KaPaxMsg::Exception_t(c.message));
        EXPECT_EQ(shown, NumberOf(c.message) + c.shown) << c.name;
        EXPECT_EQ(shown.find("RandomAccessFile"), std::string::npos) << c.name;
    }
    // A message that follows keeps its own text.
    const KaPaxMsg::Message_t first = Messages::Error(Messages::SnfOpenFailed) << "/b/requests.dat" << 30;
    const KaPaxMsg::Message_t second = Messages::Error(Messages::SnfFinishedAtStart) << "7";
    KaPaxMsg::MessageList_t two(first);
    two.Add(second);
    EXPECT_EQ(ExampleOptions::ErrorText(KaPaxMsg::Exception_t(two)),
              NumberOf(first) + "/b/requests.dat cannot be opened: Read-only file system; " + NumberOf(second) +
                  "Request 7 has no target left to deliver to; it was finished at start.");
}

// A serving program refuses a "--port" that is not a whole number from 0 to 65535 with exit code 2
// and one sentence, before it serves anything; none takes the digits before other characters.
TEST(ExampleOptionsTest, EveryServingProgramRefusesAPortThatIsNoNumberInRange) {
    struct Program {
        const char* path;
        std::vector<std::string> before;  // the arguments before "--port"
    };
    const Program programs[] = {{NUVMSG_PATH, {"serve", "--no-broker"}},
                                {NUVRPC_PATH, {"serve"}},
                                {NUVFX_PATH, {"serve"}},
                                {NUVSERVE_PATH, {}},
                                {NUVBROKER_PATH, {}}};
    const std::string home = KaNuvHttpTest::TestRoot() + "/ports" + std::to_string(::getpid());
    for (const Program& p : programs) {
        for (const char* port :
             {"8081x", "x", "", "+80", " 80", "80 ", "0x50", "70000", "-1", "99999999999999999999"}) {
            std::vector<std::string> words{"env", "KANUV_HOME=" + home, p.path};
            words.insert(words.end(), p.before.begin(), p.before.end());
            words.insert(words.end(), {"--port", port});
            // A refusal comes at once; a program that serves instead is ended at the bound.
            const KaNuvServerTest::ProcessResult r = KaNuvServerTest::Run(words, 20000);
            EXPECT_EQ(r.exitCode, 2) << p.path << " --port '" << port << "': " << r.out << r.err;
            EXPECT_NE(r.err.find("--port takes a number from 0 to 65535"), std::string::npos)
                << p.path << " --port '" << port << "': " << r.err;
            // One that served is not started again for the other texts.
            if (r.exitCode != 2) break;
        }
    }
}

// The other numeric options of those programs are read the same way: a sign '+' or a space around
// the digits is refused with the option's own sentence and exit 2, before anything is sent.
TEST(ExampleOptionsTest, TheOtherNumericOptionsTakeOnlyDigits) {
    struct Case {
        const char* path;
        std::vector<std::string> args;
        const char* refusal;
    };
    const std::string url = "http://127.0.0.1:1/x";
    const Case cases[] = {
        {NUVFX_PATH, {"get", url, "r", "l", "--retries", " 2"}, "--retries takes a number of at least 1"},
        {NUVFX_PATH, {"put", url, "l", "r", "--first", "+1"}, "--first takes a number of at least -1"},
        {NUVFX_PATH, {"get", url, "r", "l", "--last", "5 "}, "--last takes a number of at least -1"},
        {NUVMSG_PATH, {"send", "-n", " 3", url}, "-n takes a number from 1 to "},
        {NUVMSG_PATH, {"send", "-c", "+2", url}, "-c takes a number from 1 to "},
        {NUVRPC_PATH, {"call", "-n", "+3", "--url", url}, "-n takes a number from 1 to "},
    };
    const std::string home = KaNuvHttpTest::TestRoot() + "/numbers" + std::to_string(::getpid());
    for (const Case& c : cases) {
        std::vector<std::string> words{"env", "KANUV_HOME=" + home, c.path};
        words.insert(words.end(), c.args.begin(), c.args.end());
        const KaNuvServerTest::ProcessResult r = KaNuvServerTest::Run(words, 20000);
        EXPECT_EQ(r.exitCode, 2) << c.path << " " << c.args[0] << ": " << r.err;
        EXPECT_NE(r.err.find(c.refusal), std::string::npos) << c.path << " " << c.args[0] << ": " << r.err;
    }
}

// The one reading of a number that every option of the programs shares.
TEST(ExampleOptionsTest, NumberTakesOnlyDecimalDigitsWithinTheBounds) {
    struct Case {
        const char* text;
        bool taken;
        long long value;
    };
    const Case cases[] = {
        {"0", true, 0},      {"65535", true, 65535}, {"-1", true, -1},  {"007", true, 7},
        {"65536", false, 0}, {"-2", false, 0},       {"", false, 0},    {"-", false, 0},
        {"+1", false, 0},    {" 1", false, 0},       {"1 ", false, 0},  {"1x", false, 0},
        {"0x1", false, 0},   {"1e3", false, 0},      {"--1", false, 0}, {"9999999999999999999999", false, 0}};
    for (const Case& c : cases) {
        long long out = 12345;
        EXPECT_EQ(ExampleOptions::Number(c.text, -1, 65535, out), c.taken) << "'" << c.text << "'";
        EXPECT_EQ(out, c.taken ? c.value : 12345) << "'" << c.text << "'";
    }
}

}  // namespace
