// A fresh product root for one test: a new temporary directory made the root of
// KaPaxRuntime::Dir_t, removed again at the end of the test.
#pragma once
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include "KaPaxRuntime/Dir_t.h"

class TempRoot_t {
public:
    TempRoot_t() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "kapax-test-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
        KaPaxRuntime::Dir_t::SetRoot(path_.c_str());
    }
    ~TempRoot_t() {
        KaPaxRuntime::Dir_t::SetRoot(nullptr);
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempRoot_t(const TempRoot_t&) = delete;
    TempRoot_t& operator=(const TempRoot_t&) = delete;

    const std::string& Path() const { return path_; }
    std::string DbDir() const { return path_ + "/conf/db"; }
    std::string NsFile(const std::string& ns, const std::string& group = "default") const {
        return DbDir() + "/" + group + "/" + ns + ".cfg";
    }

    static std::string ReadFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    // Replaces a file the way an editor or another tool would: write aside, then rename.
    static void WriteFile(const std::string& path, const std::string& text) {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::string tmp = path + ".edit";
        {
            std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
            out << text;
        }
        std::filesystem::rename(tmp, path);
    }

private:
    std::string path_;
};
