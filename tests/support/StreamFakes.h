// The stream fakes every suite uses: an input stream that plays a script of byte
// pieces, read time-outs and ends of stream (optionally through the platform's
// inline read window), and an output stream that records what reaches it.
#pragma once
#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "KaPaxIo/IOException_t.h"
#include "KaPaxIo/InputStream_t.h"
#include "KaPaxIo/OutputStream_t.h"
#include "KaPaxIo/Reader_t.h"

namespace KaNuvTest {

struct Step {
    enum Kind { Bytes, TimeOut, End } kind;
    std::string bytes;
};

inline Step Piece(std::string b) { return {Step::Bytes, std::move(b)}; }
inline Step TimeOut() { return {Step::TimeOut, {}}; }
inline Step End() { return {Step::End, {}}; }

// `data` as pieces that end at the offsets in `cuts` (in any order; 0, duplicates
// and offsets past the end are ignored).
inline std::vector<Step> CutAt(const std::string& data, std::vector<size_t> cuts) {
    cuts.push_back(data.size());
    std::sort(cuts.begin(), cuts.end());
    std::vector<Step> script;
    size_t from = 0;
    for (size_t cut : cuts) {
        if (cut <= from || cut > data.size()) continue;
        script.push_back(Piece(data.substr(from, cut - from)));
        from = cut;
    }
    return script;
}

// Every offset inside a text of `size` bytes: cut there, it arrives a byte at a time.
inline std::vector<size_t> EveryByte(size_t size) {
    std::vector<size_t> v;
    for (size_t i = 1; i < size; ++i) v.push_back(i);
    return v;
}

// `data` in pieces of `size` bytes (the last one shorter).
inline std::vector<Step> Pieces(const std::string& data, size_t size) {
    std::vector<size_t> cuts;
    for (size_t at = size; size > 0 && at < data.size(); at += size) cuts.push_back(at);
    return CutAt(data, std::move(cuts));
}

// `script` with `fault` met when the reader first needs the byte at `offset`
// (offset == the script's byte count: after the last byte).
inline std::vector<Step> FaultAt(std::vector<Step> script, size_t offset, Step fault) {
    size_t seen = 0;
    for (auto it = script.begin(); it != script.end(); ++it) {
        if (it->kind != Step::Bytes) continue;
        if (offset == seen) {
            script.insert(it, std::move(fault));
            return script;
        }
        if (offset < seen + it->bytes.size()) {
            std::string tail = it->bytes.substr(offset - seen);
            it->bytes.resize(offset - seen);
            auto next = script.insert(std::next(it), std::move(fault));
            script.insert(std::next(next), Piece(std::move(tail)));
            return script;
        }
        seen += it->bytes.size();
    }
    script.push_back(std::move(fault));
    return script;
}

// A read never crosses the end of a piece, so each piece arrives as a read of its
// own; a time-out step throws once, an end step answers -1 once, then the script
// goes on. With the inline window the bytes of the current piece are exposed
// through [rdPtr_, rdEnd_) as a buffered stream exposes its buffer.
class ScriptedInputStreamImpl : public KaPaxIo::InputStreamImpl_t {
public:
    enum class Window { None, Inline };

    explicit ScriptedInputStreamImpl(std::vector<Step> script, Window window = Window::None)
        : script_(script.begin(), script.end()), window_(window == Window::Inline) {
        for (const Step& s : script_) total_ += s.bytes.size();
    }

    int Read(char* buffer, int length) override {
        ++reads;
        if (!NextBytes()) return -1;
        if (length <= 0) return 0;
        const std::string& piece = script_.front().bytes;
        const int n = std::min<int>(length, static_cast<int>(piece.size() - at_));
        std::memcpy(buffer, piece.data() + at_, static_cast<size_t>(n));
        at_ += static_cast<size_t>(n);
        if (window_) OpenWindow();
        return n;
    }

    int ReadByteSlow() override {
        if (!window_) return KaPaxIo::InputStreamImpl_t::ReadByteSlow();
        if (!NextBytes()) return -1;
        OpenWindow();
        return static_cast<unsigned char>(*rdPtr_++);
    }

    // The unread bytes of the piece the next read meets; 0 before a time-out or an
    // end step, -1 once the script is played to its end.
    int Available() override {
        size_t read = FrontRead();
        for (const Step& s : script_) {
            if (s.kind != Step::Bytes) return 0;
            if (s.bytes.size() > read) return static_cast<int>(s.bytes.size() - read);
            read = 0;
        }
        return -1;
    }

    void Close() override { ++closes; }

    // What has not been read yet, as text (time-outs and ends skipped).
    std::string Rest() const {
        std::string r;
        for (const Step& s : script_) r += s.bytes;
        return r.substr(std::min(r.size(), FrontRead()));
    }

    // Bytes handed out so far.
    size_t Position() const { return total_ - Rest().size(); }

    // True once for each injected time-out or end met so far: the caller's failure was ours.
    bool TakeFault() {
        if (taken_ == faults) return false;
        ++taken_;
        return true;
    }

    int reads = 0;
    int closes = 0;
    int faults = 0;

private:
    // Bytes of the front piece already handed out; while the window is open the
    // caller moves rdPtr_ itself, so the window is the authority.
    size_t FrontRead() const {
        if (rdEnd_ != nullptr) return static_cast<size_t>(rdPtr_ - script_.front().bytes.data());
        return script_.empty() || script_.front().kind != Step::Bytes ? 0 : at_;
    }

    void OpenWindow() {
        const std::string& piece = script_.front().bytes;
        rdPtr_ = piece.data() + at_;
        rdEnd_ = piece.data() + piece.size();
    }

    // Plays the script up to bytes that can be handed out: false at an end step or
    // the end of the script, throws at a time-out step.
    bool NextBytes() {
        at_ = FrontRead();
        rdPtr_ = rdEnd_ = nullptr;
        while (!script_.empty() && script_.front().kind == Step::Bytes && at_ == script_.front().bytes.size()) {
            script_.pop_front();
            at_ = 0;
        }
        if (script_.empty()) return false;
        const Step::Kind kind = script_.front().kind;
        if (kind == Step::Bytes) return true;
        script_.pop_front();
        ++faults;
        if (kind == Step::TimeOut) throw KaPaxIo::InterruptedIOException_t("read timed out");
        return false;
    }

    std::deque<Step> script_;  // a deque keeps the front piece's bytes in place under the window
    bool window_;
    size_t at_ = 0;
    size_t total_ = 0;
    int taken_ = 0;
};

class ScriptedInputStream : public KaPaxIo::InputStream_t {
public:
    using Window = ScriptedInputStreamImpl::Window;

    explicit ScriptedInputStream(std::vector<Step> script, Window window = Window::None)
        : KaPaxIo::InputStream_t(new ScriptedInputStreamImpl(std::move(script), window)) {}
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
    std::vector<std::string> writes;  // one entry a Write call
    int flushes = 0;
    int closes = 0;
    bool failWrites = false;
};

class RecordingOutputStream : public KaPaxIo::OutputStream_t {
public:
    RecordingOutputStream() : KaPaxIo::OutputStream_t(new RecordingOutputStreamImpl) {}
    RecordingOutputStreamImpl& Impl() const { return *static_cast<RecordingOutputStreamImpl*>(GetImpl()); }
};

// Reads to the end in reads of `chunk` bytes.
inline std::string ReadAll(const KaPaxIo::InputStream_t& in, int chunk = 4096) {
    std::string out;
    std::vector<char> buf(static_cast<size_t>(chunk));
    for (int guard = 0; guard < 10000000; ++guard) {
        const int r = in.Read(buf.data(), chunk);
        if (r < 0) break;
        out.append(buf.data(), static_cast<size_t>(r));
    }
    return out;
}

// Reads a reader to the end in reads of `chunk` UTF-16 units.
inline std::u16string ReadAll(const KaPaxIo::Reader_t& r, int chunk = 100) {
    std::u16string out;
    std::vector<unsigned short> buf(static_cast<size_t>(chunk));
    for (int guard = 0; guard < 1000000; ++guard) {
        const int n = r.Read(buf.data(), chunk);
        if (n < 0) break;
        out.append(reinterpret_cast<const char16_t*>(buf.data()), static_cast<size_t>(n));
    }
    return out;
}

// Reads exactly n bytes; shorter only at the end of the stream.
inline std::string ReadExactly(const KaPaxIo::InputStream_t& in, size_t n) {
    std::string out(n, '\0');
    size_t got = 0;
    while (got < n) {
        const int r = in.Read(out.data() + got, static_cast<int>(n - got));
        if (r < 0) break;
        got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
}

// `n` bytes of a fixed pseudo-random sequence: every byte value, no structure a stream could lean on.
inline std::string Pattern(size_t n, unsigned seed = 1) {
    std::string s(n, '\0');
    unsigned x = seed;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

}  // namespace KaNuvTest
