/*
 * Reads, parses and writes the key=value files that hold namespaces, and checks names, keys and
 * sizes against the store's limits. Read opens a path without blocking, refuses anything but a
 * regular file up to MaxFileBytes, reads it whole and hands the text to Parse. It also stamps the
 * file from fstat and traces the numbers of rejected lines. Rewrite takes text read earlier
 * together with the new attributes and keeps comments and unparseable lines in place. Failures are
 * raised as KaPaxIo::IOException_t with the system's error text.
 */
#include "KaPaxConfig/ConfigFile_t.h"
#include <cerrno>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include "KaPaxIo/FileDescriptor_t.h"
#include "KaPaxIo/IOException_t.h"
#include "KaPaxTrc/TraceRegistry_t.h"

namespace KaPaxConfig {

namespace {

// Builds the stamp from one stat result, so Stat and Read compare equal for an unchanged file.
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

// The next line of `text` without its line end (LF, or CR LF from files edited on other
// systems; a CR inside a value is escaped); `text` moves past it.
std::string_view NextLine(std::string_view& text) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The last line may have no LF; the whole rest of the text is then taken.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

bool IsCommentOrBlank(std::string_view line) { return line.empty() || line.front() == '#'; }

// False for a line the store cannot take: no '=', an invalid key, a bad escape, a value too long.
bool ParseLine(std::string_view line, std::string_view& key, std::string& value) {
    // The first '=' splits key from value, so a value may itself contain '='.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return false;
    key = line.substr(0, eq);
    return ConfigFile_t::IsValidKey(key) && ConfigFile_t::Unescape(line.substr(eq + 1), value) &&
           value.size() <= ConfigFile_t::MaxValueBytes;
}

void AppendLine(std::string& out, std::string_view key, std::string_view value) {
    out += key;
    out += '=';
    out += ConfigFile_t::Escape(value);
    out += '\n';
}

KaPaxTrc::TraceObj_t& Trace() {
    static KaPaxTrc::TraceObj_t& obj =
        KaPaxTrc::TraceRegistry_t::Instance().GetObject(ConfigFile_t::TraceName, KaPaxTrc::TraceObj_t::Ordinary);
    return obj;
}

}  // namespace

// A leading '.' is refused, which also rules out "." and ".." as path parts; '/' is never allowed.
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
    // Example: "/db" and "" give "/db/default".
    return dbDir + "/" + (group.empty() ? std::string("default") : group);
}

std::string ConfigFile_t::FilePath(const std::string& dbDir, const std::string& group, const std::string& ns) {
    return GroupDir(dbDir, group) + "/" + ns + ".cfg";
}

// Example: a value holding a backslash and a newline is written as four characters \\\n, keeping
// each value on one line.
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
        // A trailing lone backslash is malformed.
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
    for (const auto& [key, value] : attrs) AppendLine(out, key, value);
    return out;
}

AttrMap_t ConfigFile_t::Parse(std::string_view text, std::vector<size_t>* rejected) {
    AttrMap_t attrs;
    std::string value;
    size_t number = 0;
    while (!text.empty()) {
        std::string_view line = NextLine(text);
        ++number;
        if (IsCommentOrBlank(line)) continue;
        std::string_view key;
        // Once MaxAttrCount keys are stored, a new key is rejected but a known one can still be
        // replaced.
        if (!ParseLine(line, key, value) || (attrs.size() >= MaxAttrCount && attrs.find(key) == attrs.end())) {
            if (rejected) rejected->push_back(number);
            continue;
        }
        // A repeated key keeps the value of its last line.
        attrs.insert_or_assign(std::string(key), value);
    }
    return attrs;
}

std::string ConfigFile_t::Rewrite(const std::string& ns, std::string_view text, const AttrMap_t& attrs) {
    // With no earlier text, the file is written fresh with a header comment.
    if (text.empty()) return Serialize(ns, attrs);
    std::string out;
    out.reserve(text.size());
    // The views point into the keys of attrs, which outlive this set.
    std::set<std::string_view> written;
    std::string value;
    while (!text.empty()) {
        const size_t before = text.size();
        std::string_view line = NextLine(text);
        std::string_view key;
        if (IsCommentOrBlank(line) || !ParseLine(line, key, value)) {
            // Kept byte for byte, line end included; a last line gets one.
            std::string_view raw = line;
            // Consumed bytes beyond the line hold the CR and LF that NextLine removed; they are
            // copied back unchanged.
            if (before - text.size() > line.size()) raw = std::string_view(line.data(), before - text.size());
            out += raw;
            if (raw.empty() || raw.back() != '\n') out += '\n';
            continue;
        }
        auto it = attrs.find(key);
        // A key missing from attrs was removed; a later repeat of a key already written is
        // dropped, so each key appears once.
        if (it == attrs.end() || written.contains(it->first)) continue;  // removed, or a repeated key
        written.insert(it->first);
        AppendLine(out, it->first, it->second);
    }
    // Keys not yet in the file follow in map order, which is key order.
    for (const auto& [key, v] : attrs)
        if (!written.contains(key)) AppendLine(out, key, v);
    return out;
}

bool ConfigFile_t::Read(const std::string& path, AttrMap_t& attrs, Stamp_t& stamp, std::string* textOut) {
    attrs.clear();
    stamp = Stamp_t();
    // Without O_NONBLOCK, opening a FIFO would wait for a writer.
    KaPaxIo::FileDescriptor_t fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) {
        int err = errno;
        // A missing file, or a path part that is not a directory, means no namespace rather than
        // an error.
        if (err == ENOENT || err == ENOTDIR) return false;
        ThrowIo("Cannot open configuration file", path, err);
    }
    struct stat st;
    if (::fstat(fd.Get(), &st) != 0) ThrowIo("Cannot read configuration file", path, errno);
    if (!S_ISREG(st.st_mode)) {
        std::string text = "Cannot read configuration file " + path + ": not a regular file";
        throw KaPaxIo::IOException_t(text.c_str());
    }
    // Example: a file of 16 MiB plus one byte is refused with EFBIG before anything is read.
    if (st.st_size > MaxFileBytes) ThrowIo("Cannot read configuration file", path, EFBIG);
    std::string text;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd.Get(), buf, sizeof buf);
        if (n < 0) {
            // A read interrupted by a signal is retried.
            if (errno == EINTR) continue;
            ThrowIo("Cannot read configuration file", path, errno);
        }
        if (n == 0) break;
        // The file may grow while it is read; the size check above is not enough.
        if (text.size() + static_cast<size_t>(n) > static_cast<size_t>(MaxFileBytes))
            ThrowIo("Cannot read configuration file", path, EFBIG);
        text.append(buf, static_cast<size_t>(n));
    }
    // The stamp comes from the fstat taken before reading, so a change during the read shows as a
    // later stamp mismatch.
    stamp = StampOf(st);
    std::vector<size_t> rejected;
    attrs = Parse(text, &rejected);
    // The line's text is not traced: it may hold a password.
    if (!rejected.empty() && Trace().IsEnabled(TraceWarningMask)) {
        for (size_t number : rejected) {
            std::string line = "Warning: configuration file " + path + " line " + std::to_string(number) +
                               " cannot be parsed; it is ignored and kept as it is";
            Trace().Trace(TraceWarningMask, line.c_str(), __FILE__, __LINE__);
        }
    }
    if (textOut) *textOut = std::move(text);
    return true;
}

ConfigFile_t::Stamp_t ConfigFile_t::Stat(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return Stamp_t();
    return StampOf(st);
}

void ConfigFile_t::MakeDirs(const std::string& path) {
    // The search starts at 1, so a leading '/' does not produce an empty part; "/a/b" creates "/a"
    // and then "/a/b".
    for (size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1)) {
        std::string part = pos == std::string::npos ? path : path.substr(0, pos);
        if (::mkdir(part.c_str(), DirMode) != 0) {
            int err = errno;
            struct stat st;
            // An existing path is accepted only if stat shows it is a directory.
            if (err != EEXIST) ThrowIo("Cannot create directory", part, err);
            if (::stat(part.c_str(), &st) != 0) ThrowIo("Cannot access directory", part, errno);
            if (!S_ISDIR(st.st_mode)) ThrowIo("Cannot create directory", part, ENOTDIR);
        }
        if (pos == std::string::npos) return;
    }
}

std::string ConfigFile_t::ErrorText(int err) { return std::system_category().message(err); }

}  // namespace KaPaxConfig
