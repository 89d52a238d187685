// nuvrc: the two roles of a reverse channel as example programs, and what they share: the usage,
// the lines they print, the option parsing and the stop signals.
#pragma once
#include <signal.h>
#include <functional>
#include <string>
#include "KaPaxConfig/ConfigUpdate_t.h"
#include "KaPaxConfig/Configuration_t.h"

namespace Nuvrc {

extern const char* const Usage;

// Ends the process with status 0 after a clean stop. A tunnel or a request may still be on a set
// thread: the destructors that such a thread could still be using do not run.
[[noreturn]] void ExitCleanly();

// Each runs its role with the arguments after the role's name: the exit status.
int RunNode(int argc, char** argv);
int RunProxy(int argc, char** argv);

// One line on standard output, whole, flushed (the roles print from several threads).
void Say(const std::string& line);

// Waits up to `ms` for one of `signals` (blocked in every thread): the signal, or 0.
int WaitForSignal(const sigset_t& signals, int ms);

// "--port" values: a number from `low` to 65535.
bool ParsePort(const std::string& text, int low, int& port);

// The options both roles take: --port P, --tls CERT KEY, --cacert CA, --set, --help.
struct CommonSettings {
    // -1: not given.
    int port = -1;
    std::string certFile, keyFile, caFile;
    bool help = false;
};

// A role's own option at hand (`value` reads the argument after it): 1 when taken, 0 when it is not
// the role's, -1 for a bad value with `error` set.
using OwnOption =
    std::function<int(const std::string& option, const std::function<bool(std::string&)>& value, std::string& error)>;

// Parses a role's command line; false with `error` set when it does not parse. The TLS files come
// back absolute.
bool ParseOptions(int argc, char** argv, CommonSettings& common, KaPaxConfig::ConfigUpdate_t& sets,
                  const OwnOption& own, std::string& error);

// The server's certificate, key and CA file (the certificate itself when no CA file is named).
void UseTlsFiles(KaPaxConfig::Configuration_t& configuration, const CommonSettings& common);

}  // namespace Nuvrc
