// Reads the field lines of an HTTP header block one field at a time, up to the
// empty line. It keeps its place between calls, so a read time-out or a short
// read can be followed by a further call that carries on where it stopped.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxIo/InputStream_t.h"
#include "KaPaxRef/RefCounted_t.h"

namespace KaNuvHttp {

class MimeHeaderReaderImpl : public KaPaxRef::RefCounted_t {
public:
    // Largest header block a server accepts by default (message 112 beyond it).
    static constexpr int MaxHeaderBlockBytes = 8192;
    // Largest header block a client accepts: responses are bounded too, only more loosely.
    static constexpr int MaxClientHeaderBlockBytes = 65536;
    // Longest name (in bytes) a field line read in one go may have; a longer one is read
    // byte by byte, with the same result.
    static constexpr size_t InlineNameBytes = 64;
    // Storage for a name or a value that a detached reader keeps (Detach); more is given back.
    static constexpr size_t KeptFieldBytes = 256;

    // `limit` chooses MaxHeaderBlockBytes or MaxClientHeaderBlockBytes; a `maxBytes`
    // above 0 replaces that choice.
    MimeHeaderReaderImpl(const KaPaxIo::InputStream_t& stream, bool limit, int maxBytes = 0);
    // Reads and drops the rest of the block, failures swallowed; reads nothing when
    // the last ReadField failed (a time-out included).
    ~MimeHeaderReaderImpl() override;
    void DestroyThis() override { delete this; }

    // The next field: true with the lower-case name and the value, false once the
    // empty line that ends the block has been read (and on every later call).
    // Throws KaPaxIo::EOFException_t at the end of the stream or on a malformed
    // byte: in a name anything but a token byte, in a value a control other than
    // HTAB (the byte is kept, so the next call fails at the same place); and
    // KaPaxIo::IOException_t (message 112) when the block exceeds the limit.
    bool ReadField(KaPaxArray::CharArray_t& name, KaPaxArray::CharArray_t& value);
    // The same; the strings' storage is exchanged with the reader's, so a loop
    // reusing two strings reads without copying.
    bool ReadField(std::string& name, std::string& value);
    // The same without a copy: the views stay valid until the next call on the reader.
    bool ReadField(std::string_view& name, std::string_view& value);
    // Reads and drops the rest of the block; then every ReadField throws (message 30).
    void Close();
    // Lets go of the stream once the block has been read to its end (false, and nothing
    // changes, before that): the reader can then be kept for the next block (Restart).
    bool Detach() noexcept;
    // Starts anew on the next block of `stream`, with the limit it had: a connection reads every
    // request head with one reader, whose storage serves them all.
    void Restart(const KaPaxIo::InputStream_t& stream);

    // True when the field the last ReadField returned went on over a continuation line.
    bool WasFolded() const noexcept { return folded_; }
    int GetLimit() const noexcept { return limit_; }
    // Reads from the stream so far, those that met its end included.
    int GetByteCount() const noexcept { return count_; }

private:
    enum class State : std::uint8_t { Start, Name, Value, ValueCR, LineEnd, Fold, EndCR, End, Closed };

    bool Next();
    bool Step();
    bool FastField();
    // Moves an inline field into name_ and value_.
    void TakeInline();
    size_t Run(const char* (*runEnd)(const char*, const char*), const char*& from);
    void TakeNameRun();
    void TakeValueRun();
    int ReadNext();
    bool EndsValueLine(int c);
    [[noreturn]] void Malformed(int byte);
    [[noreturn]] void EndOfStream();
    [[noreturn]] void TooLong();
    [[noreturn]] void ClosedError();

    KaPaxIo::InputStream_t stream_;
    std::string name_;
    std::string value_;
    State state_ = State::Start;
    // A byte already read that the next step starts with; -1 for none.
    int held_ = -1;
    int count_ = 0;
    int limit_;
    // The last read of a field ended in an exception.
    bool interrupted_ = false;
    // name_ and value_ were last handed out as views; the next call empties them.
    bool handedOut_ = false;
    // The current field was read in one go: its lower-case name is in inlineName_ and its
    // value lies whole in the stream's read window (inlineValue_), not in name_ and value_,
    // so that neither is copied before the reader takes them.
    bool inlineSet_ = false;
    std::string_view inlineValue_;
    size_t inlineNameLength_ = 0;
    char inlineName_[InlineNameBytes];
    // The current field has a continuation line.
    bool folded_ = false;
};

}  // namespace KaNuvHttp
