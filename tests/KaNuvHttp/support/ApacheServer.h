// Apache httpd with Digest authentication for the client tests that meet another
// maker's server: one loopback port, a protected directory, started by a suite in a
// directory of its own and stopped with it.
#pragma once
#include <sys/stat.h>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include "KaNuvHttp/Encode.h"
#include "KaNuvHttp/support/ClientTestSupport.h"
#include "KaNuvHttp/support/NginxServer.h"

namespace KaNuvHttpTest {

// Fixed install paths; when they are absent, the start command fails and started stays false.
inline const char* const Apache = "/usr/sbin/apache2";
inline const char* const ApacheModules = "/usr/lib/apache2/modules";

class ApacheServer {
public:
    // The Digest credentials that a test sends to reach the protected sec directory.
    static constexpr const char* Realm = "kanuv";
    static constexpr const char* User = "alice";
    static constexpr const char* Password = "secret";

    ApacheServer() {
        dir = NginxServer::ServerDir("kanuv-apache", "/html/sec");
        for (const auto& [name, text] :
             {std::pair<const char*, const char*>{"a.txt", "hello\n"}, {"b.txt", "world\n"}}) {
            const std::string file = dir + "/html/sec/" + name;
            std::ofstream(file) << text;
            // Mode 0644 is set regardless of the umask, so the files are readable by any user the
            // server runs as.
            chmod(file.c_str(), 0644);
        }
        // The password file line is user:realm:MD5 of user:realm:password, the form read by
        // Apache's Digest file provider.
        const std::string ha1 =
            KaNuvHttp::Encode::MD5Encode((std::string(User) + ":" + Realm + ":" + Password).c_str()).ToStdString();
        std::ofstream(dir + "/digest.pw") << User << ":" << Realm << ":" << ha1 << "\n";
        chmod((dir + "/digest.pw").c_str(), 0644);
        port = NginxServer::FreePort();
        std::ofstream conf(dir + "/httpd.conf");
        conf << "ServerRoot " << dir << "\nServerName 127.0.0.1\nListen 127.0.0.1:" << port << "\nPidFile " << dir
             << "/httpd.pid\nErrorLog " << dir << "/logs/error.log\n"
             << "LogFormat \"%r %>s\" probe\nCustomLog " << dir << "/logs/access.log probe\n";
        // Loads only the event MPM and what Digest authentication of the sec directory needs.
        for (const char* module : {"mpm_event", "authn_core", "authn_file", "authz_core", "authz_user", "auth_digest"})
            conf << "LoadModule " << module << "_module " << ApacheModules << "/mod_" << module << ".so\n";
        conf << "DocumentRoot " << dir << "/html\n<Directory " << dir << "/html/sec>\n  AuthType Digest\n  AuthName \""
             << Realm << "\"\n  AuthDigestProvider file\n  AuthUserFile " << dir
             << "/digest.pw\n  Require valid-user\n</Directory>\n";
        // Closed before the server starts, so apache2 reads the whole file.
        conf.close();
        const std::string command = std::string(Apache) + " -f " + dir + "/httpd.conf -k start";
        // A failed start is not thrown but left in started: the command must succeed and the port
        // must accept a connection within 10 s.
        started = std::system(command.c_str()) == 0 && WaitFor([&] { return NginxServer::Accepts(port); }, 10000);
    }
    ~ApacheServer() {
        // Because -k start runs the server in the background, the pid file is the only handle on
        // it; with no readable pid, no signal is sent.
        std::ifstream pidFile(dir + "/httpd.pid");
        int pid = 0;
        if (pidFile >> pid && pid > 0) {
            kill(pid, SIGTERM);
            // kill with signal 0 fails once the process has gone; the wait lasts at most 10 s
            // before the directory is removed.
            WaitFor([&] { return kill(pid, 0) != 0; }, 10000);
        }
        // The error_code overload keeps remove_all from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    ApacheServer(const ApacheServer&) = delete;
    ApacheServer& operator=(const ApacheServer&) = delete;

    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
    // The lines "request-line status" logged so far.
    std::string AccessLog() const {
        // Each logged line follows the probe format set in httpd.conf: the request line, then the
        // final status.
        std::ifstream in(dir + "/logs/access.log");
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }

    std::string dir;
    int port = 0;
    bool started = false;
};

}  // namespace KaNuvHttpTest
