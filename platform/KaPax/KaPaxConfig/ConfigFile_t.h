// The on-disk form of a namespace: <dbdir>/<group or "default">/<namespace>.cfg holding one
// "key=value" line per attribute, the value escaped (\\, \n, \r, \0). Also the name rules and
// limits that keep names inside the database directory and sizes bounded.
#pragma once
#include <string>
#include <string_view>
#include <sys/types.h>
#include "KaPaxConfig/ConfigImpl_t.h"

namespace KaPaxConfig {

class ConfigFile_t {
public:
    static constexpr size_t MaxNameBytes = 200;
    static constexpr size_t MaxKeyBytes = 1024;
    static constexpr size_t MaxValueBytes = 1024 * 1024;
    static constexpr size_t MaxAttrCount = 65536;
    static constexpr long long MaxFileBytes = 16LL * 1024 * 1024;

    // Identity of a file's content as far as stat tells: a rewrite by rename or in place changes it.
    struct Stamp_t {
        bool exists = false;
        dev_t dev = 0;
        ino_t ino = 0;
        long long size = 0;
        long long mtimeSec = 0;
        long long mtimeNsec = 0;
        bool operator==(const Stamp_t&) const = default;
    };

    // Letters, digits, '.', '_' and '-', not beginning with '.', 1..MaxNameBytes bytes.
    static bool IsValidName(std::string_view name);
    // 1..MaxKeyBytes bytes without '=' and control characters.
    static bool IsValidKey(std::string_view key);
    // "default" for the default group ("").
    static std::string GroupDir(const std::string& dbDir, const std::string& group);
    static std::string FilePath(const std::string& dbDir, const std::string& group, const std::string& ns);

    static std::string Escape(std::string_view value);
    // False for a malformed escape sequence.
    static bool Unescape(std::string_view text, std::string& value);
    static std::string Serialize(const std::string& ns, const AttrMap_t& attrs);
    // Malformed lines are skipped.
    static AttrMap_t Parse(std::string_view text);

    // Reads a namespace file; an absent file (or directory) gives false and an empty map.
    // Other failures throw KaPaxIo::IOException_t with the system's error text.
    static bool Read(const std::string& path, AttrMap_t& attrs, Stamp_t& stamp);
    static Stamp_t Stat(const std::string& path);

    // The system's text for an errno value.
    static std::string ErrorText(int err);
};

}  // namespace KaPaxConfig
