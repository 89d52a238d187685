// Fuzz target for the configuration store's file reader. The input is the text of a namespace
// file. What it reads must be valid keys with bounded values; writing those back and reading
// again gives the same attributes, whether the file is written afresh or rewritten in place
// (comments and lines that cannot be read kept); the file on disk reads as the text does.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "KaPaxConfig/ConfigFile_t.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzSupport.h"

namespace FuzzConfigFile_ns {

using KaPaxConfig::AttrMap_t;
using KaPaxConfig::ConfigFile_t;

constexpr size_t MaxInput = 256 * 1024;

const std::string& ScratchFile() {
    static const KaNuvFuzz::ScratchFile_t file("config");
    return file.Path();
}

bool WriteFile(const std::string& path, const std::string& text) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace FuzzConfigFile_ns

int FuzzConfigFile(const uint8_t* data, size_t size) {
    using namespace FuzzConfigFile_ns;
    if (size > MaxInput) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<size_t> rejected;
    const AttrMap_t attrs = ConfigFile_t::Parse(text, &rejected);
    KANUV_FUZZ_CHECK(attrs.size() <= ConfigFile_t::MaxAttrCount);
    for (const auto& [key, value] : attrs) {
        KANUV_FUZZ_CHECK(ConfigFile_t::IsValidKey(key));
        KANUV_FUZZ_CHECK(value.size() <= ConfigFile_t::MaxValueBytes);
        std::string back;
        KANUV_FUZZ_CHECK(ConfigFile_t::Unescape(ConfigFile_t::Escape(value), back) && back == value);
    }
    for (size_t i = 1; i < rejected.size(); ++i) KANUV_FUZZ_CHECK(rejected[i - 1] < rejected[i]);
    KANUV_FUZZ_CHECK(ConfigFile_t::Parse(ConfigFile_t::Serialize("fuzz", attrs)) == attrs);
    const std::string rewritten = ConfigFile_t::Rewrite("fuzz", text, attrs);
    KANUV_FUZZ_CHECK(ConfigFile_t::Parse(rewritten) == attrs);
    // Rewriting what was rewritten changes nothing.
    KANUV_FUZZ_CHECK(ConfigFile_t::Rewrite("fuzz", rewritten, attrs) == rewritten);
    // One attribute less: the rest stays.
    if (!attrs.empty()) {
        AttrMap_t fewer = attrs;
        fewer.erase(fewer.begin());
        KANUV_FUZZ_CHECK(ConfigFile_t::Parse(ConfigFile_t::Rewrite("fuzz", text, fewer)) == fewer);
    }
    if (WriteFile(ScratchFile(), text)) {
        AttrMap_t read;
        ConfigFile_t::Stamp_t stamp;
        std::string bytes;
        KANUV_FUZZ_CHECK(ConfigFile_t::Read(ScratchFile(), read, stamp, &bytes));
        KANUV_FUZZ_CHECK(read == attrs && bytes == text && stamp.exists);
    }
    return 0;
}
