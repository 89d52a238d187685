/*
 * Records, replays and cleans up a journal of pending renames in a group directory. Each rename
 * moves a namespace's temporary file onto its ".cfg" name. Write builds the text from the magic
 * line, one "temp ns" line per entry and the end line. It writes that text under a mkostemp name,
 * syncs it, renames it to FileName and syncs the directory. RollForward acts on the journal only
 * when it is a bounded regular file that parses completely; it replays every rename in order and
 * then removes the journal. RemoveStaleTemps deletes leftover temporary files of both kinds,
 * recognised by the same name patterns.
 */
#include "KaPaxConfig/ConfigJournal_t.h"
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include "KaPaxConfig/ConfigFile_t.h"
#include "KaPaxIo/FileDescriptor_t.h"
#include "KaPaxIo/IOException_t.h"

namespace KaPaxConfig {

namespace {

constexpr std::string_view Magic = "KaPaxConfig journal 1\n";
constexpr std::string_view EndLine = "end\n";
constexpr size_t TempSuffixChars = 6;  // what mkostemp puts for "XXXXXX"
constexpr std::string_view FileSuffix = ".cfg";
constexpr std::string_view TempInfix = ".cfg.";

[[noreturn]] void ThrowIo(const std::string& what, const std::string& path, int err) {
    std::string text = what + " " + path + ": " + ConfigFile_t::ErrorText(err);
    throw KaPaxIo::IOException_t(text.c_str());
}

// True only for exactly six ASCII letters or digits, the shape mkostemp fills in; "a1B2c3" passes,
// while "a1B2c" or any non-ASCII byte fails.
bool IsTempSuffix(std::string_view s) {
    if (s.size() != TempSuffixChars) return false;
    for (unsigned char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

// "." + ns + ".cfg." + six letters or digits: a temporary namespace file of `ns`.
bool IsTempOf(std::string_view name, std::string_view ns) {
    // For ns "net" the name must be 1+3+5+6 = 15 bytes long, such as ".net.cfg.Ab12Cd".
    return name.size() == 1 + ns.size() + TempInfix.size() + TempSuffixChars && name.front() == '.' &&
           name.substr(1, ns.size()) == ns && name.substr(1 + ns.size(), TempInfix.size()) == TempInfix &&
           IsTempSuffix(name.substr(name.size() - TempSuffixChars));
}

// Matches either ".journal." plus six characters, as left by Write, or a namespace temporary file.
// For the latter the namespace is whatever lies between the leading '.' and the last 11 bytes;
// ".a.b.cfg.XyZ123" gives 15-1-5-6 = 3 bytes, "a.b".
bool IsStaleTemp(std::string_view name) {
    const std::string journalInfix = std::string(ConfigJournal_t::FileName) + ".";
    if (name.size() == journalInfix.size() + TempSuffixChars && name.starts_with(journalInfix))
        return IsTempSuffix(name.substr(journalInfix.size()));
    if (name.size() < 1 + TempInfix.size() + TempSuffixChars || name.front() != '.') return false;
    std::string_view ns = name.substr(1, name.size() - 1 - TempInfix.size() - TempSuffixChars);
    return ConfigFile_t::IsValidName(ns) && IsTempOf(name, ns);
}

// Loops over partial writes and retries after EINTR; any other error throws with `path`.
void WriteAll(int fd, std::string_view data, const std::string& path) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            ThrowIo("Cannot write", path, errno);
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
}

// The entries of a well-formed journal; false for anything else.
bool ParseJournal(std::string_view text, std::vector<ConfigJournal_t::Entry_t>& entries) {
    // Requiring the end line rejects a journal whose write was cut short.
    if (!text.starts_with(Magic) || !text.ends_with(EndLine)) return false;
    // Leaves only the entry lines; a journal holding just the magic and end lines yields zero
    // entries and true.
    text = text.substr(Magic.size(), text.size() - Magic.size() - EndLine.size());
    while (!text.empty()) {
        size_t nl = text.find('\n');
        // A last line without its newline, or more than MaxEntries lines, rejects the whole
        // journal.
        if (nl == std::string_view::npos || entries.size() >= ConfigJournal_t::MaxEntries) return false;
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl + 1);
        size_t blank = line.find(' ');
        if (blank == std::string_view::npos) return false;
        std::string_view temp = line.substr(0, blank), ns = line.substr(blank + 1);
        // Only renames inside the group directory, of a namespace's own temporary file.
        if (!ConfigFile_t::IsValidName(ns) || !IsTempOf(temp, ns)) return false;
        entries.emplace_back(std::string(temp), std::string(ns));
    }
    return true;
}

}  // namespace

// For groupDir "/db/g" and ns "net" this gives "/db/g/.net.cfg.XXXXXX", which mkostemp completes
// and IsTempOf later recognises.
std::string ConfigJournal_t::TempTemplate(const std::string& groupDir, const std::string& ns) {
    return groupDir + "/." + ns + std::string(TempInfix) + std::string(TempSuffixChars, 'X');
}

void ConfigJournal_t::Write(const std::string& groupDir, const std::vector<Entry_t>& entries) {
    std::string text(Magic);
    for (const auto& [temp, ns] : entries) text += temp + " " + ns + "\n";
    text += EndLine;
    std::string tmpl = groupDir + "/" + FileName + "." + std::string(TempSuffixChars, 'X');
    // mkostemp rewrites the X's in tmpl, so tmpl then names the real file used for rename and
    // unlink.
    KaPaxIo::FileDescriptor_t fd(::mkostemp(tmpl.data(), O_CLOEXEC));
    if (!fd) ThrowIo("Cannot create temporary file in", groupDir, errno);
    try {
        WriteAll(fd.Get(), text, tmpl);
        if (::fsync(fd.Get()) != 0) ThrowIo("Cannot sync", tmpl, errno);
        // Close is checked because a deferred write error may first appear there.
        if (int err = fd.Close(); err != 0) ThrowIo("Cannot write", tmpl, err);
        // The journal appears whole or not at all.
        std::string path = groupDir + "/" + FileName;
        if (::rename(tmpl.c_str(), path.c_str()) != 0) ThrowIo("Cannot write", path, errno);
    } catch (...) {
        ::unlink(tmpl.c_str());
        throw;
    }
    // The journal's rename must be durable before callers begin renaming namespace files.
    SyncDir(groupDir);
}

void ConfigJournal_t::Remove(const std::string& groupDir) {
    std::string path = groupDir + "/" + FileName;
    // A journal whose removal is lost in a crash is harmless: its temporary files are gone.
    ::unlink(path.c_str());
}

bool ConfigJournal_t::Exists(const std::string& groupDir) {
    std::string path = groupDir + "/" + FileName;
    struct stat st;
    // lstat, so a symbolic link at the name also counts as a journal.
    return ::lstat(path.c_str(), &st) == 0;
}

void ConfigJournal_t::RollForward(const std::string& groupDir) {
    const std::string path = groupDir + "/" + FileName;
    // O_NOFOLLOW refuses a link, and O_NONBLOCK keeps a FIFO from blocking the open; the S_ISREG
    // check below skips any other non-regular file.
    KaPaxIo::FileDescriptor_t fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
    if (!fd) {
        if (errno == ENOENT) return;
        ThrowIo("Cannot open", path, errno);
    }
    struct stat st;
    std::vector<Entry_t> entries;
    bool wellFormed = false;
    // A larger file is treated as not well-formed.
    constexpr long long MaxJournalBytes = static_cast<long long>(MaxEntries) * 512;
    if (::fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= MaxJournalBytes) {
        std::string text(static_cast<size_t>(st.st_size), '\0');
        ssize_t got = ::pread(fd.Get(), text.data(), text.size(), 0);
        // A short read also counts as not well-formed.
        wellFormed = got == st.st_size && ParseJournal(text, entries);
    }
    fd.Reset();
    if (wellFormed) {
        for (const auto& [temp, ns] : entries) {
            std::string from = groupDir + "/" + temp;
            std::string to = groupDir + "/" + ns + std::string(FileSuffix);
            // A missing temporary file was renamed before the crash.
            if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT)
                ThrowIo("Cannot replace configuration file", to, errno);
        }
        SyncDir(groupDir);
    }
    // Reached after a successful replay, and also for a malformed journal, which is thus removed
    // unread. When a rename throws, the journal stays for the next caller.
    Remove(groupDir);
}

void ConfigJournal_t::RemoveStaleTemps(const std::string& groupDir) {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(groupDir.c_str()), &::closedir);
    if (!dir) return;
    // Names are collected first and unlinked after the scan, so the directory is not changed while
    // readdir walks it.
    std::vector<std::string> stale;
    while (const dirent* e = ::readdir(dir.get()))
        if (IsStaleTemp(e->d_name)) stale.emplace_back(e->d_name);
    // Paths are resolved relative to the open directory, and unlink failures are ignored.
    for (const auto& name : stale) ::unlinkat(::dirfd(dir.get()), name.c_str(), 0);
}

void ConfigJournal_t::SyncDir(const std::string& groupDir) {
    KaPaxIo::FileDescriptor_t dir(::open(groupDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A directory that cannot be opened, or an fsync error, is silently passed over.
    if (dir) ::fsync(dir.Get());
}

}  // namespace KaPaxConfig
