// A command line to run as a child process, through /bin/sh or split into arguments.
#pragma once
#include <string>
#include <vector>
#include "KaPaxCmd/Process_t.h"
#include "KaPaxStr/String_t.h"

namespace KaPaxCmd {

class Command_t {
public:
    // The kernel takes no single argument longer than this (MAX_ARG_STRLEN), and a
    // shell command line is passed as one argument.
    static constexpr int MaxCommandLineBytes = 128 * 1024 - 1;
    enum Mode_e {
        NoRedirect = 0,      // the child writes to this process's standard output and error
        OutputOnly = 1,      // standard output is captured, standard error is inherited
        OutputAndError = 2,  // both are captured into one text
    };

    // shell true: run as `/bin/sh -c commandLine`. false: split into arguments at blanks,
    // honouring "double" and 'single' quotes (\" and \\ inside double quotes), and run
    // the first one, found along PATH, without a shell.
    Command_t(const KaPaxStr::String_t& commandLine, bool shell);

    void RedirectOutput(Mode_e mode = OutputAndError) { mode_ = mode; }
    Mode_e GetRedirectMode() const noexcept { return mode_; }

    // Starts the child (standard input from /dev/null). Throws IllegalArgumentError_t for
    // an empty, over-long or badly quoted command line and KaPaxIo::IOException_t when
    // the child cannot be started.
    Process_t Execute() const;

    // The arguments a non-shell command line splits into.
    static std::vector<std::string> Split(const KaPaxStr::String_t& commandLine);

private:
    KaPaxStr::String_t line_;
    bool shell_;
    Mode_e mode_ = NoRedirect;
};

}  // namespace KaPaxCmd
