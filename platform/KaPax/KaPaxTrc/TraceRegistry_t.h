// The process's trace objects and their configuration: which categories each
// name enables and where lines go.
//
// From the environment, read when the first trace object is made:
//   KANUV_TRACE_CFG  "name=mask,name=mask,*=mask" (mask decimal or 0x hex; '*'
//                    for every name without an entry of its own)
//   KANUV_TRACE_FILE path of the trace file (appended to); default standard error
// Objects of the same name share the setting, whatever their kind.
#pragma once
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include "KaPaxTrc/TraceObj_t.h"
#include "KaPaxTrc/TraceSink_i.h"

namespace KaPaxTrc {

class TraceRegistry_t {
public:
    // Longest configuration text and name looked at, and most names and objects kept.
    static constexpr size_t MaxConfigBytes = 65536;
    static constexpr size_t MaxNameBytes = 255;
    static constexpr size_t MaxNames = 1024;
    static constexpr size_t MaxObjects = 4096;
    // Longest text written to the trace file per line, after its control characters are escaped
    // (\n, \r, \t, \xHH), so that one traced text is always one line.
    static constexpr size_t MaxLineTextBytes = 65536;

    // Lives until the process ends: trace objects are used up to the last destructor.
    static TraceRegistry_t& Instance();

    // The one object of (name, kind).
    TraceObj_t& GetObject(const char* name, int kind);

    // Replaces every setting with those of `cfg` (syntax as KANUV_TRACE_CFG; null or
    // "" turns everything off). Returns the number of entries ignored as invalid.
    int Configure(const char* cfg);
    // Sets the mask of every object named `name`, now and later; "*" sets the
    // default of names without a setting of their own.
    void SetMask(const char* name, unsigned mask);
    // The mask that objects named `name` get.
    unsigned GetMask(const char* name) const;

    // Trace file; null or "" is standard error. False when the file cannot be
    // opened, leaving the output as it was. A file it creates gets FileMode.
    bool SetOutputFile(const char* path);
    static constexpr unsigned FileMode = 0600;
    // Sends lines to `sink` instead of the file (null: back to the file); returns
    // the previous sink. When it returns, no line is being written to the old sink.
    TraceSink_i* SetSink(TraceSink_i* sink);

    // Writes one line: time, thread id, object name, mask, text, file:line.
    void Write(const TraceObj_t& obj, unsigned mask, const char* text, const char* file, unsigned long line) noexcept;

private:
    TraceRegistry_t();
    ~TraceRegistry_t() = delete;
    unsigned MaskFor(const std::string& name) const;
    void ApplyAll();
    void WriteRaw(const std::string& line) noexcept;
    // Returns false for an invalid entry.
    bool ParseEntry(std::string_view entry, std::map<std::string, unsigned>& names, bool& hasDefault,
                    unsigned& dflt) const;

    mutable std::mutex configMutex_;
    std::map<std::string, unsigned> names_;
    bool hasDefault_ = false;
    unsigned default_ = 0;
    std::deque<TraceObj_t> objects_;
    std::map<std::pair<std::string, int>, TraceObj_t*> byKey_;

    std::mutex outputMutex_;
    std::FILE* file_ = nullptr;  // null: standard error
    TraceSink_i* sink_ = nullptr;
};

}  // namespace KaPaxTrc
