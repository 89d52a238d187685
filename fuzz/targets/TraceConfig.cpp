// Fuzz target for the trace settings ("name=mask,..." as in KANUV_TRACE_CFG) and the trace
// line writer. The input's first line is the settings, the rest a text to trace. The same
// settings read twice give the same masks, objects made before and after agree with the
// registry, empty settings turn every name off, and a traced text is exactly one line of the
// trace file whatever bytes it holds.
#include <sys/stat.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "KaPaxTrc/TraceObj_t.h"
#include "KaPaxTrc/TraceRegistry_t.h"
#include "fuzz/FuzzCheck.h"
#include "fuzz/FuzzSupport.h"

namespace FuzzTraceConfig_ns {

using KaPaxTrc::TraceRegistry_t;

constexpr size_t MaxInput = 128 * 1024;
// Names looked at after the settings are read, at most.
constexpr size_t MaxNamesChecked = 64;

const std::string& ScratchFile() {
    static const KaNuvFuzz::ScratchFile_t file("trace");
    return file.Path();
}

// The names the settings mention (what stands before each '='), trimmed, at most MaxNamesChecked.
std::vector<std::string> MentionedNames(const std::string& cfg) {
    std::vector<std::string> names;
    size_t from = 0;
    while (from <= cfg.size() && names.size() < MaxNamesChecked) {
        size_t comma = cfg.find(',', from);
        std::string entry = cfg.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        size_t eq = entry.find('=');
        if (eq != std::string::npos) {
            std::string name = entry.substr(0, eq);
            const size_t b = name.find_first_not_of(" \t");
            name = b == std::string::npos ? std::string() : name.substr(b, name.find_last_not_of(" \t") - b + 1);
            if (!name.empty() && name != "*" && name.size() <= TraceRegistry_t::MaxNameBytes) names.push_back(name);
        }
        if (comma == std::string::npos) break;
        from = comma + 1;
    }
    return names;
}

}  // namespace FuzzTraceConfig_ns

int FuzzTraceConfig(const uint8_t* data, size_t size) {
    using namespace FuzzTraceConfig_ns;
    if (size > MaxInput) return 0;
    std::string input(reinterpret_cast<const char*>(data), size);
    const size_t nl = input.find('\n');
    std::string cfg = input.substr(0, nl);
    cfg = cfg.substr(0, cfg.find('\0'));
    const std::string text = nl == std::string::npos ? std::string() : input.substr(nl + 1);
    TraceRegistry_t& registry = TraceRegistry_t::Instance();
    const std::vector<std::string> names = MentionedNames(cfg);

    const int bad = registry.Configure(cfg.c_str());
    KANUV_FUZZ_CHECK(bad >= 0 && static_cast<size_t>(bad) <= cfg.size() / 2 + 1);
    std::vector<unsigned> masks;
    for (const std::string& n : names) masks.push_back(registry.GetMask(n.c_str()));
    KANUV_FUZZ_CHECK(registry.Configure(cfg.c_str()) == bad);
    for (size_t i = 0; i < names.size(); ++i) KANUV_FUZZ_CHECK(registry.GetMask(names[i].c_str()) == masks[i]);
    // An object of a mentioned name carries the registry's mask (the object count is bounded:
    // objects of a name are made once, and names past the bound share one object).
    if (!names.empty()) {
        KaPaxTrc::TraceObj_t& obj = registry.GetObject(names[0].c_str(), KaPaxTrc::TraceObj_t::Ordinary);
        if (*obj.GetName()) KANUV_FUZZ_CHECK(obj.GetMask() == masks[0]);
    }

    // The text as one line of the trace file; standard error takes the lines again afterwards.
    if (::truncate(ScratchFile().c_str(), 0) == 0 && registry.SetOutputFile(ScratchFile().c_str())) {
        static KaPaxTrc::TraceObj_t& writer = registry.GetObject("fuzz.writer", KaPaxTrc::TraceObj_t::Ordinary);
        registry.Write(writer, 1, text.c_str(), __FILE__, __LINE__);
        registry.SetOutputFile(nullptr);
        std::ifstream in(ScratchFile(), std::ios::binary);
        const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        KANUV_FUZZ_CHECK(!line.empty() && line.back() == '\n');
        for (size_t i = 0; i + 1 < line.size(); ++i)
            KANUV_FUZZ_CHECK(static_cast<unsigned char>(line[i]) >= 0x20 && line[i] != 0x7f);
        KANUV_FUZZ_CHECK(line.size() <= TraceRegistry_t::MaxLineTextBytes + 512);
    }

    KANUV_FUZZ_CHECK(registry.Configure("") == 0);
    for (const std::string& n : names) KANUV_FUZZ_CHECK(registry.GetMask(n.c_str()) == 0);
    return 0;
}
