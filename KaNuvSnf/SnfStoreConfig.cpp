/*
 * Gathers the store's settings from three configuration levels and turns them into usable values.
 * SnfConfigLevels bundles the passed configuration, the extension configuration and the "nuv.snf"
 * namespace, all opened for one resource group, and answers lookups from the first level that has
 * a value. Read opens those levels once, takes the application name from the runtime or the
 * configuration, and derives the buffer directory and the two numeric limits from the text values.
 */
#include "KaNuvSnf/SnfStoreConfig.h"
#include <cctype>
#include <climits>
#include <string>
#include "KaNuvHttp/common/HttpExtensionConfig.h"
#include "KaNuvSnf/SnfConfigLevels.h"
#include "KaPaxConfig/ConfigNamespace_t.h"
#include "KaPaxIo/File_t.h"
#include "KaPaxRuntime/App_t.h"
#include "KaPaxRuntime/Dir_t.h"

namespace KaNuvSnf {

using KaPaxConfig::Configuration_t;
using KaPaxStr::String_t;

namespace {

// Where the buffers live below the data directory when no BUFFER_PATH is set.
constexpr char DefaultBufferDirectory[] = "datafiles/nuv/snf";

// Null and empty strings both count as "not set", so a null attribute never stops a fallback.
bool HasText(const String_t& s) { return !s.IsNull() && !s.IsEmpty(); }

}  // namespace

SnfConfigLevels SnfConfigLevels::Open(const Configuration_t& cfg) {
    // The group comes from the passed configuration's HARG_ID; with no configuration or an empty
    // attribute, the application's resource group is used, so both opened levels always get a
    // group.
    String_t group = cfg.IsNull() ? String_t("") : String_t(cfg.GetAttrValue("HARG_ID"));
    if (!HasText(group)) group = KaPaxRuntime::App_t::GetKAResourceGroup();
    SnfConfigLevels levels;
    levels.passed = cfg;
    levels.extension = KaNuvHttp::HttpExtensionConfig::Open("nuv.snf.ext", group);
    levels.base = KaPaxConfig::ConfigNamespace_t(String_t("nuv.snf"), group).Open();
    return levels;
}

// The levels are tried from the most specific to the most general, and null levels are skipped;
// with no value anywhere the result is an empty string.
String_t SnfConfigLevels::Value(const char* key) const {
    for (const Configuration_t* level : {&passed, &extension, &base}) {
        if (level->IsNull()) continue;
        String_t v = level->GetAttrValue(key);
        if (!v.IsEmpty()) return v;
    }
    return String_t("");
}

// Zero stands for "not set" here, so an explicit 0 at a higher level cannot override a non-zero
// value below it.
int SnfConfigLevels::Int(const char* key) const {
    for (const Configuration_t* level : {&passed, &extension, &base}) {
        if (level->IsNull()) continue;
        if (const int v = level->GetInt(key); v != 0) return v;
    }
    return 0;
}

int SnfStoreConfig::NonNegative(const String_t& text) {
    const std::string s = text.IsNull() ? std::string() : text.Std();
    size_t i = 0;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    long long value = 0;
    for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
        // Before this multiply the value is at most INT_MAX, so the long long cannot overflow.
        value = value * 10 + (s[i] - '0');
        // Past the int range the value only grows: it is held there.
        if (value > INT_MAX) {
            value = INT_MAX;
            break;
        }
    }
    // Examples: "  42kB" gives 42, "-5" gives 0, "abc" gives 0, "99999999999" gives INT_MAX.
    return negative ? 0 : static_cast<int>(value);
}

String_t SnfStoreConfig::BufferPath(const String_t& value, const String_t& appName) {
    const std::string app = HasText(appName) ? appName.Std() : std::string();
    // A separator is put between the directory and the application name only when the name is set
    // and does not start with '/'; for "app" the suffix is "/app".
    const std::string joint = app.empty() || app.front() == '/' ? std::string() : std::string("/");
    std::string path;
    if (!HasText(value)) {
        path =
            KaPaxRuntime::Dir_t::Path(KaPaxRuntime::Dir_t::Data, String_t(DefaultBufferDirectory + joint + app)).Std();
    } else {
        path = value.Std();
        // The value has text, so front() is safe; rootedness is taken before the trailing
        // separators are stripped.
        const bool rooted = path.front() == '/';
        while (!path.empty() && path.back() == '/') path.pop_back();
        path = KaPaxIo::File_t(String_t(path + joint + app)).GetPath().Std();
        // A value made of separators alone names the root directory.
        if (path.empty() && rooted) path = "/";
    }
    // An empty result becomes "/", and a single '/' is added only when one is not there already.
    if (path.empty() || path.back() != '/') path += '/';
    return String_t(path);
}

SnfStoreConfig SnfStoreConfig::Read(const Configuration_t& cfg) {
    const SnfConfigLevels levels = SnfConfigLevels::Open(cfg);

    // The runtime application name is preferred, then the APP_NAME attribute, then the
    // configuration's namespace.
    String_t app = KaPaxRuntime::App_t::GetName();
    if (!HasText(app) && !cfg.IsNull()) app = cfg.GetAttrValue("APP_NAME");
    if (!HasText(app) && !cfg.IsNull()) app = cfg.GetNamespace();

    SnfStoreConfig out;
    out.bufferPath = BufferPath(levels.Value("BUFFER_PATH"), app);
    // A missing value reaches NonNegative as an empty text and so gives 0.
    out.maxBufferSize = NonNegative(levels.Value("MAX_FILE_BUFFER_SIZE"));
    out.priorityBoundary = NonNegative(levels.Value("PRIORITY_BOUNDARY"));
    return out;
}

}  // namespace KaNuvSnf
