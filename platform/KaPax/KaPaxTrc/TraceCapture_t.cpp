/*
 * Collects trace lines in memory. Construction installs this object as the registry's sink and
 * keeps the sink it replaced; destruction puts that sink back, so captures made inside one another
 * must end in reverse order. Every method takes the mutex because lines may arrive from several
 * threads.
 */
#include "KaPaxTrc/TraceCapture_t.h"
#include "KaPaxTrc/TraceObj_t.h"
#include "KaPaxTrc/TraceRegistry_t.h"

namespace KaPaxTrc {

TraceCapture_t::TraceCapture_t(size_t maxLines)
    : maxLines_(maxLines), previous_(TraceRegistry_t::Instance().SetSink(this)) {}

TraceCapture_t::~TraceCapture_t() { TraceRegistry_t::Instance().SetSink(previous_); }

void TraceCapture_t::Write(const TraceObj_t& obj, unsigned mask, const char* text, const char* file,
                           unsigned long line) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Once full, a line is only counted; with maxLines 0 every line is dropped.
    if (lines_.size() >= maxLines_) {
        ++dropped_;
        return;
    }
    // Null text or file are kept as empty strings.
    lines_.push_back(Line_t{obj.GetName(), obj.GetKind(), mask, text ? text : "", file ? file : "", line});
}

std::vector<TraceCapture_t::Line_t> TraceCapture_t::Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

size_t TraceCapture_t::Dropped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}

void TraceCapture_t::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
    dropped_ = 0;
}

}  // namespace KaPaxTrc
