// Shared pieces of the store-and-forward tests: a private configuration root, one fresh directory
// per test, the "nuv.snf" keys set in memory, whole-file reads, and the log's lines (SnfLogLines.h).
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>
#include "KaPaxConfig/ConfigUpdate_t.h"
#include "KaNuvSnf/support/SnfLogLines.h"
#include "KaPaxLog/Log_t.h"
#include "KaPaxRuntime/App_t.h"
#include "KaPaxRuntime/Dir_t.h"

namespace KaNuvSnfTest {

inline std::string MakeTempDir(const char* stem) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(stem) + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// The configuration store of these tests, set once per process and removed at its end.
inline const std::string& TestRoot() {
    static const std::string root = [] {
        std::string r = MakeTempDir("kanuv-snf-root");
        KaPaxRuntime::Dir_t::SetRoot(r.c_str());
        return r;
    }();
    struct Remover {
        ~Remover() {
            std::error_code ignored;
            std::filesystem::remove_all(TestRoot(), ignored);
        }
    };
    static Remover remover;
    return root;
}

// Sets (or with a null value removes) a key of "nuv.snf" in this process's memory.
inline void SetSnfKey(const char* key, const char* value) {
    TestRoot();
    KaPaxConfig::ConfigUpdate_t update(KaPaxRuntime::App_t::GetKAResourceGroup());
    if (value)
        update.SetAttr("nuv.snf", key, value);
    else
        update.RemoveAttr("nuv.snf", key);
    update.Apply(false);
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// A fresh directory for each test, removed after it; SYNC_FILES_ON_FLUSH back to its default.
class DirFixture : public testing::Test {
protected:
    void SetUp() override {
        TestRoot();
        dir_ = MakeTempDir("kanuv-snf");
    }
    void TearDown() override {
        SetSnfKey("SYNC_FILES_ON_FLUSH", nullptr);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

    std::string dir_;
};

}  // namespace KaNuvSnfTest
