// What the example programs print for a failure: each message's catalog number and text, without the
// names of the library's functions that some messages start with.
#include <gtest/gtest.h>
#include <string>
#include "KaNuvCore/Messages.h"
#include "KaPaxMsg/Exception_t.h"
#include "examples/ExampleOptions.h"

namespace {

using KaNuvCore::Messages;

TEST(ExampleOptionsTest, ErrorTextShowsEachMessagesNumberAndLeavesOutTheLibrarysFunctionNames) {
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

}  // namespace
