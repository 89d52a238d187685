// The file-transfer server tests' pieces: three fresh directories, a notify handler that records
// what it is asked and answers as told, a dispatcher on a loopback server with a server mounted
// on it, and raw exchanges with it.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>
#include "KaNuvFx/FxHandler.h"
#include "KaNuvFx/FxServer.h"
#include "KaNuvHttp/Dispatcher.h"
#include "KaNuvHttp/Encode.h"
#include "KaNuvHttp/HttpServer.h"
#include "KaNuvHttp/URIHandler.h"
#include "KaNuvHttp/dispatcher/DisTestSupport.h"
#include "KaNuvHttp/support/ClientTestSupport.h"
#include "KaNuvHttp/support/ServerTestSupport.h"
#include "KaNuvRpc/support/RpcServerTestSupport.h"

namespace KaNuvFxTest {

using KaNuvRpcTest::RawAnswer;

// A directory of its own, removed with everything in it at the end.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kanuv-fx-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return path_; }
    std::string Sub(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

inline std::string Base64(const std::string& text) {
    const KaPaxArray::CharArray_t encoded = KaNuvHttp::Encode::Base64Encode(
        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    return std::string(encoded.GetData(), static_cast<size_t>(encoded.GetLength()));
}

// One question a notify handler was asked.
struct Question {
    std::string path;
    bool read = false;
    std::string originator;
    bool authenticated = false;
};

// Records every question and answers `allowRead` or `allowWrite`.
class RecordingHandler : public KaNuvFx::FxHandler {
public:
    bool IsAllowed(const KaPaxStr::String_t& path, bool read, const KaPaxStr::String_t& originator,
                   bool authenticated) override {
        std::lock_guard<std::mutex> lock(mutex_);
        questions_.push_back({path.Std(), read, originator.Std(), authenticated});
        return read ? allowRead.load() : allowWrite.load();
    }
    void Attach() override { attached.fetch_add(1); }
    void Detach() override { detached.fetch_add(1); }
    std::vector<Question> Questions() {
        std::lock_guard<std::mutex> lock(mutex_);
        return questions_;
    }

    std::atomic<bool> allowRead{true}, allowWrite{true};
    std::atomic<int> attached{0}, detached{0};

private:
    std::mutex mutex_;
    std::vector<Question> questions_;
};

// Three directories, the configuration that names them, and a dispatcher on a loopback server.
class FxServerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        base = dirs.Sub("base");
        temp = dirs.Sub("temp");
        upload = dirs.Sub("upload");
        config.SetAttrValue("FX_BASE_DIRECTORY", base.c_str());
        config.SetAttrValue("FX_TEMP_DIRECTORY", temp.c_str());
        config.SetAttrValue("FX_UPLOAD_DIRECTORY", upload.c_str());
        http = KaNuvServerTest::MakeServer();
        ASSERT_TRUE(dispatcher.AddServer(http, false));
        port = http.GetPort();
    }
    void TearDown() override {
        dispatcher.RemoveAllServers();
        for (KaNuvHttp::URIHandler* h : mounted) dispatcher.Deregister(h);
        EXPECT_TRUE(KaNuvDisTest::DispatcherThreadsEnded(threadsBefore));
    }
    void Mount(KaNuvHttp::URIHandler* handler) {
        dispatcher.Register(handler);
        mounted.push_back(handler);
    }
    // A server under "/nuvfxserver/" mounted on the dispatcher.
    KaNuvFx::FxServer MountNew(KaNuvFx::FxServer::Options options = KaNuvFx::FxServer::Options()) {
        KaNuvFx::FxServer server(config, options);
        Mount(static_cast<KaNuvHttp::URIHandler*>(server));
        servers.push_back(server);
        return server;
    }
    // Sends `request` and reads one answer; a HEAD's answer is its head alone.
    RawAnswer Exchange(const std::string& request, bool waitForClose = true) {
        KaNuvServerTest::RawClient client(port);
        EXPECT_TRUE(client.Send(request));
        return Answer(client, request.rfind("HEAD ", 0) == 0, waitForClose);
    }
    static RawAnswer Answer(KaNuvServerTest::RawClient& client, bool head, bool waitForClose = true) {
        if (!head) return KaNuvRpcTest::ReadAnswer(client, waitForClose);
        RawAnswer a;
        a.head = client.ReadUntil("\r\n\r\n");
        if (a.head.size() >= 12) a.status = std::atoi(a.head.c_str() + 9);
        if (waitForClose) {
            client.SetReadTimeout(3000);
            a.body = client.ReadAll(&a.closed);
        }
        return a;
    }
    // A request head with the fields given (each "Name: value"), and no body.
    static std::string Request(const std::string& method, const std::string& path,
                               std::vector<std::string> fields = {}) {
        std::string r = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        for (const std::string& f : fields) r += f + "\r\n";
        if (method == "PUT" || method == "POST") r += "Content-Length: 0\r\n";
        return r + "\r\n";
    }
    static std::string Put(const std::string& path, const std::string& body, std::vector<std::string> fields = {}) {
        std::string r = "PUT " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        for (const std::string& f : fields) r += f + "\r\n";
        return r + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    int threadsBefore = KaNuvDisTest::CountThreadsNamed(KaNuvDisTest::ThreadName);
    KaNuvServerTest::ConfigKeys keys;
    TempDir dirs;
    std::string base, temp, upload;
    KaPaxConfig::Configuration_t config;
    KaNuvHttp::HttpServer http;
    KaNuvHttp::Dispatcher dispatcher{KaPaxConfig::Configuration_t(), true, false};
    std::vector<KaNuvHttp::URIHandler*> mounted;
    // The dispatcher does not hold what it serves: the handles live until the end.
    std::vector<KaNuvFx::FxServer> servers;
    int port = 0;
};

}  // namespace KaNuvFxTest
