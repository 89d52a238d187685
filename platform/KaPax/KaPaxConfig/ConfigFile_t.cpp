#include "KaPaxConfig/ConfigFile_t.h"
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include "KaPaxIo/FileDescriptor_t.h"
#include "KaPaxIo/IOException_t.h"

namespace KaPaxConfig {

namespace {

ConfigFile_t::Stamp_t StampOf(const struct stat& st) {
    ConfigFile_t::Stamp_t s;
    s.exists = true;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = static_cast<long long>(st.st_size);
    s.mtimeSec = static_cast<long long>(st.st_mtim.tv_sec);
    s.mtimeNsec = static_cast<long long>(st.st_mtim.tv_nsec);
    return s;
}

[[noreturn]] void ThrowIo(const std::string& what, const std::string& path, int err) {
    std::string text = what + " " + path + ": " + ConfigFile_t::ErrorText(err);
    throw KaPaxIo::IOException_t(text.c_str());
}

}  // namespace

bool ConfigFile_t::IsValidName(std::string_view name) {
    if (name.empty() || name.size() > MaxNameBytes || name.front() == '.') return false;
    for (unsigned char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                  c == '-';
        if (!ok) return false;
    }
    return true;
}

bool ConfigFile_t::IsValidKey(std::string_view key) {
    if (key.empty() || key.size() > MaxKeyBytes) return false;
    for (unsigned char c : key)
        if (c == '=' || c < 0x20 || c == 0x7f) return false;
    return true;
}

std::string ConfigFile_t::GroupDir(const std::string& dbDir, const std::string& group) {
    return dbDir + "/" + (group.empty() ? std::string("default") : group);
}

std::string ConfigFile_t::FilePath(const std::string& dbDir, const std::string& group, const std::string& ns) {
    return GroupDir(dbDir, group) + "/" + ns + ".cfg";
}

std::string ConfigFile_t::Escape(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\0': out += "\\0"; break;
            default: out += c;
        }
    }
    return out;
}

bool ConfigFile_t::Unescape(std::string_view text, std::string& value) {
    value.clear();
    value.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c != '\\') {
            value += c;
            continue;
        }
        if (++i == text.size()) return false;
        switch (text[i]) {
            case '\\': value += '\\'; break;
            case 'n': value += '\n'; break;
            case 'r': value += '\r'; break;
            case '0': value += '\0'; break;
            default: return false;
        }
    }
    return true;
}

std::string ConfigFile_t::Serialize(const std::string& ns, const AttrMap_t& attrs) {
    std::string out = "# Configuration namespace " + ns + "\n";
    for (const auto& [key, value] : attrs) {
        out += key;
        out += '=';
        out += Escape(value);
        out += '\n';
    }
    return out;
}

AttrMap_t ConfigFile_t::Parse(std::string_view text) {
    AttrMap_t attrs;
    std::string value;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        // Files edited on other systems may end lines with CR; a CR in a value is escaped.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty() || line.front() == '#') continue;
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = line.substr(0, eq);
        if (!IsValidKey(key) || !Unescape(line.substr(eq + 1), value) || value.size() > MaxValueBytes) continue;
        if (attrs.size() >= MaxAttrCount && attrs.find(key) == attrs.end()) continue;
        attrs.insert_or_assign(std::string(key), value);
    }
    return attrs;
}

bool ConfigFile_t::Read(const std::string& path, AttrMap_t& attrs, Stamp_t& stamp) {
    attrs.clear();
    stamp = Stamp_t();
    KaPaxIo::FileDescriptor_t fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        int err = errno;
        if (err == ENOENT || err == ENOTDIR) return false;
        ThrowIo("Cannot open configuration file", path, err);
    }
    struct stat st;
    if (::fstat(fd.Get(), &st) != 0) ThrowIo("Cannot read configuration file", path, errno);
    if (!S_ISREG(st.st_mode)) ThrowIo("Cannot read configuration file", path, EINVAL);
    if (st.st_size > MaxFileBytes) ThrowIo("Cannot read configuration file", path, EFBIG);
    std::string text;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd.Get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ThrowIo("Cannot read configuration file", path, errno);
        }
        if (n == 0) break;
        // The file may grow while it is read; the size check above is not enough.
        if (text.size() + static_cast<size_t>(n) > static_cast<size_t>(MaxFileBytes))
            ThrowIo("Cannot read configuration file", path, EFBIG);
        text.append(buf, static_cast<size_t>(n));
    }
    stamp = StampOf(st);
    attrs = Parse(text);
    return true;
}

ConfigFile_t::Stamp_t ConfigFile_t::Stat(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return Stamp_t();
    return StampOf(st);
}

std::string ConfigFile_t::ErrorText(int err) { return std::system_category().message(err); }

}  // namespace KaPaxConfig
