// What the example programs print for a failure: the library's message text without the names of the
// library's functions that some messages start with.
#include <gtest/gtest.h>
#include <string>
#include "KaNuvCore/Messages.h"
#include "KaPaxMsg/Exception_t.h"
#include "examples/ExampleOptions.h"

namespace {

using KaNuvCore::Messages;

TEST(ExampleOptionsTest, ErrorTextLeavesOutTheLibrarysFunctionNames) {
    struct Case {
        const char* name;
        KaPaxMsg::Message_t message;
        std::string shown;
    };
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

}  // namespace
