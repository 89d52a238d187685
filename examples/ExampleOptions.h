// Command-line pieces the example programs share: the value of an option and
// "--set NAMESPACE:KEY=VALUE", which sets a configuration value in this process.
#pragma once
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>
#include "KaNuvCb/CBOptions.h"
#include "KaNuvCb/CBPort.h"
#include "KaNuvCb/KaNuvCb.h"
#include "KaNuvCore/Catalog.h"
#include "KaNuvHttp/HttpServer.h"
#include "KaNuvHttp/HttpServerImpl.h"
#include "KaPaxConfig/ConfigUpdate_t.h"
#include "KaPaxConfig/Configuration_t.h"
#include "KaPaxMsg/Exception_t.h"

namespace ExampleOptions {

// The argument after the option at argv[i], with i moved onto it; false with `error` set
// when the option is the last argument.
inline bool Value(int argc, char** argv, int& i, std::string& out, std::string& error) {
    if (i + 1 >= argc) {
        error = std::string(argv[i]) + " needs a value";
        return false;
    }
    out = argv[++i];
    return true;
}

// A whole number from `low` to `high`, in decimal digits with a '-' before a negative one; false
// for anything else: an empty text, a '+' or a space, anything after the digits, a number out of
// range. Every numeric option of the programs is read this way, so that "8081x" is refused
// rather than taken as 8081.
template <typename T>
inline bool Number(const std::string& text, long long low, long long high, T& out) {
    const size_t digits = text.starts_with('-') ? 1 : 0;
    if (text.size() == digits || text.size() - digits > 18 ||
        text.find_first_not_of("0123456789", digits) != std::string::npos)
        return false;
    const long long value = std::stoll(text);
    if (value < low || value > high) return false;
    out = static_cast<T>(value);
    return true;
}

// The text of "--port": a number from 0 to 65535 (0 takes a free port); false with `error` set.
inline bool Port(const std::string& text, std::string& error) {
    int port = 0;
    if (Number(text, 0, 65535, port)) return true;
    error = "--port takes a number from 0 to 65535";
    return false;
}

// Adds "NAMESPACE:KEY=VALUE" to `sets`; false with `error` set for any other form.
inline bool AddSetting(const std::string& text, KaPaxConfig::ConfigUpdate_t& sets, std::string& error) {
    const size_t colon = text.find(':');
    const size_t equals = text.find('=', colon == std::string::npos ? 0 : colon);
    if (colon == std::string::npos || equals == std::string::npos) {
        error = "--set takes NAMESPACE:KEY=VALUE";
        return false;
    }
    sets.SetAttr(text.substr(0, colon).c_str(), text.substr(colon + 1, equals - colon - 1).c_str(),
                 text.substr(equals + 1).c_str());
    return true;
}

// A library message about a data file that carries the operating system's error number, in words:
// the file when the message names it, and the system's text for the number ("Read-only file
// system"). Empty for any other message.
inline std::string ErrnoWords(const KaPaxMsg::Message_t& m) {
    // The numbers of those messages in the library's catalog, and where their parameters are.
    enum : int { OpenFailed = 154, WriteFailed = 157, ReadFailed = 158, FlushFailed = 997 };
    if (m.GetCatalogName() != KaNuvCore::Catalog::GetCatalog().GetName()) return "";
    const std::vector<KaPaxStr::String_t>& p = m.GetParameters();
    const auto words = [](const KaPaxStr::String_t& number) {
        const std::string digits = number.Std();
        if (digits.empty() || digits.size() > 4 || digits.find_first_not_of("0123456789") != std::string::npos)
            return "error number " + digits;
        return std::string(std::strerror(std::stoi(digits)));
    };
    switch (m.GetNumber()) {
        case OpenFailed:
            if (p.size() == 2) return p[0].Std() + " cannot be opened: " + words(p[1]);
            break;
        case FlushFailed:
            if (p.size() == 3)
                return "the data file " + p[1].Std() + " could not be written to the disk: " + words(p[2]);
            break;
        case WriteFailed:
            if (p.size() == 1) return "a data file could not be written: " + words(p[0]);
            break;
        case ReadFailed:
            if (p.size() == 1) return "a data file could not be read: " + words(p[0]);
            break;
        default: break;
    }
    return "";
}

// The text of a failure as a program shows it: the library's messages, each as "nuv-NNN: text"
// (the number docs/errors.md lists it under), without the names of the library's functions that
// some of them start with (the log and the traces keep them), and the error number of a data file's
// failure in words, so that what is left says what happened.
inline std::string ErrorText(const KaPaxMsg::Exception_t& e) {
    static const std::regex FunctionName(R"(\b[A-Za-z_]\w*(::[A-Za-z_]\w*)*\(\)[.:]? ?)");
    const KaPaxMsg::MessageList_t& list = e.GetMessageList();
    std::string out;
    for (int i = 0; i < list.GetCount(); ++i) {
        if (i > 0) out += "; ";
        const KaPaxMsg::Message_t& m = list[i];
        const std::string words = ErrnoWords(m);
        const std::string id =
            m.GetNumber() > 0 ? m.GetCatalogName().Std() + "-" + std::to_string(m.GetNumber()) + ": " : "";
        out += id + (words.empty() ? std::regex_replace(m.Format().Std(), FunctionName, "") : words);
    }
    return out;
}

// After "--tls CERT KEY [--cacert CA]": false with `error` set for a CA file without --tls; the
// files made absolute, since the library reads them later, from another working directory's
// point of view.
inline bool TlsFiles(std::string& certFile, std::string& keyFile, std::string& caFile, std::string& error) {
    if (!caFile.empty() && certFile.empty()) error = "--cacert goes with --tls";
    for (std::string* file : {&certFile, &keyFile, &caFile})
        if (!file->empty()) *file = std::filesystem::absolute(*file).string();
    return error.empty();
}

// What a parsed command line leaves to do: -1 to go on; else the exit code, the usage printed (on
// standard error after "<program>: <error>" when it did not parse, on standard output for --help).
inline int CommandLineExit(bool parsed, bool help, const char* program, const std::string& error, const char* usage) {
    if (!parsed) {
        std::fprintf(stderr, "%s: %s\n%s", program, error.c_str(), usage);
        return 2;
    }
    if (!help) return -1;
    std::fputs(usage, stdout);
    return 0;
}

// Blocks SIGINT and SIGTERM in this thread (call it before any thread starts, so that every thread
// inherits the mask and only WaitForStop takes them) and ignores SIGPIPE.
inline sigset_t BlockStopSignals() {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    return stops;
}

// How a bounded wait for the broker ended: its calls all returned, the bound passed first, or
// SIGINT or SIGTERM came first.
enum class BrokerWait { Answered, NotAnswered, Stopped };

// How often a wait for the broker that also takes the stop signals looks at both.
constexpr int BrokerWaitSliceMs = 20;

// Runs `calls` (the calls to the broker, returning the paths the broker did not take, each after a
// space) on a thread of their own and waits at most `waitMs` for them; with `stops`, SIGINT or
// SIGTERM ends the wait as well (its number in `signal`). A broker that is stopped, or accepts and
// never answers, would hold its caller for the client's whole read time-out: when the wait ends
// first, the calls go on by themselves, holding only their own copies.
inline BrokerWait WaitForBroker(std::function<std::string()> calls, int waitMs, const sigset_t* stops, int& signal,
                                std::string& refused) {
    auto done = std::make_shared<std::promise<std::string>>();
    std::future<std::string> result = done->get_future();
    std::thread([calls = std::move(calls), done] { done->set_value(calls()); }).detach();
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (;;) {
        const auto left = end - std::chrono::steady_clock::now();
        if (stops) {
            const auto slice =
                std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(BrokerWaitSliceMs));
            const long long ns = std::max<long long>(0, std::chrono::nanoseconds(slice).count());
            const timespec wait{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
            const int taken = sigtimedwait(stops, nullptr, &wait);
            if (taken > 0) {
                signal = taken;
                return BrokerWait::Stopped;
            }
        }
        if (result.wait_for(stops ? std::chrono::steady_clock::duration::zero() : left) == std::future_status::ready) {
            refused = result.get();
            return BrokerWait::Answered;
        }
        if (std::chrono::steady_clock::now() >= end) return BrokerWait::NotAnswered;
    }
}

// The name of a stop signal.
inline const char* StopName(int signal) { return signal == SIGINT ? "SIGINT" : "SIGTERM"; }

// Waits for SIGINT or SIGTERM; the signal's name.
inline const char* WaitForStop(const sigset_t& stops) {
    int signal = 0;
    while (sigwait(&stops, &signal) != 0) {
    }
    return StopName(signal);
}

// The longest a starting program waits for the broker to take its registrations.
constexpr int RegisterWaitMs = 5000;
// The longest a stopping program waits for the broker to take back its registrations.
constexpr int DeregisterWaitMs = 5000;

// A path a program registers with the broker, and the authentication the broker is told for it.
struct BrokerPath {
    std::string path;
    KaNuvCb::CBOptions::Authenticate method = KaNuvCb::CBOptions::REMOTE;
};

// Registers `paths` for `server` with the communication broker of this host as a program starts,
// while this thread takes SIGINT and SIGTERM: the name of the signal when one came first (the
// caller then stops as it would after serving), else nullptr. A broker that does not answer within
// RegisterWaitMs is left to it with a note: the program serves unregistered meanwhile, the
// registration goes on by itself, and when it fails the library's retry thread takes over.
inline const char* RegisterWithBroker(const std::vector<BrokerPath>& paths, const KaNuvHttp::HttpServer& server,
                                      const sigset_t& stops, const char* program) {
    if (paths.empty()) return nullptr;
    int signal = 0;
    std::string refused;
    const auto calls = [paths, server] {
        std::string refused;
        for (const BrokerPath& p : paths) {
            // False when no registration file could be made or no retry started; a failure
            // writing the file throws. The trace says which.
            try {
                if (!KaNuvCb::Register(KaPaxArray::CharArray_t(p.path.c_str()), server,
                                       KaNuvCb::CBOptions().SetAuthenticationMethod(p.method)))
                    refused += " " + p.path;
            } catch (const KaPaxMsg::Exception_t&) {
                refused += " " + p.path;
            }
        }
        return refused;
    };
    switch (WaitForBroker(calls, RegisterWaitMs, &stops, signal, refused)) {
        case BrokerWait::Stopped: return StopName(signal);
        case BrokerWait::NotAnswered:
            std::fprintf(stderr,
                         "%s: the broker at localhost:%s did not answer the registration within %d ms; serving "
                         "unregistered until it does\n",
                         program, KaNuvCb::CBPort(), RegisterWaitMs);
            break;
        case BrokerWait::Answered:
            if (!refused.empty())
                std::fprintf(stderr, "%s: the broker did not register:%s\n", program, refused.c_str());
            break;
    }
    std::fflush(stderr);
    return nullptr;
}

// Takes `paths` back from the communication broker of this host before a registered program ends
// (at SIGINT or SIGTERM), so that the broker neither sends callers to a port that is going away nor
// restores the entries at its next start. A broker that does not answer within DeregisterWaitMs is
// left behind with a note: the program ends all the same.
inline void DeregisterFromBroker(const std::vector<std::string>& paths, const char* program) {
    if (paths.empty()) return;
    const auto calls = [paths] {
        std::string failed;
        for (const std::string& path : paths) {
            // False when no broker answers the look-up (nothing to take back) or it refuses: the
            // library's trace says which; a failure while sending is worth a note.
            try {
                KaNuvCb::Deregister(KaPaxArray::CharArray_t(path.c_str()));
            } catch (const KaPaxMsg::Exception_t&) {
                failed += " " + path;
            }
        }
        return failed;
    };
    int signal = 0;
    std::string failed;
    if (WaitForBroker(calls, DeregisterWaitMs, nullptr, signal, failed) != BrokerWait::Answered) {
        std::fprintf(stderr, "%s: the broker did not take back the registrations within %d ms\n", program,
                     DeregisterWaitMs);
        return;
    }
    if (!failed.empty()) std::fprintf(stderr, "%s: the broker did not take back:%s\n", program, failed.c_str());
}

// The paths of `paths`, without their authentication.
inline std::vector<std::string> PathsOf(const std::vector<BrokerPath>& paths) {
    std::vector<std::string> out;
    for (const BrokerPath& p : paths) out.push_back(p.path);
    return out;
}

// A server configuration that serves HTTPS only with the PEM certificate and key. The server takes
// its own certificate from files only when a CA file is named too (else from the key store);
// without one the certificate itself is that file.
inline void ServeTls(KaPaxConfig::Configuration_t& configuration, const std::string& certFile,
                     const std::string& keyFile, const std::string& caFile) {
    configuration.SetAttrValue("SSL_OWN_CERTIFICATE_FILENAME", certFile.c_str());
    configuration.SetAttrValue("SSL_PRIVATE_KEY_FILENAME", keyFile.c_str());
    configuration.SetAttrValue("SECURE_COMM", "SSL");
    configuration.SetAttrValue("SSL_CA_CERTIFICATE_FILENAME", (caFile.empty() ? certFile : caFile).c_str());
}

// False, with the reasons on standard error after "<program>: ", when the server cannot use its
// certificate or key: an HTTPS-only server would refuse every client.
inline bool TlsUsable(const KaNuvHttp::HttpServer& server, const char* program) {
    const KaPaxMsg::MessageList_t unusable = server->GetTlsSettingsErrors();
    if (unusable.IsEmpty()) return true;
    std::fprintf(stderr, "%s: %s\n", program, unusable.Format().c_str());
    return false;
}

}  // namespace ExampleOptions
