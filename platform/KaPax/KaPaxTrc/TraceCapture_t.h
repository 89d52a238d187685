// Test helper: while it lives, every trace line is collected here instead of
// being written to the trace file.
#pragma once
#include <mutex>
#include <string>
#include <vector>
#include "KaPaxTrc/TraceSink_i.h"

namespace KaPaxTrc {

class TraceCapture_t : public TraceSink_i {
public:
    struct Line_t {
        std::string object;
        int kind;
        unsigned mask;
        std::string text;
        std::string file;
        unsigned long line;
    };

    // Keeps at most `maxLines` lines; later ones are counted but dropped.
    explicit TraceCapture_t(size_t maxLines = 10000);
    ~TraceCapture_t() override;
    TraceCapture_t(const TraceCapture_t&) = delete;
    TraceCapture_t& operator=(const TraceCapture_t&) = delete;

    void Write(const TraceObj_t& obj, unsigned mask, const char* text, const char* file, unsigned long line) override;

    std::vector<Line_t> Lines() const;
    size_t Dropped() const;
    void Clear();

private:
    mutable std::mutex mutex_;
    std::vector<Line_t> lines_;
    size_t maxLines_;
    size_t dropped_ = 0;
    TraceSink_i* previous_;
};

}  // namespace KaPaxTrc
