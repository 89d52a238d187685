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
        started = Launch(dir) && KaNuvHttpTest::WaitFor([&] { return Accepts(plainPort) && Accepts(tlsPort); }, 10000);
    }
    ~NginxServer() { Stop(dir); }
    std::string AccessLog() const { return ReadFile(dir + "/logs/access.log"); }
    // Starts nginx with `dir`/nginx.conf; true when it started.
    static bool Launch(const std::string& dir) {
        const std::string command = std::string(Nginx) + " -p " + dir + " -c " + dir + "/nginx.conf";
        return std::system(command.c_str()) == 0;
    }
    // Stops the nginx whose pid file is in `dir` and removes `dir`.
    static void Stop(const std::string& dir) {
        std::ifstream pidFile(dir + "/nginx.pid");
        int pid = 0;
        if (pidFile >> pid && pid > 0) {
            kill(pid, SIGQUIT);
            KaNuvHttpTest::WaitFor([&] { return kill(pid, 0) != 0; }, 10000);
        }
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    static std::string ReadFile(const std::string& path) {
        std::ifstream in(path);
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

// nginx as a reverse proxy on a loopback port in front of a server of the library on
// `upstreamPort` (plain HTTP, or TLS with `upstreamTls`), taking request bodies up to 64 MiB and
// holding them in memory, as a front end does; started in a directory of its own and stopped with it.
class NginxProxy {
public:
    // `spoolBodies`: request bodies past nginx's own small buffer go to a temporary file, as with a
    // stock configuration, and are written to the server from there; else up to 16 MiB stay in memory.
    explicit NginxProxy(int upstreamPort, bool upstreamTls = false, bool spoolBodies = false) {
        dir = NginxServer::ServerDir("kanuv-nginx-proxy", "/tmp");
        chmod((dir + "/tmp").c_str(), 0777);
        port = NginxServer::FreePort();
        std::ofstream conf(dir + "/nginx.conf");
        conf << "worker_processes 1;\npid " << dir << "/nginx.pid;\nerror_log " << dir << "/logs/error.log;\n"
             << "events { worker_connections 256; }\nhttp {\n  access_log off;\n"
             << "  client_max_body_size 64m; " << (spoolBodies ? "" : "client_body_buffer_size 16m; ")
             << "client_body_temp_path " << dir << "/tmp;\n  proxy_temp_path " << dir << "/tmp;\n"
             << "  server { listen 127.0.0.1:" << port << ";\n    location / { proxy_http_version 1.1; proxy_pass "
             << (upstreamTls ? "https" : "http") << "://127.0.0.1:" << upstreamPort
             << "; proxy_ssl_verify off; proxy_next_upstream off; }\n  }\n}\n";
        conf.close();
        started = NginxServer::Launch(dir) && KaNuvHttpTest::WaitFor([&] { return NginxServer::Accepts(port); }, 10000);
    }
    ~NginxProxy() { NginxServer::Stop(dir); }
    NginxProxy(const NginxProxy&) = delete;
    NginxProxy& operator=(const NginxProxy&) = delete;
    std::string ErrorLog() const { return NginxServer::ReadFile(dir + "/logs/error.log"); }

    std::string dir;
    int port = 0;
    bool started = false;
};

}  // namespace KaNuvHttpTest
