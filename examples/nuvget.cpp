// nuvget: a small curl-like client over KaNuvHttp::HttpClient.
//   nuvget [-X METHOD] [-d TEXT | -d @FILE] [-H 'Name: value']... [-o FILE] [-v]
//          [-n COUNT] [-c THREADS] [--cacert FILE] [--cert FILE --key FILE]
//          [--target-id ID] [--set NAMESPACE:KEY=VALUE]...
//          [--user USER:PASSWORD [--auth basic|digest]]
//          [--proxy-user USER:PASSWORD [--proxy-auth basic|digest]] URL
// Exit status: 0 when every final status is 2xx, 1 when one is not (with -n, the count of such
// responses on standard error), 2 for a failure.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include "ExampleOptions.h"
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvHttp/HttpClientCredentials.h"
#include "KaNuvHttp/HttpInputResponse.h"
#include "KaNuvHttp/HttpOutputRequest.h"
#include "KaPaxConfig/ConfigUpdate_t.h"
#include "KaPaxConfig/Configuration_t.h"
#include "KaPaxMsg/Exception_t.h"

namespace {

// The body nuvget keeps to write at the end: a larger one ends the run (exit 2) instead of growing
// without bound, as a server that sends without end would make it.
constexpr size_t MaxKeptBodyBytes = size_t(1) << 30;

// The environment variable that lowers MaxKeptBodyBytes to a whole number of MiB from 1 to 1024 (a
// test shows the bound without moving a gibibyte through a busy machine).
constexpr const char* KeptBodyVariable = "NUVGET_KEPT_BODY_MIB";

// The bound in force: MaxKeptBodyBytes unless KeptBodyVariable is set (and not empty); false, with a
// message, for a value that is not a whole number of MiB from 1 to 1024.
bool KeptBodyBound(size_t& bytes, std::string& error) {
    bytes = MaxKeptBodyBytes;
    const char* text = std::getenv(KeptBodyVariable);
    if (!text || !*text) return true;
    const size_t most = MaxKeptBodyBytes >> 20;
    const size_t length = std::strlen(text);
    const size_t mib = std::strspn(text, "0123456789") == length && length <= 4 ? std::strtoul(text, nullptr, 10) : 0;
    if (mib < 1 || mib > most) {
        error = std::string(KeptBodyVariable) + " is '" + text + "': it takes a whole number of MiB from 1 to " +
                std::to_string(most) + " (unset: " + std::to_string(most) + ")";
        return false;
    }
    bytes = mib << 20;
    return true;
}

// The kept body went past Settings::keptBodyBytes.
struct BodyTooLarge {};

const char* const Usage =
    "usage: nuvget [-X METHOD] [-d TEXT | -d @FILE] [-H 'Name: value']... [-o FILE] [-v]\n"
    "              [-n COUNT] [-c THREADS] [--cacert FILE] [--cert FILE --key FILE]\n"
    "              [--target-id ID] [--set NAMESPACE:KEY=VALUE]...\n"
    "              [--user USER:PASSWORD [--auth basic|digest]]\n"
    "              [--proxy-user USER:PASSWORD [--proxy-auth basic|digest]] URL\n"
    "The URL goes to the library as given: a URL without a port goes to the host's\n"
    "communication broker port (383 unless the broker ports table says otherwise).\n"
    "-n sends the request COUNT times on one client, -c spreads them over THREADS\n"
    "threads sharing it; one body is written: the first response's, or the first one's\n"
    "that was not 2xx. Exit 0 when every status was 2xx, 1 when one was not (their\n"
    "count on standard error), 2 for a failure.\n"
    "--set NAMESPACE:KEY=VALUE sets a configuration value in this process before the\n"
    "client is made (for example --set nuv.http:NUV_SERVER=false toward servers of\n"
    "other makers).\n"
    "--user answers a server's 401 challenge, --proxy-user a proxy's 407, in the\n"
    "scheme --auth or --proxy-auth names (basic unless given). The proxy comes from\n"
    "the configuration: --set nuv.http:PROXY=HOST:PORT. A body is posted without\n"
    "waiting for a challenge, which then comes back unanswered: authenticate with GET.\n"
    "The body written is kept in memory until the end, at most 1024 MiB or the MiB\n"
    "that the environment variable NUVGET_KEPT_BODY_MIB names (1 to 1024; another\n"
    "value is refused, exit 2): a larger body ends the run with exit 2.\n";

// One user for every realm, in the one scheme chosen on the command line. The
// credentials text depends on the scheme (and for Digest on the realm), so it is
// made when a challenge asks for it; the password stays in this process.
class OneUser : public KaNuvHttp::HttpClientCredentials {
public:
    OneUser(std::string user, std::string password, E scheme)
        : user_(std::move(user)), password_(std::move(password)), scheme_(scheme) {}
    bool GetCredentials(const char* realm, KaPaxArray::CharArray_t& user, E& schemes,
                        KaPaxArray::CharArray_t& credentials) const override {
        user = KaPaxArray::CharArray_t(user_);
        schemes = scheme_;
        credentials = CreateCredentials(scheme_, user_.c_str(), password_.c_str(), realm);
        return true;
    }

private:
    std::string user_, password_;
    E scheme_;
};

struct Login {
    bool given = false;
    std::string user, password;
    KaNuvHttp::HttpCredentials::E scheme = KaNuvHttp::HttpCredentials::Basic;
};

struct Settings {
    std::string method = "GET";
    bool hasBody = false;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string output;
    bool verbose = false;
    int count = 1;
    int threads = 1;
    bool timed = false;
    std::string caFile, certFile, keyFile, targetId, url;
    Login server, proxy;
    bool help = false;                        // --help: the usage on standard output, nothing else
    size_t keptBodyBytes = MaxKeptBodyBytes;  // the most of a body kept to write at the end
};

// "USER:PASSWORD"; the password may hold colons.
bool ParseLogin(const std::string& text, Login& login) {
    const size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0) return false;
    login.given = true;
    login.user = text.substr(0, colon);
    login.password = text.substr(colon + 1);
    return true;
}

bool ParseScheme(const std::string& text, Login& login) {
    if (text == "basic")
        login.scheme = KaNuvHttp::HttpCredentials::Basic;
    else if (text == "digest")
        login.scheme = KaNuvHttp::HttpCredentials::Digest;
    else
        return false;
    return true;
}

bool ReadFile(const std::string& name, std::string& text) {
    std::ifstream in(name, std::ios::binary);
    if (!in) return false;
    // A file of known size is read in one piece: a large body is copied once, not regrown.
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    if (size > 0 && in) {
        text.resize(static_cast<size_t>(size));
        in.read(text.data(), size);
        text.resize(static_cast<size_t>(in.gcount()));
        if (in.gcount() == size && in.peek() == std::char_traits<char>::eof()) return true;
        if (in.bad()) return false;
        in.clear();
    } else {
        // A pipe or a device has no size: read to its end.
        in.clear();
        text.clear();
    }
    std::ostringstream rest;
    rest << in.rdbuf();
    text += rest.str();
    return true;
}

// Parses the arguments; false with a message for a bad command line.
bool Parse(int argc, char** argv, Settings& s, KaPaxConfig::ConfigUpdate_t& sets, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](std::string& out) { return ExampleOptions::Value(argc, argv, i, out, error); };
        std::string v;
        if (a == "--help" || a == "-h") {
            s.help = true;
            return true;
        } else if (a == "-X") {
            if (!value(s.method)) return false;
        } else if (a == "-d") {
            if (!value(v)) return false;
            s.hasBody = true;
            if (!v.empty() && v[0] == '@') {
                if (!ReadFile(v.substr(1), s.body)) {
                    error = "cannot read " + v.substr(1);
                    return false;
                }
            } else {
                s.body = v;
            }
            if (s.method == "GET") s.method = "POST";
        } else if (a == "-H") {
            if (!value(v)) return false;
            size_t colon = v.find(':');
            if (colon == std::string::npos) {
                error = "a header is 'Name: value'";
                return false;
            }
            std::string field = v.substr(colon + 1);
            field.erase(0, field.find_first_not_of(" \t"));
            s.headers.emplace_back(v.substr(0, colon), field);
        } else if (a == "-o") {
            if (!value(s.output)) return false;
        } else if (a == "-v") {
            s.verbose = true;
        } else if (a == "-n" || a == "-c") {
            if (!value(v)) return false;
            int n = std::atoi(v.c_str());
            if (n < 1) {
                error = a + " needs a number above 0";
                return false;
            }
            (a == "-n" ? s.count : s.threads) = n;
            s.timed = true;
        } else if (a == "--cacert") {
            if (!value(s.caFile)) return false;
        } else if (a == "--cert") {
            if (!value(s.certFile)) return false;
        } else if (a == "--key") {
            if (!value(s.keyFile)) return false;
        } else if (a == "--target-id") {
            if (!value(s.targetId)) return false;
        } else if (a == "--user" || a == "--proxy-user") {
            if (!value(v)) return false;
            if (!ParseLogin(v, a == "--user" ? s.server : s.proxy)) {
                error = a + " takes USER:PASSWORD";
                return false;
            }
        } else if (a == "--auth" || a == "--proxy-auth") {
            if (!value(v)) return false;
            if (!ParseScheme(v, a == "--auth" ? s.server : s.proxy)) {
                error = a + " takes basic or digest";
                return false;
            }
        } else if (a == "--set") {
            if (!value(v) || !ExampleOptions::AddSetting(v, sets, error)) return false;
        } else if (!a.empty() && a[0] == '-') {
            error = "unknown option " + a;
            return false;
        } else if (s.url.empty()) {
            s.url = a;
        } else {
            error = "one URL only";
            return false;
        }
    }
    if (s.url.empty()) error = "no URL";
    if (s.certFile.empty() != s.keyFile.empty()) error = "--cert and --key go together";
    if (s.threads > s.count) s.count = s.threads;
    if (error.empty()) KeptBodyBound(s.keptBodyBytes, error);
    return error.empty();
}

// One exchange; the status code. `keep(status)` says whether the body is wanted, and gets it in
// `body`.
template <class Keep>
int Exchange(const KaNuvHttp::HttpClient& client, const Settings& s, Keep keep, std::string& body, bool verbose) {
    KaNuvHttp::HttpOutputRequest::Options options;
    if (!s.targetId.empty()) options.SetTargetID(KaPaxStr::String_t(s.targetId));
    KaNuvHttp::HttpOutputRequest request =
        client.CreateRequest(KaNuvHttp::HttpMethod(s.method.c_str()), KaPaxNet::URI_t(s.url.c_str()), options);
    for (const auto& [name, value] : s.headers)
        request.SetHeader(KaNuvHttp::HttpHeaderKey(name.c_str()), value.c_str());
    if (s.hasBody) {
        request.SetBodyLength(static_cast<int>(s.body.size()));
        if (!s.body.empty()) request.Write(s.body.data(), static_cast<int>(s.body.size()));
    }
    KaNuvHttp::HttpInputResponse response = request.ReceiveResponse();
    const int status = std::atoi(response.GetStatus().GetCode());
    if (verbose) {
        std::fprintf(stderr, "< %s %s %s\n", response.GetProtocolVersion(), response.GetStatus().GetCode(),
                     response.GetStatusMessage());
        for (int i = 0; i < response.GetHeaderCount(); ++i)
            std::fprintf(stderr, "< %s: %s\n", response.GetHeaderKey(i).GetName(), response.GetHeaderValue(i));
    }
    const bool kept = keep(status);
    char buffer[16384];
    for (int n; (n = response.Read(buffer, sizeof buffer)) >= 0;) {
        if (!kept) continue;
        if (body.size() + static_cast<size_t>(n) > s.keptBodyBytes) {
            response.Close();
            throw BodyTooLarge{};
        }
        body.append(buffer, static_cast<size_t>(n));
    }
    response.Close();
    return status;
}

bool Succeeded(int status) { return status >= 200 && status < 300; }

}  // namespace

int main(int argc, char** argv) {
    Settings s;
    KaPaxConfig::ConfigUpdate_t sets;
    std::string error;
    try {
        if (!Parse(argc, argv, s, sets, error)) {
            std::fprintf(stderr, "nuvget: %s\n%s", error.c_str(), Usage);
            return 2;
        }
        if (s.help) {
            std::fputs(Usage, stdout);
            return 0;
        }
        if (!sets.IsEmpty()) sets.Apply(false);
        KaPaxConfig::Configuration_t configuration;
        if (!s.caFile.empty()) configuration.SetAttrValue("SSL_CA_CERTIFICATE_FILENAME", s.caFile.c_str());
        if (!s.certFile.empty()) {
            configuration.SetAttrValue("SSL_OWN_CERTIFICATE_FILENAME", s.certFile.c_str());
            configuration.SetAttrValue("SSL_PRIVATE_KEY_FILENAME", s.keyFile.c_str());
        }
        // Declared before the client, so that the providers outlive it.
        std::unique_ptr<OneUser> serverUser, proxyUser;
        KaNuvHttp::HttpClient client(configuration);
        client.SetApplicationInfo("nuvget", "1.0");
        if (s.server.given) {
            serverUser = std::make_unique<OneUser>(s.server.user, s.server.password, s.server.scheme);
            client.SetClientCredentialsProvider(serverUser.get(), 0);
        }
        if (s.proxy.given) {
            proxyUser = std::make_unique<OneUser>(s.proxy.user, s.proxy.password, s.proxy.scheme);
            client.SetProxyCredentialsProvider(proxyUser.get(), 0);
        }

        // The body written: the first response's until a response that is not 2xx brings its own.
        std::string body;
        std::atomic<int> next{0};
        std::atomic<int> notSucceeded{0};
        int firstFailedStatus = 0;
        bool failedBodyKept = false;
        std::mutex failureMutex;
        std::string failure;
        auto work = [&]() {
            try {
                for (int i; (i = next++) < s.count;) {
                    std::string got;
                    bool keptFailure = false;
                    auto keep = [&](int status) {
                        if (Succeeded(status)) return i == 0;
                        std::lock_guard<std::mutex> lock(failureMutex);
                        if (failedBodyKept) return false;
                        failedBodyKept = keptFailure = true;
                        firstFailedStatus = status;
                        return true;
                    };
                    const int status = Exchange(client, s, keep, got, s.verbose && i == 0);
                    if (!Succeeded(status)) ++notSucceeded;
                    std::lock_guard<std::mutex> lock(failureMutex);
                    if (keptFailure || (i == 0 && !failedBodyKept)) body = std::move(got);
                }
            } catch (const KaPaxMsg::Exception_t& e) {
                std::lock_guard<std::mutex> lock(failureMutex);
                if (failure.empty()) failure = ExampleOptions::ErrorText(e);
                next = s.count;
            } catch (const BodyTooLarge&) {
                std::lock_guard<std::mutex> lock(failureMutex);
                if (failure.empty())
                    failure = "the answer's body is larger than the " + std::to_string(s.keptBodyBytes >> 20) +
                              " MiB nuvget keeps to write";
                next = s.count;
            }
        };
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> pool;
        for (int t = 1; t < s.threads; ++t) pool.emplace_back(work);
        work();
        for (auto& t : pool) t.join();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!failure.empty()) {
            std::fprintf(stderr, "nuvget: %s\n", failure.c_str());
            return 2;
        }
        if (s.output.empty()) {
            std::fwrite(body.data(), 1, body.size(), stdout);
        } else {
            std::ofstream out(s.output, std::ios::binary);
            out.write(body.data(), static_cast<std::streamsize>(body.size()));
            if (!out) {
                std::fprintf(stderr, "nuvget: cannot write %s\n", s.output.c_str());
                return 2;
            }
        }
        if (s.timed)
            std::fprintf(stderr, "%d requests in %.3f s: %.0f req/s\n", s.count, seconds,
                         seconds > 0 ? s.count / seconds : 0.0);
        if (notSucceeded == 0) return 0;
        std::fprintf(stderr, "nuvget: %d of %d responses were not 2xx (the first: %d)\n", notSucceeded.load(), s.count,
                     firstFailedStatus);
        return 1;
    } catch (const KaPaxMsg::Exception_t& e) {
        std::fprintf(stderr, "nuvget: %s\n", ExampleOptions::ErrorText(e).c_str());
        return 2;
    }
}
