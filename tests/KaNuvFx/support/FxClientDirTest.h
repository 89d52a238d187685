// A fixture for the file-transfer client tests: a fresh local directory per test, removed
// afterwards, and short names for the texts and URIs the clients take.
#pragma once
#include <gtest/gtest.h>
#include <unistd.h>
#include <filesystem>
#include <string>
#include "KaPaxNet/URI_t.h"
#include "KaPaxStr/String_t.h"

namespace KaNuvFxTest {

class FxClientDirTest : public ::testing::Test {
protected:
    explicit FxClientDirTest(std::string prefix) : prefix_(std::move(prefix)) {}
    void SetUp() override {
        dir_ = (std::filesystem::temp_directory_path() /
                (prefix_ + std::to_string(::getpid()) + "-" + std::to_string(counter_++)))
                   .string();
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }
    static KaPaxStr::String_t S(const std::string& s) { return KaPaxStr::String_t(s.c_str()); }
    static KaPaxNet::URI_t U(const std::string& s) { return KaPaxNet::URI_t(s.c_str()); }

    std::string dir_;

private:
    std::string prefix_;
    static inline int counter_ = 0;
};

}  // namespace KaNuvFxTest
