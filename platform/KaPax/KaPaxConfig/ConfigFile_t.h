// The on-disk form of a namespace: <dbdir>/<group or "default">/<namespace>.cfg holding one
// "key=value" line per attribute, the value escaped (\\, \n, \r, \0). Also the name rules and
// limits that keep names inside the database directory and sizes bounded. Files may hold
// passwords: they are readable by their owner only.
#pragma once
#include <string>
#include <string_view>
#include <vector>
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
    // Warnings about namespace files are traced on this name with this mask.
    static constexpr const char* TraceName = "pax.config";
    static constexpr unsigned TraceWarningMask = 0x1;
    // Modes of the files and directories the store creates; an existing file gets FileMode when rewritten.
    static constexpr mode_t FileMode = 0600;
    static constexpr mode_t DirMode = 0700;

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
    // The file `text` rewritten to hold `attrs`: comments and lines that cannot be parsed stay as they
    // are (a hand-edited line is not lost), each stored key keeps its place, new keys follow in key order.
    static std::string Rewrite(const std::string& ns, std::string_view text, const AttrMap_t& attrs);
    // Malformed lines are skipped; their numbers (from 1) go to `rejected` when given.
    static AttrMap_t Parse(std::string_view text, std::vector<size_t>* rejected = nullptr);

    // Reads a namespace file (its bytes to `text` when given); an absent file (or directory) gives
    // false and an empty map. Anything but a regular file is refused without blocking (a FIFO or a
    // device). Failures throw KaPaxIo::IOException_t with the system's error text. Lines that cannot
    // be parsed are traced as a warning.
    static bool Read(const std::string& path, AttrMap_t& attrs, Stamp_t& stamp, std::string* text = nullptr);
    static Stamp_t Stat(const std::string& path);
    // Creates `path` and its missing parents with DirMode; throws KaPaxIo::IOException_t.
    static void MakeDirs(const std::string& path);

    // The system's text for an errno value.
    static std::string ErrorText(int err);
};

}  // namespace KaPaxConfig
