/*
 * Parses an HTTP header block from a byte stream one field at a time with a state machine that
 * lives across calls. Names are lower-cased; leading value blanks are dropped, folded lines are
 * joined with one space and trailing blanks are trimmed. A byte that begins the next field name is
 * held over for the next call. A shared byte count caps the whole block, and bad syntax throws
 * EOFException_t with the offending byte held. Close drains the remaining fields so the stream
 * ends up past the block, and later calls throw.
 */
#include "KaNuvHttp/MimeHeaderReader.h"

#include "KaNuvCore/HandleSite.h"
#include "KaNuvCore/Messages.h"
#include "KaNuvHttp/HeaderFieldRules.h"
#include "KaNuvHttp/MimeHeaderReaderImpl.h"
#include "KaPaxIo/IOException_t.h"

namespace KaNuvHttp {

namespace {

constexpr int CR = '\r';
constexpr int LF = '\n';

inline bool IsBlank(int c) { return c == ' ' || c == '\t'; }

// Removes only trailing spaces and tabs; the inner text is left alone.
void TrimTrailingBlanks(std::string& s) {
    size_t n = s.size();
    while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t')) --n;
    s.resize(n);
}

void CopyOut(const std::string& from, KaPaxArray::CharArray_t& to) {
    // Sizes the destination to the source length before copying the bytes.
    to.SetLength(static_cast<int>(from.size()));
    if (!from.empty()) std::char_traits<char>::copy(to.GetData(), from.data(), from.size());
}

}  // namespace

MimeHeaderReaderImpl::MimeHeaderReaderImpl(const KaPaxIo::InputStream_t& stream, bool limit, int maxBytes)
    : stream_(stream), limit_(maxBytes > 0 ? maxBytes : (limit ? MaxHeaderBlockBytes : MaxClientHeaderBlockBytes)) {
    name_.reserve(32);
    value_.reserve(128);
}

MimeHeaderReaderImpl::~MimeHeaderReaderImpl() {
    // After a time-out or a failure the owner is giving the connection up: reading on
    // would only make it wait out another time-out before it hears of the first.
    if (interrupted_) return;
    try {
        Close();
    } catch (...) {
    }
}

void MimeHeaderReaderImpl::Malformed(int byte) {
    // The byte is kept for the next call rather than lost with the exception.
    held_ = byte;
    NUV_THROW(KaPaxIo::EOFException_t, Http, KaPaxMsg::Message_t("MimeHeaderReader", KaPaxMsg::Severity_t::Warning));
}

void MimeHeaderReaderImpl::EndOfStream() {
    NUV_THROW(KaPaxIo::EOFException_t, Http, KaPaxMsg::Message_t("MimeHeaderReader", KaPaxMsg::Severity_t::Warning));
}

void MimeHeaderReaderImpl::TooLong() {
    NUV_THROW(KaPaxIo::IOException_t, Http, KaNuvCore::Messages::Warn(KaNuvCore::Messages::HeaderTooLong) << limit_);
}

void MimeHeaderReaderImpl::ClosedError() {
    NUV_THROW(KaPaxIo::IOException_t, Http,
              KaNuvCore::Messages::Warn(KaNuvCore::Messages::AlreadyClosed) << "MimeHeaderReader");
}

// Every read after the first of a call counts against the limit, one that meets the
// end of the stream too, and the limit is checked before the byte is looked at: a
// block that has used up its allowance fails as too long, however it goes on.
inline int MimeHeaderReaderImpl::ReadNext() {
    int c = stream_.Read();
    // For example, with a limit of 4 over one call, the first byte brings count_ to 1 unchecked,
    // reads 2 to 4 pass, and a fifth read fails as too long even at end of stream; count_ carries
    // over between calls.
    if (++count_ > limit_) TooLong();
    if (c < 0) EndOfStream();
    return c;
}

// A line break inside a value or a fold: LF ends the line, CR waits for its LF.
bool MimeHeaderReaderImpl::EndsValueLine(int c) {
    // Any other byte returns false and leaves the state unchanged.
    if (c == LF)
        state_ = State::LineEnd;
    else if (c == CR)
        state_ = State::ValueCR;
    else
        return false;
    return true;
}

bool MimeHeaderReaderImpl::Next() {
    // If Step throws, the flag stays true, which tells the destructor to skip draining.
    interrupted_ = true;
    const bool field = Step();
    interrupted_ = false;
    return field;
}

// Returns true when name_ and value_ hold a complete field, and false at the end of the block.
bool MimeHeaderReaderImpl::Step() {
    if (state_ == State::Closed) ClosedError();
    if (state_ == State::End) return false;

    int c;
    // A byte held from the last call, such as the first letter of the next name, is processed
    // before anything new is read.
    if (held_ >= 0) {
        c = held_;
        held_ = -1;
    } else {
        // The first read of a call is counted but not checked.
        c = stream_.Read();
        ++count_;
        if (c < 0) EndOfStream();
    }

    for (;;) {
        switch (state_) {
            case State::Start:
                // A bare LF or CR LF at the start ends an empty block, so no field is returned.
                if (c == LF) {
                    state_ = State::End;
                    return false;
                }
                if (c == CR) {
                    state_ = State::EndCR;
                    break;
                }
                if (!HeaderFieldRules::IsTokenByte(c)) Malformed(c);
                name_.push_back(HeaderFieldRules::ToLower(c));
                state_ = State::Name;
                break;

            case State::Name:
                while (HeaderFieldRules::IsTokenByte(c)) {
                    name_.push_back(HeaderFieldRules::ToLower(c));
                    c = ReadNext();
                }
                // Anything other than a colon after the name is refused, so "Host : x" fails at
                // the space.
                if (c != ':') Malformed(c);
                state_ = State::Value;
                break;

            case State::Value:
                while (!EndsValueLine(c)) {
                    if (!HeaderFieldRules::IsValueByte(c)) Malformed(c);
                    // Blanks are skipped until the first visible byte, so ":   abc" stores "abc".
                    if (!IsBlank(c) || !value_.empty()) value_.push_back(static_cast<char>(c));
                    c = ReadNext();
                }
                break;

            case State::ValueCR:
                // A CR must be followed by LF; a bare CR is malformed.
                if (c != LF) Malformed(c);
                state_ = State::LineEnd;
                break;

            case State::LineEnd:
                // A line starting with a blank continues the previous value.
                if (IsBlank(c)) {
                    state_ = State::Fold;
                    break;
                }
                if (c == LF) {
                    state_ = State::End;
                    return true;
                }
                // The field is returned now, and the LF after this CR is consumed by the next call
                // in EndCR.
                if (c == CR) {
                    state_ = State::EndCR;
                    return true;
                }
                if (!HeaderFieldRules::IsTokenByte(c)) Malformed(c);
                // The byte is the first letter of the next name; holding it lets this call return
                // the finished field.
                held_ = c;
                state_ = State::Name;
                return true;

            case State::Fold:
                // Extra blanks and empty continuation lines are passed over until the first
                // visible byte.
                if (IsBlank(c) || EndsValueLine(c)) break;
                if (!HeaderFieldRules::IsValueByte(c)) Malformed(c);
                // For example, "x\r\n  y" gives the value "x y".
                if (!value_.empty()) value_.push_back(' ');
                value_.push_back(static_cast<char>(c));
                state_ = State::Value;
                break;

            case State::EndCR:
                if (c != LF) Malformed(c);
                state_ = State::End;
                return false;

            case State::End: return false;

            case State::Closed: ClosedError();
        }
        // Every byte after the first of a call is counted and checked against the limit.
        c = ReadNext();
    }
}

bool MimeHeaderReaderImpl::ReadField(KaPaxArray::CharArray_t& name, KaPaxArray::CharArray_t& value) {
    if (!Next()) return false;
    TrimTrailingBlanks(value_);
    CopyOut(name_, name);
    CopyOut(value_, value);
    // The buffers are cleared so the next field starts empty.
    name_.clear();
    value_.clear();
    return true;
}

bool MimeHeaderReaderImpl::ReadField(std::string& name, std::string& value) {
    if (!Next()) return false;
    TrimTrailingBlanks(value_);
    // Swapping hands over the parsed strings without copying; the caller's old strings come back
    // and are cleared, keeping their capacity.
    name.swap(name_);
    value.swap(value_);
    name_.clear();
    value_.clear();
    return true;
}

void MimeHeaderReaderImpl::Close() {
    // Repeated calls are no-ops; if draining throws, the state does not become Closed.
    if (state_ == State::Closed) return;
    std::string name, value;
    // Reads and discards the remaining fields so the stream is positioned after the block.
    while (ReadField(name, value)) {
    }
    state_ = State::Closed;
}

MimeHeaderReader::MimeHeaderReader(const KaPaxIo::InputStream_t& stream, bool limit, int maxBytes) {
    NUV_CREATE_IMPL(MimeHeaderReaderImpl, Http, "MimeHeaderReader::MimeHeaderReader", stream, limit, maxBytes);
}

MimeHeaderReader::~MimeHeaderReader() = default;

}  // namespace KaNuvHttp
