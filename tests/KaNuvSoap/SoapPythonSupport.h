// Running Debian's Python on documents the SOAP suites write: a scratch directory that
// goes with the test, and one run of a script with its output.
#pragma once
#include <gtest/gtest.h>
#include <stdlib.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace KaNuvSoapTest {

inline const char* const Python = "/usr/bin/python3";

class ScratchDir {
public:
    ScratchDir() {
        char name[] = "/tmp/kanuv-soap-py-XXXXXX";
        if (mkdtemp(name) != nullptr) path = name;
    }
    ~ScratchDir() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::string Write(const std::string& name, const std::string& content) const {
        const std::string file = path + "/" + name;
        std::ofstream(file, std::ios::binary) << content;
        return file;
    }
    std::string path;
};

// The script's standard output without trailing line feeds; a failing run fails the test.
inline std::string RunPython(const std::string& script, const std::string& argument) {
    const std::string command = std::string(Python) + " " + script + " " + argument;
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return output;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    EXPECT_EQ(pclose(pipe), 0) << command;
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
}

}  // namespace KaNuvSoapTest
