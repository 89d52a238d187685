/*
 * Keeps the process's trace objects, the name-to-mask settings and the output. A configuration is
 * parsed into local state, swapped in under configMutex_ and pushed to every existing object by
 * ApplyAll; GetObject gives a new object the mask current at that moment. Output is guarded by
 * outputMutex_: Write formats a line without holding it, then hands the line to the sink or the
 * file. A thread-local flag drops lines traced from inside a write.
 */
#include "KaPaxTrc/TraceRegistry_t.h"
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <string_view>
#include <sys/syscall.h>
#include <unistd.h>
#include "KaPaxIo/FileDescriptor_t.h"
#include "KaPaxLog/LineText_t.h"

namespace KaPaxTrc {

namespace TraceRegistry_LNS {

// Set while this thread writes a line, so that a sink that traces cannot recurse.
thread_local bool inWrite = false;

// Only spaces and tabs are stripped.
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// A "0x" or "0X" prefix selects hex, so "0x1F" gives 31. A bare "0x" is too short to count as a
// prefix, and its 'x' then fails the end check below.
bool ParseMask(std::string_view v, unsigned& mask) {
    int base = 10;
    if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
        base = 16;
        v.remove_prefix(2);
    }
    if (v.empty()) return false;
    unsigned long long n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n, base);
    // The whole text must be digits, so "12abc" fails. Unsigned from_chars rejects a minus sign,
    // and values above UINT_MAX are rejected.
    if (ec != std::errc() || end != v.data() + v.size() || n > UINT_MAX) return false;
    mask = static_cast<unsigned>(n);
    return true;
}

}  // namespace TraceRegistry_LNS

using namespace TraceRegistry_LNS;

TraceRegistry_t& TraceRegistry_t::Instance() {
    // Built in static storage and never destroyed: trace objects stay valid for
    // destructors of other static objects that run at exit.
    alignas(TraceRegistry_t) static unsigned char storage[sizeof(TraceRegistry_t)];
    // Function-local static initialisation makes other threads wait until construction has
    // finished.
    static TraceRegistry_t* const instance = ::new (static_cast<void*>(storage)) TraceRegistry_t();
    return *instance;
}

TraceRegistry_t::TraceRegistry_t() {
    const char* path = std::getenv("KANUV_TRACE_FILE");
    // On failure the output stays standard error, and the reason is written there.
    if (path && *path && !SetOutputFile(path)) {
        // Saved before the string building below can change errno.
        int err = errno;
        std::string msg = "KANUV_TRACE_FILE: cannot open '";
        msg += path;
        msg += "' (";
        msg += std::strerror(err);
        msg += "); tracing to standard error\n";
        WriteRaw(msg);
    }
    // An unset variable goes through the same path: no settings, so every mask is 0.
    int bad = Configure(std::getenv("KANUV_TRACE_CFG"));
    if (bad > 0) {
        WriteRaw("KANUV_TRACE_CFG: " + std::to_string(bad) + " invalid entr" + (bad == 1 ? "y" : "ies") +
                 " ignored (expected name=mask, ...)\n");
    }
}

bool TraceRegistry_t::ParseEntry(std::string_view entry, std::map<std::string, unsigned>& names, bool& hasDefault,
                                 unsigned& dflt) const {
    size_t eq = entry.find('=');
    // An entry without '=' is invalid.
    if (eq == std::string_view::npos) return false;
    std::string_view name = Trim(entry.substr(0, eq));
    unsigned mask = 0;
    if (name.empty() || name.size() > MaxNameBytes || !ParseMask(Trim(entry.substr(eq + 1)), mask)) return false;
    // "*" sets the default for unlisted names instead of adding a name.
    if (name == "*") {
        hasDefault = true;
        dflt = mask;
        return true;
    }
    std::string key(name);
    // At MaxNames distinct names, a new name is rejected but an existing one can still be updated.
    // A repeated name keeps its last mask.
    if (names.size() >= MaxNames && names.find(key) == names.end()) return false;
    names[key] = mask;
    return true;
}

int TraceRegistry_t::Configure(const char* cfg) {
    std::map<std::string, unsigned> names;
    bool hasDefault = false;
    unsigned dflt = 0;
    int bad = 0;
    if (cfg) {
        // Only the first MaxConfigBytes are read, even when no terminator follows within them.
        std::string_view rest(cfg, strnlen(cfg, MaxConfigBytes));
        while (!rest.empty()) {
            size_t comma = rest.find(',');
            std::string_view entry = Trim(rest.substr(0, comma));
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            // Empty entries, as in "a=1,,b=2" or after a trailing comma, are skipped and not
            // counted as invalid.
            if (entry.empty()) continue;
            if (!ParseEntry(entry, names, hasDefault, dflt)) ++bad;
        }
    }
    // Parsing ran without the lock; the lock is held only to swap in the result.
    std::lock_guard<std::mutex> lock(configMutex_);
    names_ = std::move(names);
    hasDefault_ = hasDefault;
    default_ = dflt;
    // Resets every object, so a name dropped from the configuration falls back to the default or
    // 0.
    ApplyAll();
    return bad;
}

// Every caller holds configMutex_.
unsigned TraceRegistry_t::MaskFor(const std::string& name) const {
    auto it = names_.find(name);
    if (it != names_.end()) return it->second;
    return hasDefault_ ? default_ : 0;
}

void TraceRegistry_t::ApplyAll() {
    for (TraceObj_t& o : objects_) o.SetMask(MaskFor(o.GetName()));
}

// Objects are looked up by name and kind, so one name with two kinds gets two objects that share a
// mask.
TraceObj_t& TraceRegistry_t::GetObject(const char* name, int kind) {
    std::string key(name ? name : "");
    std::lock_guard<std::mutex> lock(configMutex_);
    auto it = byKey_.find({key, kind});
    if (it != byKey_.end()) return *it->second;
    // Past MaxObjects, one unregistered object is shared. Its mask stays 0 because no setting
    // reaches it, and its kind is that of the first call that got here.
    if (objects_.size() >= MaxObjects) {
        static TraceObj_t overflow("", kind, 0);
        return overflow;
    }
    // A deque keeps earlier elements in place on emplace_back, so handed-out references and byKey_
    // pointers stay valid.
    TraceObj_t& obj = objects_.emplace_back(key.c_str(), kind, MaskFor(key));
    byKey_.emplace(std::make_pair(key, kind), &obj);
    return obj;
}

void TraceRegistry_t::SetMask(const char* name, unsigned mask) {
    if (!name) return;
    // Reads at most one byte past the limit, enough to detect an overlong name.
    std::string key(name, strnlen(name, MaxNameBytes + 1));
    if (key.size() > MaxNameBytes) return;
    std::lock_guard<std::mutex> lock(configMutex_);
    if (key == "*") {
        hasDefault_ = true;
        default_ = mask;
        ApplyAll();
        return;
    }
    if (names_.size() >= MaxNames && names_.find(key) == names_.end()) return;
    names_[key] = mask;
    // Only objects of exactly this name change; masks that other objects got through
    // TraceObj_t::SetMask stay.
    for (TraceObj_t& o : objects_) {
        if (key == o.GetName()) o.SetMask(mask);
    }
}

unsigned TraceRegistry_t::GetMask(const char* name) const {
    std::lock_guard<std::mutex> lock(configMutex_);
    return MaskFor(name ? name : "");
}

bool TraceRegistry_t::SetOutputFile(const char* path) {
    std::FILE* f = nullptr;
    if (path && *path) {
        // Trace lines carry what requests held (cookies, full URIs with their queries): a new
        // file is the owner's alone, whatever the umask.
        KaPaxIo::FileDescriptor_t fd;
        do {
            // Retried when a signal interrupts the open.
            fd.Reset(::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, FileMode));
        } while (!fd && errno == EINTR);
        if (!fd) return false;
        f = ::fdopen(fd.Get(), "a");
        if (!f) {
            // The caller reports this errno, not the close's.
            const int err = errno;
            fd.Reset();
            errno = err;
            return false;
        }
        // The stream owns the descriptor from here on.
        static_cast<void>(fd.Release());
    }
    // The file is opened outside the lock; the lock is held only to swap the stream. A null or
    // empty path closes the old file and returns output to standard error.
    std::lock_guard<std::mutex> lock(outputMutex_);
    if (file_) std::fclose(file_);
    file_ = f;
    return true;
}

TraceSink_i* TraceRegistry_t::SetSink(TraceSink_i* sink) {
    std::lock_guard<std::mutex> lock(outputMutex_);
    TraceSink_i* old = sink_;
    sink_ = sink;
    return old;
}

// Callers hold outputMutex_, except the constructor, which runs before any other thread can reach
// the registry.
void TraceRegistry_t::WriteRaw(const std::string& line) noexcept {
    std::FILE* out = file_ ? file_ : stderr;
    std::fwrite(line.data(), 1, line.size(), out);
    // Flushed per line, so the file is up to date whenever it is read.
    if (file_) std::fflush(file_);
}

void TraceRegistry_t::Write(const TraceObj_t& obj, unsigned mask, const char* text, const char* file,
                            unsigned long line) noexcept {
    // Lines traced from inside a sink or from the formatting below return here.
    if (inWrite) return;
    inWrite = true;
    try {
        std::unique_lock<std::mutex> lock(outputMutex_);
        if (sink_) {
            // The sink runs under the lock, which is how SetSink can promise that no line is still
            // being written to the old sink.
            sink_->Write(obj, mask, text, file, line);
        } else {
            // Formatting runs unlocked, so threads do not queue behind each other's clock and
            // string work.
            lock.unlock();
            timespec ts{};
            clock_gettime(CLOCK_REALTIME, &ts);
            tm local{};
            localtime_r(&ts.tv_sec, &local);
            char head[96];
            size_t n = std::strftime(head, sizeof head, "%Y-%m-%d %H:%M:%S", &local);
            // Appends microseconds and the kernel thread id to the local time.
            std::snprintf(head + n, sizeof head - n, ".%06ld [%ld] ", static_cast<long>(ts.tv_nsec / 1000),
                          static_cast<long>(::syscall(SYS_gettid)));
            std::string out = head;
            out += obj.GetName();
            char maskText[16];
            // The mask is printed as eight hex digits: mask 5 gives " 0x00000005 ".
            std::snprintf(maskText, sizeof maskText, " 0x%08X ", mask);
            out += maskText;
            // One traced text is one line of the file, whatever it holds.
            std::string_view t =
                text ? std::string_view(text, strnlen(text, MaxLineTextBytes + 1)) : std::string_view();
            out += KaPaxLog::LineText_t::Escape(t, MaxLineTextBytes);
            // Only the part after the last '/' of the source path is printed.
            const char* base = file ? std::strrchr(file, '/') : nullptr;
            out += " (";
            out += base ? base + 1 : (file ? file : "");
            out += ':';
            out += std::to_string(line);
            out += ")\n";
            lock.lock();
            // Checked again after relocking: a sink installed while the line was being formatted
            // gets this line, and the file does not.
            if (sink_) {
                sink_->Write(obj, mask, text, file, line);
            } else {
                WriteRaw(out);
            }
        }
    } catch (...) {
    }
    // Reached even after an exception, because the catch above swallows it, so the thread can
    // trace again.
    inWrite = false;
}

}  // namespace KaPaxTrc
