// What the example programs print for a failure: the library's message text without the names of the
// library's functions that some messages start with.
#include <gtest/gtest.h>
#include <string>
#include "KaNuvCore/Messages.h"
#include "KaPaxMsg/Exception_t.h"
#include "examples/ExampleOptions.h"

namespace {

using KaNuvCore::Messages;

// A message and what a program shows of it.
struct Case {
    const char* name;
    KaPaxMsg::Message_t message;
    std::string shown;
};

TEST(ExampleOptionsTest, ErrorTextLeavesOutTheLibrarysFunctionNames) {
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
         "code."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ExampleOptions::ErrorText(KaPaxMsg::Exception_t(c.message)), c.shown) << c.name;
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
        EXPECT_EQ(shown, c.shown) << c.name;
        EXPECT_EQ(shown.find("RandomAccessFile"), std::string::npos) << c.name;
    }
    // A message that follows keeps its own text.
    KaPaxMsg::MessageList_t two(Messages::Error(Messages::SnfOpenFailed) << "/b/requests.dat" << 30);
    two.Add(Messages::Error(Messages::SnfFinishedAtStart) << "7");
    EXPECT_EQ(ExampleOptions::ErrorText(KaPaxMsg::Exception_t(two)),
              "/b/requests.dat cannot be opened: Read-only file system; Request 7 has no target left to deliver to; "
              "it was finished at start.");
}

}  // namespace
