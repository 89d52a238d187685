// Replays the corpus of a fuzz target (fuzz/corpus/<name>/, found through
// KANUV_TEST_SRC) through the target's function in the ordinary test run, so
// that every input once found to crash keeps being tried. A test file adds a
// target with two lines:
//   #include "fuzz/targets/Uri.cpp"
//   KANUV_FUZZ_REPLAY(Uri)
#pragma once
#include <gtest/gtest.h>
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace KaNuvTest {

using FuzzFunction_t = int (*)(const uint8_t* data, size_t size);

// Corpus files are small; a larger one is a mistake in the tree.
constexpr std::uintmax_t MaxCorpusFile = 1024 * 1024;

inline void ReplayCorpus(const char* name, FuzzFunction_t target) {
    const char* root = std::getenv("KANUV_TEST_SRC");
    ASSERT_NE(root, nullptr) << "KANUV_TEST_SRC must name the source tree";
    std::string dirName(name);
    std::transform(dirName.begin(), dirName.end(), dirName.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::filesystem::path dir = std::filesystem::path(root) / "fuzz" / "corpus" / dirName;
    ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;

    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    ASSERT_FALSE(files.empty()) << "empty corpus " << dir;

    for (const auto& file : files) {
        ASSERT_LE(std::filesystem::file_size(file), MaxCorpusFile) << file;
        std::ifstream in(file, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        static const uint8_t none = 0;
        try {
            target(bytes.empty() ? &none : bytes.data(), bytes.size());
        } catch (const std::exception& e) {
            ADD_FAILURE() << file.filename() << ": " << e.what();
        } catch (...) {
            ADD_FAILURE() << file.filename() << ": unknown exception";
        }
    }
}

}  // namespace KaNuvTest

#define KANUV_FUZZ_REPLAY(Name)                       \
    int Fuzz##Name(const uint8_t* data, size_t size); \
    TEST(FuzzReplay, Name) { ::KaNuvTest::ReplayCorpus(#Name, &Fuzz##Name); }
