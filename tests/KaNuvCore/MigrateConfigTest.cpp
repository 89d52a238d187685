#include <gtest/gtest.h>
#include <sys/stat.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include "KaNuvCore/MigrateConfig.h"
#include "KaNuvCore/MigrateConfigImpl.h"
#include "KaPaxConfig/ConfigNamespace_t.h"
#include "KaPaxConfig/ConfigUpdate_t.h"
#include "KaPaxRuntime/Dir_t.h"

namespace fs = std::filesystem;
using namespace KaNuvCore;

namespace {

using Store = std::map<std::string, std::map<std::string, std::string>>;

class MigrateConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kanuv-migrate-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        KaPaxRuntime::Dir_t::SetRoot(root_.c_str());
        ::unsetenv("KaAgentDataDir");
        MigrateConfigImpl::SetInstallSettingsFile((root_ + "/install.conf").c_str());
    }
    void TearDown() override {
        MigrateConfigImpl::SetInstallSettingsFile(nullptr);
        KaPaxRuntime::Dir_t::SetRoot(nullptr);
        ::unsetenv("KaAgentDataDir");
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    std::string Write(const std::string& rel, const std::string& text) {
        fs::path p = fs::path(root_) / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
        return p.string();
    }
    std::string DefaultFile(const std::string& text) { return Write("data/conf/NUV/default.txt", text); }

    // Every key of the namespaces asked for, as the store now has them.
    static Store Read(std::initializer_list<const char*> namespaces) {
        Store s;
        for (const char* ns : namespaces) {
            KaPaxConfig::Configuration_t c = KaPaxConfig::ConfigNamespace_t(ns).Open();
            KaPaxStr::String_t k, v;
            for (int i = 0; c.GetAttr(i, k, v); ++i) s[ns][k.Std()] = v.Std();
        }
        return s;
    }

    std::string root_;
};

// Console lines are wrapped at 79 columns with a hanging indent of 9; joined back
// they give the message text again.
std::string Unwrap(std::string s) {
    const std::string wrap = "\n         ";
    for (size_t p; (p = s.find(wrap)) != std::string::npos;) s.erase(p, wrap.size());
    return s;
}

}  // namespace

TEST_F(MigrateConfigTest, DefaultSectionGoesToTheThreeBaseNamespaces) {
    DefaultFile(
        "PROXY = proxy:8080\n"
        "; comment\n"
        "[DEFAULT]\n"
        "  MAX_REDIRECTS  =  7  \n"
        "FX_MAX_RETRIES=3\n"
        "BUFFER_PATH=/buf\n"
        "UNKNOWN_KEY=x\n"
        "EMPTY_VALUE=\n"
        "CLIENT_PORT=\n"
        "[other]\n"
        "SERVER_PORT=99\n");
    EXPECT_EQ(MigrateConfig("DEFAULT", "", false), MigrateDone);
    Store s = Read({"nuv.http", "nuv.fx", "nuv.snf"});
    EXPECT_EQ(s["nuv.http"], (std::map<std::string, std::string>{{"PROXY", "proxy:8080"}, {"MAX_REDIRECTS", "7"}}));
    EXPECT_EQ(s["nuv.fx"], (std::map<std::string, std::string>{{"FX_MAX_RETRIES", "3"}}));
    EXPECT_EQ(s["nuv.snf"], (std::map<std::string, std::string>{{"BUFFER_PATH", "/buf"}}));
}

TEST_F(MigrateConfigTest, ComponentSectionTakesOnlyItsOwnValues) {
    DefaultFile(
        "PROXY=defaultproxy:1\n"
        "[ X ]\n"
        "PROXY=wrong:2\n"
        "[X]\n"
        "PROXY=xproxy:3\n"
        "KEEP_CONNECTIONS_OPEN=1\n");
    EXPECT_EQ(MigrateConfig("X", "c", false), MigrateDone);
    Store s = Read({"nuv.http.ext.c", "nuv.snf.ext.c", "nuv.http"});
    EXPECT_EQ(s["nuv.http.ext.c"], (std::map<std::string, std::string>{{"PROXY", "xproxy:3"}}));
    EXPECT_EQ(s["nuv.snf.ext.c"], (std::map<std::string, std::string>{{"KEEP_CONNECTIONS_OPEN", "1"}}));
    EXPECT_TRUE(s["nuv.http"].empty());
}

TEST_F(MigrateConfigTest, ResultCodes) {
    EXPECT_EQ(MigrateConfig("X", "", false), MigrateFailed);
    EXPECT_EQ(MigrateConfig("X", "c", false), MigrateFileMissing);  // no default file
    EXPECT_EQ(MigrateConfig("X", "c", (root_ + "/nope.txt").c_str(), false), MigrateFileMissing);

    KaPaxConfig::ConfigUpdate_t done;
    done.SetAttr("nuv.http.ext.c", "NUV_MIGRATE_DONE", "true");
    done.Apply(true);
    // The marker is checked before any file is opened.
    EXPECT_EQ(MigrateConfig("X", "c", (root_ + "/nope.txt").c_str(), false), MigrateAlreadyDone);

    // A directory component that is a regular file: the database cannot be used.
    fs::remove_all(fs::path(root_) / "conf");
    Write("conf", "not a directory");
    DefaultFile("[DEFAULT]\nPROXY=p:1\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(MigrateConfig("DEFAULT", "", true), MigrateStoreError);
    std::string err = Unwrap(testing::internal::GetCapturedStderr());
    EXPECT_EQ(err.rfind("ERROR:   Migration requires read and write access to the configuration database.", 0), 0u)
        << err;
    EXPECT_NE(err.find(root_ + "/conf/db"), std::string::npos) << err;
}

TEST_F(MigrateConfigTest, BrokerComponentWithPortsTable) {
    std::string f = Write("old/cb.txt",
                          "[kanuvcb]\n"
                          "SERVER_PORT=383\n"
                          "LOCAL_CONTROL_ONLY=true\n"
                          "PROXY=p:1\n"
                          "[com.qx.ka.nuv.cb.ports]\n"
                          "com.qx.ka.nuv.a=2000\n"
                          "com.qx.ka.nuv.b=\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(MigrateConfig("kanuvcb", "kanuvcb", f.c_str(), true), MigrateDone);
    std::string out = Unwrap(testing::internal::GetCapturedStdout());
    EXPECT_NE(out.find("Migrating parameter to namespace nuv.cb : LOCAL_INFO_ONLY=true"), std::string::npos) << out;
    EXPECT_NE(out.find("Migrating parameter to namespace nuv.cb.ports : com.qx.ka.nuv.a=2000"), std::string::npos);
    Store s = Read({"nuv.cb", "nuv.cb.ports"});
    EXPECT_EQ(
        s["nuv.cb"],
        (std::map<std::string, std::string>{
            {"SERVER_PORT", "383"}, {"LOCAL_CONTROL_ONLY", "true"}, {"LOCAL_INFO_ONLY", "true"}, {"PROXY", "p:1"}}));
    EXPECT_EQ(s["nuv.cb.ports"], (std::map<std::string, std::string>{{"com.qx.ka.nuv.a", "2000"}}));

    // A second run migrates again to the same store (the marker is only read).
    EXPECT_EQ(MigrateConfig("kanuvcb", "kanuvcb", f.c_str(), false), MigrateDone);
    EXPECT_EQ(Read({"nuv.cb", "nuv.cb.ports"}), s);
}

TEST_F(MigrateConfigTest, BrokerWithoutFileNameTakesNoPortsTable) {
    DefaultFile("[kanuvcb]\nSERVER_PORT=400\n[com.qx.ka.nuv.cb.ports]\na=1\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(MigrateConfig("kanuvcb", "kanuvcb", true), MigrateDone);
    std::string out = Unwrap(testing::internal::GetCapturedStdout());
    EXPECT_NE(out.find("Migration applied for namespaces: nuv.cb and nuv.cb.ports."), std::string::npos) << out;
    Store s = Read({"nuv.cb", "nuv.cb.ports"});
    EXPECT_EQ(s["nuv.cb"], (std::map<std::string, std::string>{{"SERVER_PORT", "400"}}));
    EXPECT_TRUE(s["nuv.cb.ports"].empty());
}

TEST_F(MigrateConfigTest, IncludesMissingCyclicAndOverridden) {
    std::string inc = Write("old/inc.txt", "[X]\nPROXY=fromInclude:1\nMAX_REDIRECTS=4\n");
    Write("old/loop.txt", "INCLUDE=" + root_ + "/old/loop.txt\n[X]\nCLIENT_PORT=1000-1010\n");
    std::string main = Write("old/main.txt", "INCLUDE=" + inc +
                                                 "\n"
                                                 "INCLUDE=" +
                                                 root_ +
                                                 "/old/missing.txt\n"
                                                 "INCLUDE=" +
                                                 root_ +
                                                 "/old/loop.txt\n"
                                                 "[X]\n"
                                                 "MAX_REDIRECTS=9\n"
                                                 "INCLUDE=" +
                                                 root_ + "/old/main.txt\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(MigrateConfig("X", "c", main.c_str(), true), MigrateDone);
    std::string err = Unwrap(testing::internal::GetCapturedStderr());
    EXPECT_NE(err.find("Migration cannot open the INCLUDE file " + root_ + "/old/missing.txt."), std::string::npos)
        << err;
    Store s = Read({"nuv.http.ext.c"});
    EXPECT_EQ(s["nuv.http.ext.c"],
              (std::map<std::string, std::string>{
                  {"PROXY", "fromInclude:1"}, {"MAX_REDIRECTS", "9"}, {"CLIENT_PORT", "1000-1010"}}));
}

TEST_F(MigrateConfigTest, NodeinfoRules) {
    Write("agent/conf/Rix/nodeinfo",
          "# comment\n"
          "PORT(X) 383\n"
          "PORT(X 999\n"
          "SERVER_BIND_ADDR(Y) wrong\n"
          "PROXY   p:1  \n");
    ::setenv("KaAgentDataDir", (root_ + "/agent").c_str(), 1);
    KaPaxConfig::Configuration_t x, d;
    LoadConfig("X", "nodeinfo", x, false);
    LoadConfig("DEFAULT", "nodeinfo", d, false);
    EXPECT_EQ(x.GetAttrValue("PORT"), "383");
    EXPECT_EQ(x.GetAttrCount(), 1);
    EXPECT_EQ(d.GetAttrValue("PROXY"), "p:1");
    EXPECT_EQ(d.GetAttrCount(), 1);
}

TEST_F(MigrateConfigTest, AgentDataDirFromInstallSettingsThenDefault) {
    EXPECT_EQ(MigrateConfigImpl::GetAgentDataDir(), MigrateConfigImpl::DefaultAgentDataDir);
    Write("install.conf", "# settings\nAgentDataDir = /opt/agent data\n");
    EXPECT_EQ(MigrateConfigImpl::GetAgentDataDir(), "/opt/agent data");
    ::setenv("KaAgentDataDir", "/from/env", 1);
    EXPECT_EQ(MigrateConfigImpl::GetAgentDataDir(), "/from/env");
}

TEST_F(MigrateConfigTest, BackslashesAreNormalised) {
    Write("old/dir/f.txt", "[DEFAULT]\nPROXY=a:1\n");
    KaPaxConfig::Configuration_t c;
    std::string winPath = root_ + "\\old\\/dir\\f.txt";
    LoadConfig("DEFAULT", winPath.c_str(), c, false);
    EXPECT_EQ(c.GetAttrValue("PROXY"), "a:1");
}

TEST_F(MigrateConfigTest, VerboseOutputMasksPasswords) {
    DefaultFile("[DEFAULT]\nSSL_PRIVATE_KEY_PASSWORD=secret123\nPROXY=p:1\n");
    testing::internal::CaptureStdout();
    EXPECT_EQ(MigrateConfig("DEFAULT", "", true), MigrateDone);
    std::string out = Unwrap(testing::internal::GetCapturedStdout());
    EXPECT_EQ(out.find("secret123"), std::string::npos) << out;
    EXPECT_NE(out.find("NOTE:    Migrating parameter to namespace nuv.http : SSL_PRIVATE_KEY_PASSWORD=********"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Migrating parameter to namespace nuv.http : PROXY=p:1"), std::string::npos);
    EXPECT_NE(out.find("Migration applied for namespaces: nuv.http, nuv.fx, and nuv.snf."), std::string::npos);
    // The store holds the real value.
    EXPECT_EQ(Read({"nuv.http"})["nuv.http"]["SSL_PRIVATE_KEY_PASSWORD"], "secret123");
}
