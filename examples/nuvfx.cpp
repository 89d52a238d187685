// nuvfx: file transfer with KaNuvFx, both ends.
//   nuvfx get URL REMOTE LOCAL [options]    downloads the server's file REMOTE into LOCAL
//   nuvfx put URL LOCAL REMOTE [options]    uploads LOCAL as the server's file REMOTE
//     options: [--first N] [--last N] [--mode overwrite|create|append|resume] [--retries N]
//              [--target-id ID] [--cacert FILE] [--set NAMESPACE:KEY=VALUE]... [-v]
//   nuvfx serve [--port P] [--bind ADDR] --base DIR [--temp DIR] [--upload DIR]
//               [--allow read|write|all] [--require-auth] [--tls CERT KEY [--cacert CA]]
//               [--set NAMESPACE:KEY=VALUE]...
// get and put print the status text of the result ("OK", "Not Found", ...), with -v also
// "<bytes> bytes in <s> s: <MB/s> MB/s". Exit 0 for "OK", 1 for another status, 2 for any other
// failure (the library's message on standard error). SIGINT or SIGTERM ends a transfer at once
// with exit 2: a download's new file goes (the former one stays as it was), an append is cut back
// to the length the file had (also through a link) and a file it created goes, a resumed download
// keeps what arrived; a transfer that had finished when the signal came reports its outcome.
// serve: a dispatcher with the file-transfer server registered at "/nuvfxserver/", serving
// downloads from the base directory and storing uploads in the upload directory (the base one
// unless given); --allow says which of them a permission handler lets through (read by default).
// Prints "nuvfx listening on <port>"; SIGINT or SIGTERM stops it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>
#include "ExampleOptions.h"
#include "KaNuvFx/FxClient.h"
#include "KaNuvFx/FxHandler.h"
#include "KaNuvFx/FxServer.h"
#include "KaNuvHttp/Dispatcher.h"
#include "KaNuvHttp/HttpServer.h"
#include "KaNuvHttp/URIHandler.h"
#include "KaPaxConfig/ConfigUpdate_t.h"
#include "KaPaxConfig/Configuration_t.h"
#include "KaPaxIo/FileDescriptor_t.h"
#include "KaPaxIo/IOException_t.h"
#include "KaPaxMsg/Exception_t.h"

namespace {

const char* const Usage =
    "usage: nuvfx get URL REMOTE LOCAL [options]\n"
    "       nuvfx put URL LOCAL REMOTE [options]\n"
    "         options: [--first N] [--last N] [--mode overwrite|create|append|resume]\n"
    "                  [--retries N] [--target-id ID] [--cacert FILE] [--set NAMESPACE:KEY=VALUE]... [-v]\n"
    "       nuvfx serve [--port P] [--bind ADDR] --base DIR [--temp DIR] [--upload DIR]\n"
    "                   [--allow read|write|all] [--require-auth] [--tls CERT KEY [--cacert CA]]\n"
    "                   [--set NAMESPACE:KEY=VALUE]...\n"
    "get and put print the result's status text (-v adds the rate). Exit 0 for OK, 1 for another\n"
    "status, 2 for any other failure; SIGINT or SIGTERM ends a transfer at once (exit 2). serve answers at "
    "/nuvfxserver/ on 127.0.0.1 unless --bind\n"
    "says otherwise (--port 0, the default, takes a free port); --allow read (the default), write\n"
    "or all says which transfers its permission handler lets through.\n"
    "--set NAMESPACE:KEY=VALUE sets a configuration value in this process first.\n";

enum class Command { Get, Put, Serve };

struct Settings {
    Command command = Command::Get;
    bool help = false;
    std::string url, remote, local;
    int first = 0, last = -1, retries = -1;
    KaNuvFx::FxClient::FxMode mode = KaNuvFx::FxClient::Overwrite;
    std::string targetId;
    bool verbose = false;
    std::string port = "0";
    std::string bind = "127.0.0.1";
    std::string base, temp, upload;
    bool allowRead = true, allowWrite = false;
    bool requireAuth = false;
    std::string certFile, keyFile, caFile;
};

bool ParseMode(const std::string& text, KaNuvFx::FxClient::FxMode& mode) {
    if (text == "overwrite")
        mode = KaNuvFx::FxClient::Overwrite;
    else if (text == "create")
        mode = KaNuvFx::FxClient::Create;
    else if (text == "append")
        mode = KaNuvFx::FxClient::Append;
    else if (text == "resume")
        mode = KaNuvFx::FxClient::Resume;
    else
        return false;
    return true;
}

bool Parse(int argc, char** argv, Settings& s, KaPaxConfig::ConfigUpdate_t& sets, std::string& error) {
    if (argc < 2) {
        error = "get, put or serve?";
        return false;
    }
    const std::string command = argv[1];
    if (command == "--help" || command == "-h") {
        s.help = true;
        return true;
    }
    if (command == "get")
        s.command = Command::Get;
    else if (command == "put")
        s.command = Command::Put;
    else if (command == "serve")
        s.command = Command::Serve;
    else {
        error = "unknown command " + command;
        return false;
    }
    const bool serve = s.command == Command::Serve;
    std::vector<std::string> positional;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](std::string& out) { return ExampleOptions::Value(argc, argv, i, out, error); };
        std::string text;
        if (a == "--set") {
            if (!value(text) || !ExampleOptions::AddSetting(text, sets, error)) return false;
        } else if (a == "--cacert") {
            if (!value(s.caFile)) return false;
        } else if (a == "--help" || a == "-h") {
            s.help = true;
        } else if (!serve && (a == "--first" || a == "--last" || a == "--retries")) {
            if (!value(text)) return false;
            int& out = a == "--first" ? s.first : a == "--last" ? s.last : s.retries;
            if (!ExampleOptions::Number(text, a == "--retries" ? 1 : -1, 2147483647, out)) {
                error = a + " takes a number" + (a == "--retries" ? " of at least 1" : " of at least -1");
                return false;
            }
        } else if (!serve && a == "--mode") {
            if (!value(text)) return false;
            if (!ParseMode(text, s.mode)) {
                error = "--mode takes overwrite, create, append or resume";
                return false;
            }
        } else if (!serve && a == "--target-id") {
            if (!value(s.targetId)) return false;
        } else if (!serve && a == "-v") {
            s.verbose = true;
        } else if (serve && a == "--port") {
            if (!value(s.port) || !ExampleOptions::Port(s.port, error)) return false;
        } else if (serve && a == "--bind") {
            if (!value(s.bind)) return false;
        } else if (serve && a == "--base") {
            if (!value(s.base)) return false;
        } else if (serve && a == "--temp") {
            if (!value(s.temp)) return false;
        } else if (serve && a == "--upload") {
            if (!value(s.upload)) return false;
        } else if (serve && a == "--allow") {
            if (!value(text)) return false;
            if (text != "read" && text != "write" && text != "all") {
                error = "--allow takes read, write or all";
                return false;
            }
            s.allowRead = text != "write";
            s.allowWrite = text != "read";
        } else if (serve && a == "--require-auth") {
            s.requireAuth = true;
        } else if (serve && a == "--tls") {
            if (!value(s.certFile) || !value(s.keyFile)) return false;
        } else if (!serve && !a.empty() && a[0] != '-') {
            positional.push_back(a);
        } else {
            error = "unknown option " + a;
            return false;
        }
    }
    if (s.help) return true;
    if (serve) {
        if (s.base.empty()) {
            error = "serve needs --base DIR";
            return false;
        }
        return ExampleOptions::TlsFiles(s.certFile, s.keyFile, s.caFile, error);
    }
    if (positional.size() != 3) {
        error = command + " takes URL and two files";
        return false;
    }
    s.url = positional[0];
    s.remote = positional[s.command == Command::Get ? 1 : 2];
    s.local = positional[s.command == Command::Get ? 2 : 1];
    return true;
}

// Lets downloads, uploads or both through.
class AllowHandler : public KaNuvFx::FxHandler {
public:
    AllowHandler(bool read, bool write) : read_(read), write_(write) {}
    bool IsAllowed(const KaPaxStr::String_t&, bool read, const KaPaxStr::String_t&, bool) override {
        return read ? read_ : write_;
    }
    void Attach() override {}
    void Detach() override {}

private:
    const bool read_, write_;
};

int Serve(const Settings& s, const sigset_t& stops) {
    KaPaxConfig::Configuration_t configuration;
    configuration.SetAttrValue("APP_NAME", "nuvfx");
    configuration.SetAttrValue("SERVER_PORT", s.port.c_str());
    configuration.SetAttrValue("SERVER_BIND_ADDR", s.bind.c_str());
    configuration.SetAttrValue("FX_BASE_DIRECTORY", std::filesystem::absolute(s.base).c_str());
    if (!s.temp.empty()) configuration.SetAttrValue("FX_TEMP_DIRECTORY", std::filesystem::absolute(s.temp).c_str());
    if (!s.upload.empty())
        configuration.SetAttrValue("FX_UPLOAD_DIRECTORY", std::filesystem::absolute(s.upload).c_str());
    if (!s.certFile.empty()) ExampleOptions::ServeTls(configuration, s.certFile, s.keyFile, s.caFile);
    KaNuvHttp::HttpServer http(configuration, "nuvfx");
    if (!s.certFile.empty() && !ExampleOptions::TlsUsable(http, "nuvfx")) return 2;
    http.SetApplicationInfo("nuvfx", "1.0");
    KaNuvFx::FxServer server(configuration, KaNuvFx::FxServer::Options().SetRequireAuthentication(s.requireAuth));
    AllowHandler allow(s.allowRead, s.allowWrite);
    server.SetNotifyHandler(&allow);
    KaNuvHttp::Dispatcher dispatcher(KaPaxConfig::Configuration_t(), true, false);
    KaNuvHttp::URIHandler* face = server;
    dispatcher.Register(face);
    if (!dispatcher.AddServer(http, false)) {
        std::fprintf(stderr, "nuvfx: the dispatcher refused the server\n");
        return 2;
    }
    std::printf("nuvfx listening on %d\n", http.GetPort());
    std::fflush(stdout);
    const char* signal = ExampleOptions::WaitForStop(stops);
    server.Close();
    dispatcher.RemoveAllServers();
    dispatcher.Deregister(face);
    std::fprintf(stderr, "nuvfx: %s, stopped\n", signal);
    return 0;
}

// Who ends the process of a get or put: the transfer once its call has returned (it reports its
// outcome), or a stop signal that came before (the transfer's writes are undone).
enum class Ending { Open, Transfer, Stop };
std::mutex endingMutex;
std::condition_variable endingChanged;
Ending ending = Ending::Open;
// The longest a stop waits for a download whose new file has taken the local name to return and
// report its outcome; a transfer that does not is stopped all the same.
constexpr int FinishWaitMs = 5000;

// Waits for the end of the process, which the other side makes.
[[noreturn]] void AwaitTheEnd() {
    for (;;) ::pause();
}

// The transfer's call has returned: its outcome is what the process reports, unless a stop came first.
void TransferReturned() {
    std::unique_lock<std::mutex> lock(endingMutex);
    if (ending == Ending::Stop) {
        lock.unlock();
        AwaitTheEnd();
    }
    ending = Ending::Transfer;
    endingChanged.notify_all();
}

long long FileBytes(const std::string& path) {
    std::error_code ignored;
    const auto size = std::filesystem::file_size(path, ignored);
    return ignored ? 0 : static_cast<long long>(size);
}

// The result of get or put: its status text on standard output, the rate with -v.
int Transfer(const Settings& s) {
    KaPaxConfig::Configuration_t configuration;
    configuration.SetAttrValue("APP_NAME", "nuvfx");
    if (!s.caFile.empty())
        configuration.SetAttrValue("SSL_CA_CERTIFICATE_FILENAME", std::filesystem::absolute(s.caFile).c_str());
    const KaNuvFx::FxClient client(configuration);
    KaNuvFx::FxClient::Options options;
    options.SetFxMode(s.mode).SetFirstByte(s.first).SetLastByte(s.last);
    if (s.retries > 0) options.SetMaximumRetries(s.retries);
    if (!s.targetId.empty()) options.SetTargetID(KaPaxStr::String_t(s.targetId.c_str()));
    const KaPaxStr::String_t remote(s.remote.c_str()), local(s.local.c_str());
    const KaPaxNet::URI_t uri(s.url.c_str());
    const long long before = FileBytes(s.local);
    const auto start = std::chrono::steady_clock::now();
    KaNuvMsg::MsgStatus status;
    try {
        try {
            status = s.command == Command::Get ? client.GetFile(remote, local, uri, options)
                                               : client.PutFile(local, remote, uri, options);
        } catch (...) {
            TransferReturned();
            throw;
        }
        TransferReturned();
    } catch (const KaPaxIo::IOException_t& e) {
        // A reply other than 200 to an upload comes as its status text alone, without a number.
        const KaPaxMsg::MessageList_t& messages = e.GetMessageList();
        if (s.command != Command::Put || typeid(e) != typeid(KaPaxIo::IOException_t) || messages.IsEmpty() ||
            messages.Get(0).GetNumber() > 0)
            throw;
        std::printf("%s\n", messages.Format().c_str());
        return 1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%s\n", status.GetMsg());
    if (s.verbose) {
        // A download counts what the local file gained (all of it when written anew), an upload the
        // local file.
        const long long after = FileBytes(s.local);
        const bool appended =
            s.command == Command::Get && (s.mode == KaNuvFx::FxClient::Append || s.mode == KaNuvFx::FxClient::Resume);
        const long long bytes = appended && after >= before ? after - before : after;
        std::printf("%lld bytes in %.3f s: %.1f MB/s\n", bytes, seconds, seconds > 0 ? bytes / seconds / 1e6 : 0.0);
    }
    return std::string(status.GetMsg()) == "OK" ? 0 : 1;
}

// The local file of a download as it was before the transfer, and what a stop signal undoes of it.
class LocalUndo {
public:
    // What a stop found: the transfer's writes undone (or nothing to undo), or the download most
    // likely complete (an overwrite's new file has taken the local name).
    enum class Found { Undone, Complete };

    explicit LocalUndo(const Settings& s) : s_(s) {
        const std::filesystem::path local(s.local);
        dir_ = local.has_parent_path() ? local.parent_path().string() : ".";
        base_ = local.filename().string();
        existed_ = ::lstat(s.local.c_str(), &before_) == 0;
        // An append writes to the file the name leads to, through the caller's own links, or
        // creates the name when it leads nowhere.
        struct stat target {};
        if (::stat(s.local.c_str(), &target) == 0 && S_ISREG(target.st_mode)) {
            appendTarget_ = {target.st_dev, target.st_ino};
            appendLength_ = target.st_size;
            appendExisted_ = true;
        }
    }

    // Called once a stop signal came, while the transfer may still be writing: each descriptor this
    // process holds of a file of the download is first taken from the transfer (it then leads to
    // /dev/null), so that nothing more reaches the file. Then the new file of an overwrite or a
    // create goes, an append's file gets back its former length through the descriptor the
    // transfer held, and a file an append created goes. Only files this process holds open are
    // touched, each after its identity was checked.
    Found Undo() const {
        if (s_.command != Command::Get || s_.mode == KaNuvFx::FxClient::Resume) return Found::Undone;
        const KaPaxIo::FileDescriptor_t dir(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir) return Found::Undone;
        const auto identity = [&](const std::string& name, Identity& id) {
            struct stat st {};
            if (::fstatat(dir.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
            id = {st.st_dev, st.st_ino};
            return true;
        };
        const bool append = s_.mode == KaNuvFx::FxClient::Append;
        // The download's files by name: the new ones beside the name, or the file at the name.
        std::vector<std::string> names;
        if (s_.mode == KaNuvFx::FxClient::Overwrite) names = Replacements(dir.Get());
        names.push_back(base_);
        std::set<Identity> files;
        for (const std::string& name : names) {
            Identity id;
            if (identity(name, id) && !IsFormer(id)) files.insert(id);
        }
        if (append && appendExisted_) files.insert(appendTarget_);
        const std::map<Identity, KaPaxIo::FileDescriptor_t> held = TakeHeld(files);
        if (append && appendExisted_) {
            const auto target = held.find(appendTarget_);
            if (target != held.end()) (void)::ftruncate(target->second.Get(), appendLength_);
        }
        bool writing = false;
        for (const std::string& name : names) {
            Identity id;
            if (!identity(name, id) || IsFormer(id) || held.count(id) == 0 ||
                (s_.mode == KaNuvFx::FxClient::Overwrite && name == base_))
                continue;
            writing = true;
            ::unlinkat(dir.Get(), name.c_str(), 0);
        }
        // An overwrite that holds no new file beside the name while a new file is at the name has
        // most likely renamed it there: the download is complete, and its call about to return.
        Identity placed;
        if (s_.mode == KaNuvFx::FxClient::Overwrite && !writing && identity(base_, placed) && !IsFormer(placed))
            return Found::Complete;
        return Found::Undone;
    }

private:
    using Identity = std::pair<dev_t, ino_t>;

    // Whether `id` is the file that was at the name before the transfer, or the one an append
    // writes to: neither goes.
    bool IsFormer(const Identity& id) const {
        return (existed_ && id == Identity(before_.st_dev, before_.st_ino)) || (appendExisted_ && id == appendTarget_);
    }

    // The descriptors of this process open on one of `files`, each replaced by one of /dev/null; a
    // descriptor of each file that one of them led to, made before.
    static std::map<Identity, KaPaxIo::FileDescriptor_t> TakeHeld(const std::set<Identity>& files) {
        std::map<Identity, KaPaxIo::FileDescriptor_t> held;
        const KaPaxIo::FileDescriptor_t null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
        const std::unique_ptr<DIR, int (*)(DIR*)> fds(::opendir("/proc/self/fd"), ::closedir);
        if (files.empty() || !null || !fds) return held;
        // The copies made here are this process's too: they are kept.
        std::set<int> copies;
        for (const dirent* e; (e = ::readdir(fds.get())) != nullptr;) {
            int fd = -1;
            struct stat st {};
            if (!ExampleOptions::Number(e->d_name, 0, 1 << 30, fd) || fd == null.Get() || copies.count(fd) != 0 ||
                ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || files.count({st.st_dev, st.st_ino}) == 0)
                continue;
            const Identity id{st.st_dev, st.st_ino};
            if (held.count(id) == 0) {
                KaPaxIo::FileDescriptor_t copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
                if (copy) copies.insert(copy.Get());
                held.emplace(id, std::move(copy));
            }
            ::dup3(null.Get(), fd, O_CLOEXEC);
        }
        return held;
    }

    // The names in `dir` of the new files an overwriting download writes before it takes the name.
    std::vector<std::string> Replacements(int dir) const {
        std::vector<std::string> names;
        const int listing = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (listing < 0) return names;
        const std::unique_ptr<DIR, int (*)(DIR*)> entries(::fdopendir(listing), ::closedir);
        if (!entries) {
            ::close(listing);
            return names;
        }
        // Hidden, named after the file they replace: only those this process holds are removed.
        for (const dirent* e; (e = ::readdir(entries.get())) != nullptr;) {
            const std::string_view name(e->d_name);
            if (name.starts_with('.') && name.find(".nuvfx-") != std::string_view::npos) names.emplace_back(name);
        }
        return names;
    }

    const Settings& s_;
    std::string dir_, base_;
    bool existed_ = false;
    struct stat before_ {};
    // The regular file an append writes to and its length before the transfer.
    bool appendExisted_ = false;
    Identity appendTarget_;
    off_t appendLength_ = 0;
};

// get or put on a thread of its own, while this one waits for a stop signal: whichever comes
// first ends the process. A stop undoes what the transfer did to the local file (LocalUndo); a
// transfer that had finished reports its own outcome.
[[noreturn]] void TransferUntilStopped(const Settings& s, const sigset_t& stops) {
    const LocalUndo undo(s);
    std::thread([&s] {
        int code = 2;
        try {
            code = Transfer(s);
        } catch (const KaPaxMsg::Exception_t& e) {
            std::fprintf(stderr, "nuvfx: %s\n", ExampleOptions::ErrorText(e).c_str());
        }
        const std::lock_guard<std::mutex> lock(endingMutex);
        std::fflush(nullptr);
        std::quick_exit(code);
    }).detach();
    const char* signal = ExampleOptions::WaitForStop(stops);
    std::unique_lock<std::mutex> lock(endingMutex);
    if (ending == Ending::Open && undo.Undo() == LocalUndo::Found::Complete)
        endingChanged.wait_for(lock, std::chrono::milliseconds(FinishWaitMs), [] { return ending != Ending::Open; });
    if (ending == Ending::Transfer) {
        lock.unlock();
        AwaitTheEnd();
    }
    ending = Ending::Stop;
    std::fprintf(stderr, "nuvfx: %s, the transfer was stopped\n", signal);
    std::fflush(nullptr);
    std::quick_exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    Settings s;
    KaPaxConfig::ConfigUpdate_t sets;
    std::string error;
    const bool parsed = Parse(argc, argv, s, sets, error);
    if (const int exit = ExampleOptions::CommandLineExit(parsed, s.help, "nuvfx", error, Usage); exit >= 0) return exit;
    const sigset_t stops = ExampleOptions::BlockStopSignals();
    int code = 0;
    try {
        if (!sets.IsEmpty()) sets.Apply(false);
        if (s.command != Command::Serve) TransferUntilStopped(s, stops);
        code = Serve(s, stops);
    } catch (const KaPaxMsg::Exception_t& e) {
        std::fprintf(stderr, "nuvfx: %s\n", ExampleOptions::ErrorText(e).c_str());
        code = 2;
    }
    // Connections still open may be finishing a request on a set thread: the process ends here
    // without running the destructors that such a thread could still be using.
    std::fflush(nullptr);
    std::quick_exit(code);
}
