/*
 * Reads the keys of one section from a configuration file into a Configuration_t and follows
 * INCLUDE lines. The constructor resolves the file name, records it in a Budget_t shared by the
 * whole INCLUDE chain, and calls Read. Read loads the file into memory through ReadInput, then
 * parses it as nodeinfo (key(section) value lines, '#' comments) or as INI ([section] headers,
 * key=value lines, ';' comments). Each accepted pair goes through Take, and each INCLUDE builds a
 * nested reader on the same configuration and budget, bounded by depth, file count and total
 * bytes.
 */
#include "KaNuvCore/MigrateConfigImpl.h"
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include "KaNuvCore/Messages.h"
#include "KaNuvCore/TraceSite.h"
#include "KaPaxIo/File_t.h"
#include "KaPaxIo/CharArrayInputStream_t.h"
#include "KaPaxIo/FileDescriptor_t.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxNet/MalformedURIException_t.h"
#include "KaPaxRuntime/Dir_t.h"
#include "KaPaxRuntime/Env_t.h"

using KaPaxArray::CharArray_t;

namespace KaNuvCore {

namespace {

// Guards gInstallSettingsFile, which SetInstallSettingsFile can replace while GetAgentDataDir
// reads it.
std::mutex gInstallMutex;
std::string gInstallSettingsFile = MigrateConfigImpl::DefaultInstallSettingsFile;

// Only spaces are trimmed; tabs stay part of keys and values.
std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

// Backslashes become '/', except one directly before '/', which goes.
std::string NormalisePath(std::string_view path) {
    // For example a\b\/c becomes a/b/c: the first backslash turns into '/', and the second,
    // directly before '/', is dropped.
    std::string out;
    out.reserve(path.size());
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '\\') {
            if (i + 1 < path.size() && path[i + 1] == '/') continue;
            out += '/';
        } else {
            out += path[i];
        }
    }
    return out;
}

// The identity of a file along an INCLUDE chain: its real path when it exists.
std::string FileIdentity(const std::string& path) {
    char buf[PATH_MAX];
    // realpath resolves symbolic links and dot segments, so two spellings of one file compare
    // equal; when it fails, for instance for a missing file, the path is used as given.
    if (::realpath(path.c_str(), buf)) return buf;
    return path;
}

}  // namespace

// An empty name means default.txt under the data directory, the exact name nodeinfo means the
// agent data directory's nodeinfo file, and any other name is used as given; every result is
// normalised.
std::string MigrateConfigImpl::ResolvePath(const std::string& name) {
    if (name.empty())
        return NormalisePath(KaPaxRuntime::Dir_t::Path(KaPaxRuntime::Dir_t::Data, "/conf/NUV/default.txt").Std());
    if (name == "nodeinfo") return NormalisePath(GetAgentDataDir().ToStdString() + "/conf/Rix/nodeinfo");
    return NormalisePath(name);
}

void MigrateConfigImpl::SetInstallSettingsFile(const char* path) {
    std::lock_guard<std::mutex> lock(gInstallMutex);
    gInstallSettingsFile = path ? path : DefaultInstallSettingsFile;
}

// The KaAgentDataDir environment variable wins when set. Otherwise the first settings line of the
// form AgentDataDir = value with a non-empty value is used, and a missing file or no such line
// gives the default.
CharArray_t MigrateConfigImpl::GetAgentDataDir() {
    KaPaxStr::String_t env = KaPaxRuntime::Env_t::Get("KaAgentDataDir");
    if (env.IsNotNull()) return env.ToCharArray();
    std::string settings;
    {
        std::lock_guard<std::mutex> lock(gInstallMutex);
        // Copied under the lock, so the settings file itself is read without holding the mutex.
        settings = gInstallSettingsFile;
    }
    std::ifstream in(settings);
    std::string line;
    while (std::getline(in, line)) {
        std::string_view l = TrimBlanks(line);
        // Example: '  AgentDataDir = /data  ' trims to 'AgentDataDir = /data', the rest after 12
        // characters trims to '= /data', and the value after '=' trims to /data. A line like
        // AgentDataDirX=1 fails the '=' test and is skipped.
        if (l.starts_with("AgentDataDir")) {
            std::string_view rest = TrimBlanks(l.substr(12));
            if (!rest.empty() && rest.front() == '=') {
                std::string_view value = TrimBlanks(rest.substr(1));
                if (!value.empty()) return CharArray_t(value);
            }
        }
    }
    return CharArray_t(DefaultAgentDataDir);
}

// Info and Note go to stdout with FormatText added, and every other type goes to stderr; the same
// text is also traced under traceMask, and the stream is flushed at once.
void MigrateConfigImpl::Print(const KaPaxMsg::Message_t& message, I18NTools::MsgType type, unsigned traceMask) {
    const bool toOut = type == I18NTools::Info || type == I18NTools::Note;
    int flags = KaPaxMsg::FormatConsole;
    if (toOut) flags |= KaPaxMsg::FormatText;
    KaPaxStr::String_t text = message.Format(flags);
    NUV_TRACE(GetNuvTracer, traceMask, text);
    KaPaxStr::MBS_t out(I18NTools::FormatStdOutput(text, type));
    std::FILE* stream = toOut ? stdout : stderr;
    std::fprintf(stream, "%s", out.c_str());
    std::fflush(stream);
}

MigrateConfigImpl::MigrateConfigImpl(const char* section, const char* file, KaPaxConfig::Configuration_t configuration,
                                     bool verbose)
    : MigrateConfigImpl(section, file, std::move(configuration), verbose, nullptr) {}

MigrateConfigImpl::MigrateConfigImpl(const char* sectionName, const char* file, KaPaxConfig::Configuration_t config,
                                     bool beVerbose, Budget_t* budget)
    : section_(sectionName), configuration_(std::move(config)), verbose_(beVerbose), budget_(budget) {
    fileName_ = CharArray_t(ResolvePath(file ? file : ""));

    // A top-level reader gets no budget and uses this local one, which outlives the whole nested
    // reading because Read runs inside the constructor.
    Budget_t own;
    if (!budget_) budget_ = &own;
    // The file counts toward the file limit before it is read. Its identity stays on openFiles
    // only while it is being read and is popped on both the normal and the throwing path, so later
    // sibling INCLUDEs do not see it as a cycle.
    ++budget_->files;
    budget_->openFiles.push_back(FileIdentity(fileName_.ToStdString()));
    try {
        Read();
    } catch (...) {
        budget_->openFiles.pop_back();
        throw;
    }
    budget_->openFiles.pop_back();
}

CharArray_t MigrateConfigImpl::ReadInput(const std::string& path, Budget_t& budget) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    KaPaxIo::FileDescriptor_t fd;
    do {
        fd.Reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    } while (!fd && errno == EINTR);
    if (!fd)
        NUV_THROW(KaPaxIo::FileNotFoundException_t, Http,
                  Messages::Error(Messages::MigrateCannotOpen) << path << std::strerror(errno));
    struct stat st;
    if (::fstat(fd.Get(), &st) != 0)
        NUV_THROW(KaPaxIo::FileNotFoundException_t, Http,
                  Messages::Error(Messages::MigrateCannotOpen) << path << std::strerror(errno));
    // A directory is reported as not found, so callers treat it like a missing file; other
    // non-regular files raise IOException_t instead.
    if (S_ISDIR(st.st_mode))
        NUV_THROW(KaPaxIo::FileNotFoundException_t, Http,
                  Messages::Error(Messages::MigrateCannotOpen) << path << std::strerror(EISDIR));
    // A device could be read forever.
    if (!S_ISREG(st.st_mode))
        NUV_THROW(KaPaxIo::IOException_t, Http, Messages::Error(Messages::MigrateNotRegularFile) << path);
    std::string data;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd.Get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0)
            NUV_THROW(KaPaxIo::IOException_t, Http,
                      Messages::Error(Messages::MigrateCannotOpen) << path << std::strerror(errno));
        if (n == 0) break;
        // Counted as read, so that a file that grows while it is read is bounded too.
        budget.bytes += n;
        // budget.bytes is shared by every file of one reading, and only going past
        // MaxBytesPerReading throws, so a total of exactly the limit is accepted.
        if (budget.bytes > MaxBytesPerReading)
            NUV_THROW(KaPaxIo::IOException_t, Http,
                      Messages::Error(Messages::MigrateTooMuchInput) << std::to_string(MaxBytesPerReading) << path);
        data.append(buf, static_cast<size_t>(n));
    }
    return CharArray_t(std::string_view(data));
}

void MigrateConfigImpl::Read() {
    NUV_TRACE(GetNuvTracer, 1, "MigrateConfigImpl::MigrateConfigImpl(): Opening file: " << fileName_.c_str());
    input_ = KaPaxIo::DataInputStream_t(KaPaxIo::CharArrayInputStream_t(ReadInput(fileName_.ToStdString(), *budget_)));
    NUV_TRACE(GetNuvTracer, 1, "MigrateConfig():Configuration file " << fileName_.c_str() << " opened for migration.");
    if (verbose_) Print(Messages::Info(Messages::MigrateFileOpened) << fileName_, I18NTools::Note, 9);

    // inWanted_ starts true only for DEFAULT, so lines before the first header count only when
    // DEFAULT is wanted; inDefault_ starts true, so INCLUDE lines before any header are followed.
    header_ = CharArray_t("[") + section_ + "]";
    inWanted_ = section_ == "DEFAULT";
    inDefault_ = true;

    std::string_view path = fileName_.View();
    size_t slash = path.rfind('/');
    // The last path component picks the format: only a file named exactly nodeinfo is parsed as
    // nodeinfo.
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    try {
        if (last == "nodeinfo")
            ReadNodeinfo();
        else
            ReadSections();
    } catch (...) {
        // The stream is closed on error too, and a failing close is ignored so that the original
        // exception is the one rethrown.
        try {
            input_.Close();
        } catch (...) {
        }
        throw;
    }
    input_.Close();
}

// Returns false at end of input; otherwise returns the next line that, after trimming, is neither
// blank nor starts with comment. raw is kept because line is a view into its buffer.
bool MigrateConfigImpl::NextLine(CharArray_t& raw, std::string_view& line, char comment) {
    for (;;) {
        try {
            raw = input_.ReadLine();
        } catch (const KaPaxIo::EOFException_t&) {
            return false;
        }
        // lineNumber_ counts every line read, comments and blanks included, so warnings name the
        // real line of the file.
        ++lineNumber_;
        line = TrimBlanks(raw.View());
        if (!line.empty() && line.front() != comment) return true;
    }
}

void MigrateConfigImpl::ReadSections() {
    CharArray_t raw;
    std::string_view line;
    while (NextLine(raw, line, ';')) {
        if (line.front() == '[') {
            inWanted_ = line == header_.View();
            inDefault_ = line == "[DEFAULT]";
            continue;
        }
        // The split is at the first '=', so a value may itself contain '='; for example 'PORT =
        // 80' gives key PORT and value 80, and lines without '=' are ignored.
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = line.substr(0, eq);
        while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
        std::string_view value = line.substr(eq + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);

        const bool isInclude = key == "INCLUDE";
        // INCLUDE is followed in the wanted section and in [DEFAULT]; every other key counts only
        // in the wanted section.
        if (!inWanted_ && !(inDefault_ && isInclude)) continue;
        if (isInclude) {
            Include(CharArray_t(value));
        } else {
            Take(key, value);
        }
    }
}

// Each line is KEY value or KEY(SECTION) value, split at the first space. For wanted [CB],
// 'PORT(CB) 80' gives paren 4 and sect CB of size 2, which matches because 4 equals 2 + 2, so
// PORT=80 is taken. Keys without parentheses count only when DEFAULT is wanted, and an INCLUDE
// line here is stored as a plain key.
void MigrateConfigImpl::ReadNodeinfo() {
    CharArray_t raw;
    std::string_view line;
    while (NextLine(raw, line, '#')) {
        size_t blank = line.find(' ');
        std::string_view key = line.substr(0, blank);
        std::string_view value;
        if (blank != std::string_view::npos) value = TrimBlanks(line.substr(blank));

        size_t paren = key.find('(');
        if (paren != std::string_view::npos) {
            if (key.back() != ')') continue;
            std::string_view sect = key.substr(paren + 1, key.size() - paren - 2);
            std::string_view wanted = header_.View();
            if (wanted.size() != sect.size() + 2 || wanted.substr(1, sect.size()) != sect) continue;
            key = key.substr(0, paren);
        } else if (section_ != "DEFAULT") {
            continue;
        }
        Take(key, value);
    }
}

void MigrateConfigImpl::Take(std::string_view key, std::string_view value) {
    try {
        // A value ends at a NUL byte, as it always has; a key with one is refused.
        configuration_.SetAttrValue(KaPaxStr::String_t(key), KaPaxStr::String_t(value.substr(0, value.find('\0'))));
    } catch (const KaPaxMsg::IllegalArgumentError_t& e) {
        // One bad line (a control character in the key, an over-long key) costs only itself.
        // Neither the key nor the value is shown: the value may be a password.
        NUV_TRACE(GetNuvTracer, 1,
                  "MigrateConfigImpl::Load(): Ignoring line " << static_cast<int>(lineNumber_) << " of "
                                                              << fileName_.c_str() << " : " << e);
        if (verbose_)
            Print(Messages::Warn(Messages::MigrateLineSkipped) << std::to_string(lineNumber_) << fileName_,
                  I18NTools::Warning, 9);
    }
}

// Reads the named file with a nested reader that shares this reader's section, configuration and
// budget. Its keys land in the same configuration, and its bytes and files count toward the same
// limits. In the included file, lines before its first header count only when DEFAULT is wanted. A
// cycle, a chain that is too deep, the file limit, a missing file, a malformed name or an I/O
// error each skip the INCLUDE with a warning; any other exception propagates.
void MigrateConfigImpl::Include(const CharArray_t& name) {
    if (verbose_) Print(Messages::Info(Messages::MigrateIncluding) << name, I18NTools::Note, 9);
    try {
        // A chain that leads back to a file being read, or grows past the depth
        // limit, would never end: the INCLUDE is skipped like a missing file.
        std::string id = FileIdentity(ResolvePath(name.ToStdString()));
        bool cycle = static_cast<int>(budget_->openFiles.size()) >= MaxIncludeDepth;
        for (const std::string& open : budget_->openFiles) cycle = cycle || open == id;
        if (cycle) {
            NUV_TRACE(GetNuvTracer, 1,
                      "MigrateConfigImpl::Load(): Ignoring file "
                          << name.c_str() << " : it is already being read or the INCLUDE chain is too deep");
            if (verbose_) Print(Messages::Warn(Messages::MigrateIncludeMissing) << name, I18NTools::Warning, 9);
            return;
        }
        // Files including others several times would otherwise be read exponentially often.
        if (budget_->files >= MaxFilesPerReading) {
            NUV_TRACE(GetNuvTracer, 1,
                      "MigrateConfigImpl::Load(): Ignoring file " << name.c_str()
                                                                  << " : the reading has opened the most files it may");
            if (verbose_) Print(Messages::Warn(Messages::MigrateIncludeMissing) << name, I18NTools::Warning, 9);
            return;
        }
        MigrateConfigImpl included(section_.c_str(), name.c_str(), configuration_, verbose_, budget_);
    } catch (const KaPaxIo::FileNotFoundException_t& e) {
        NUV_TRACE(GetNuvTracer, 1, "MigrateConfigImpl::Load(): Ignoring file " << name.c_str() << " not found: " << e);
        if (verbose_) Print(Messages::Warn(Messages::MigrateIncludeMissing) << name, I18NTools::Warning, 9);
    } catch (const KaPaxNet::MalformedURIException_t& e) {
        NUV_TRACE(GetNuvTracer, 1,
                  "MigrateConfigImpl::Load(): Ignoring MalformedURIException_t: " << name.c_str() << " :" << e);
        if (verbose_) Print(Messages::Warn(Messages::MigrateIncludeMissing) << name, I18NTools::Warning, 9);
    } catch (const KaPaxIo::IOException_t& e) {
        NUV_TRACE(GetNuvTracer, 1, "MigrateConfigImpl::Load(): Ignoring IOException_t: " << name.c_str() << " :" << e);
        if (verbose_)
            Print(Messages::Warn(Messages::MigrateIncludeIOError)
                      << name << e.GetMessageList().Format(KaPaxMsg::FormatText | KaPaxMsg::FormatConsole),
                  I18NTools::Warning, 9);
    }
}

}  // namespace KaNuvCore
