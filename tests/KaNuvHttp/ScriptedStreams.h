// Test streams for the body filters: an input stream that plays a script of
// byte pieces, read time-outs and ends of stream, and an output stream that
// records every write; both count their Close calls.
#pragma once
#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "KaPaxIo/IOException_t.h"
#include "KaPaxIo/InputStream_t.h"
#include "KaPaxIo/OutputStream_t.h"

namespace KaNuvHttpTest {

struct Step {
    enum Kind { Bytes, TimeOut, End } kind;
    std::string bytes;
};

inline Step Piece(std::string b) { return {Step::Bytes, std::move(b)}; }
inline Step TimeOut() { return {Step::TimeOut, {}}; }
inline Step End() { return {Step::End, {}}; }

// A Read never crosses the end of a piece, so each piece arrives as its own read;
// a time-out step throws once, an end step answers -1 once, then the script goes on.
class ScriptedInputStreamImpl : public KaPaxIo::InputStreamImpl_t {
public:
    explicit ScriptedInputStreamImpl(std::vector<Step> script) : script_(script.begin(), script.end()) {}

    int Read(char* buffer, int length) override {
        ++reads;
        while (!script_.empty() && script_.front().kind == Step::Bytes && at_ == script_.front().bytes.size()) {
            script_.pop_front();
            at_ = 0;
        }
        if (script_.empty()) return -1;
        Step& s = script_.front();
        if (s.kind == Step::TimeOut) {
            script_.pop_front();
            throw KaPaxIo::InterruptedIOException_t("read timed out");
        }
        if (s.kind == Step::End) {
            script_.pop_front();
            return -1;
        }
        if (length <= 0) return 0;
        int n = std::min<int>(length, static_cast<int>(s.bytes.size() - at_));
        s.bytes.copy(buffer, static_cast<size_t>(n), at_);
        at_ += static_cast<size_t>(n);
        return n;
    }
    int Available() override {
        return script_.empty() || script_.front().kind != Step::Bytes
                   ? 0
                   : static_cast<int>(script_.front().bytes.size() - at_);
    }
    void Close() override { ++closes; }

    // What has not been read yet, as text (time-outs and ends skipped).
    std::string Rest() const {
        std::string r;
        for (const Step& s : script_) r += s.bytes;
        return r.substr(std::min(r.size(), script_.empty() || script_.front().kind != Step::Bytes ? 0 : at_));
    }

    int reads = 0;
    int closes = 0;

private:
    std::deque<Step> script_;
    size_t at_ = 0;  // bytes of the front piece already read
};

class ScriptedInputStream : public KaPaxIo::InputStream_t {
public:
    explicit ScriptedInputStream(std::vector<Step> script)
        : KaPaxIo::InputStream_t(new ScriptedInputStreamImpl(std::move(script))) {}
    explicit ScriptedInputStream(const std::string& bytes) : ScriptedInputStream(std::vector<Step>{Piece(bytes)}) {}
    ScriptedInputStreamImpl& Impl() const { return *static_cast<ScriptedInputStreamImpl*>(GetImpl()); }
};

class RecordingOutputStreamImpl : public KaPaxIo::OutputStreamImpl_t {
public:
    void Write(const char* data, int length) override {
        if (failWrites) throw KaPaxIo::IOException_t("write failed");
        writes.emplace_back(data, static_cast<size_t>(length));
        bytes.append(data, static_cast<size_t>(length));
    }
    void Flush() override { ++flushes; }
    void Close() override { ++closes; }

    std::string bytes;
    std::vector<std::string> writes;
    int flushes = 0;
    int closes = 0;
    bool failWrites = false;
};

class RecordingOutputStream : public KaPaxIo::OutputStream_t {
public:
    RecordingOutputStream() : KaPaxIo::OutputStream_t(new RecordingOutputStreamImpl) {}
    RecordingOutputStreamImpl& Impl() const { return *static_cast<RecordingOutputStreamImpl*>(GetImpl()); }
};

}  // namespace KaNuvHttpTest
