// nginx for the client tests that meet another maker's server.
#pragma once
#include <sys/stat.h>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include "KaNuvHttp/support/ClientTestSupport.h"
#include "KaPaxNet/ServerSocket_t.h"
#include "KaPaxNet/Socket_t.h"
#include "platform/KaSec/TestPki.h"

namespace KaNuvHttpTest {

inline const char* const Nginx = "/usr/sbin/nginx";

// nginx on two loopback ports (plain and TLS, on 127.0.0.1 and 127.0.0.2) serving
// one random file (and, on the plain port, "/loop", which redirects to itself),
// started by a suite in a directory of its own and stopped with it.
class NginxServer {
public:
    NginxServer() {
        dir = ServerDir("kanuv-nginx", "/html");
        std::mt19937 random(7);
        body.resize(65536 + 123);
        for (char& c : body) c = static_cast<char>(random());
        std::ofstream(dir + "/html/file.bin", std::ios::binary) << body;
        chmod((dir + "/html/file.bin").c_str(), 0644);
        KaSecTest::TestPki::NodeSpec spec("nginx-node");
        spec.dnsNames = {"localhost"};
        spec.ipAddresses = {"127.0.0.1", "127.0.0.2"};
        KaSecTest::TestPki::Node node = pki.Issue(spec);
        plainPort = FreePort();
        tlsPort = FreePort();
        std::ofstream conf(dir + "/nginx.conf");
        conf << "worker_processes 1;\npid " << dir << "/nginx.pid;\nerror_log " << dir << "/logs/error.log;\n"
             << "events { worker_connections 64; }\nhttp {\n"
             << "  log_format probe '$connection $connection_requests [$http_content_length] [$http_expect]';\n"
             << "  access_log " << dir << "/logs/access.log probe;\n  keepalive_requests 1000;\n"
             << "  server { listen 127.0.0.1:" << plainPort << "; listen 127.0.0.2:" << plainPort << "; root " << dir
             << "/html;\n    location = /loop { return 302 /loop; }\n  }\n"
             << "  server { listen 127.0.0.1:" << tlsPort << " ssl; listen 127.0.0.2:" << tlsPort << " ssl; root "
             << dir << "/html;\n"
             << "    ssl_certificate " << node.certificateFile << "; ssl_certificate_key " << node.keyFile
             << "; }\n}\n";
        conf.close();
        const std::string command = std::string(Nginx) + " -p " + dir + " -c " + dir + "/nginx.conf";
        started = std::system(command.c_str()) == 0 &&
                  KaNuvHttpTest::WaitFor([&] { return Accepts(plainPort) && Accepts(tlsPort); }, 10000);
    }
    ~NginxServer() {
        std::ifstream pidFile(dir + "/nginx.pid");
        int pid = 0;
        if (pidFile >> pid && pid > 0) {
            kill(pid, SIGQUIT);
            KaNuvHttpTest::WaitFor([&] { return kill(pid, 0) != 0; }, 10000);
        }
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    std::string AccessLog() const {
        std::ifstream in(dir + "/logs/access.log");
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
    // A new directory for a server's files, with "logs" and `served` (which may be nested)
    // in it; the workers run as another user, so the served directories are readable.
    static std::string ServerDir(const std::string& prefix, const std::string& served) {
        std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
        chmod(pattern.c_str(), 0755);
        std::filesystem::create_directories(pattern + served);
        std::filesystem::create_directories(pattern + "/logs");
        for (std::filesystem::path p = pattern + served; p.string().size() > pattern.size(); p = p.parent_path())
            chmod(p.c_str(), 0755);
        return pattern;
    }
    static int FreePort() {
        KaPaxNet::ServerSocket_t probe(0, 1, KaPaxStr::String_t("127.0.0.1"));
        return probe.GetLocalPort();
    }
    static bool Accepts(int port) {
        try {
            KaPaxNet::Socket_t s(KaPaxStr::String_t("127.0.0.1"), port, 1000);
            return true;
        } catch (...) {
            return false;
        }
    }

    KaSecTest::TestPki pki;
    std::string dir;
    std::string body;
    int plainPort = 0;
    int tlsPort = 0;
    bool started = false;
};

}  // namespace KaNuvHttpTest
