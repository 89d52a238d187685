// Receiver of trace lines in place of the trace file (tests capture lines through it).
#pragma once

namespace KaPaxTrc {

class TraceObj_t;

class TraceSink_i {
public:
    virtual ~TraceSink_i() = default;
    // Called with the output lock held, one line at a time; traces made from
    // inside are dropped.
    virtual void Write(const TraceObj_t& obj, unsigned mask, const char* text, const char* file,
                       unsigned long line) = 0;
};

}  // namespace KaPaxTrc
