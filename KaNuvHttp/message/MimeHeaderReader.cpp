#include "KaNuvHttp/MimeHeaderReader.h"

#include "KaNuvCore/HandleSite.h"
#include "KaNuvCore/Messages.h"
#include "KaNuvHttp/message/HeaderFieldRules.h"
#include "KaNuvHttp/MimeHeaderReaderImpl.h"
#include "KaPaxIo/IOException_t.h"
#include <cstddef>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace KaNuvHttp {

namespace {

constexpr int CR = '\r';
constexpr int LF = '\n';

inline bool IsBlank(int c) { return c == ' ' || c == '\t'; }

// The length of `text` without the blanks and tabs at its end.
inline size_t TrimmedLength(std::string_view text) {
    size_t n = text.size();
    while (n > 0 && IsBlank(text[n - 1])) --n;
    return n;
}

void TrimTrailingBlanks(std::string& s) {
    size_t n = s.size();
    while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t')) --n;
    s.resize(n);
}

// The end of the run of token bytes that starts at `at`.
inline const char* NameBytesEnd(const char* at, const char* end) {
    while (at < end && HeaderFieldRules::IsTokenByte(static_cast<unsigned char>(*at))) ++at;
    return at;
}

// The end of the run of value bytes that starts at `at`: sixteen at a time while none
// of them is a control byte (0x00 to 0x1F or 0x7F; a rare HTAB goes the slow way).
inline const char* ValueBytesEnd(const char* at, const char* end) {
#ifdef __SSE2__
    const __m128i lastControl = _mm_set1_epi8(0x1F);
    const __m128i del = _mm_set1_epi8(0x7F);
    while (end - at >= 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        const __m128i control =
            _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(bytes, lastControl), bytes), _mm_cmpeq_epi8(bytes, del));
        const int mask = _mm_movemask_epi8(control);
        if (mask != 0) {
            at += __builtin_ctz(static_cast<unsigned>(mask));
            break;
        }
        at += 16;
    }
#endif
    while (at < end && HeaderFieldRules::IsValueByte(static_cast<unsigned char>(*at))) ++at;
    return at;
}

void CopyOut(const std::string& from, KaPaxArray::CharArray_t& to) {
    to.SetLength(static_cast<int>(from.size()));
    if (!from.empty()) std::char_traits<char>::copy(to.GetData(), from.data(), from.size());
}

}  // namespace

MimeHeaderReaderImpl::MimeHeaderReaderImpl(const KaPaxIo::InputStream_t& stream, bool limit, int maxBytes)
    : stream_(stream), limit_(maxBytes > 0 ? maxBytes : (limit ? MaxHeaderBlockBytes : MaxClientHeaderBlockBytes)) {}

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

// Every read counts against the limit, one that meets the end of the stream too, and
// the limit is checked before the byte is looked at: a block that has used up its
// allowance fails as too long, however it goes on. The limit is the largest block read.
inline int MimeHeaderReaderImpl::ReadNext() {
    int c = stream_.Read();
    if (++count_ > limit_) TooLong();
    if (c < 0) EndOfStream();
    return c;
}

// A line break inside a value or a fold: LF ends the line, CR waits for its LF.
inline bool MimeHeaderReaderImpl::EndsValueLine(int c) {
    if (c == LF)
        state_ = State::LineEnd;
    else if (c == CR)
        state_ = State::ValueCR;
    else
        return false;
    return true;
}

// The runs below take what the stream's read window holds in one go instead of a
// byte at a time; they count each byte as ReadNext would and stop where the limit
// would be passed, so that the byte-wise path meets the limit at the same byte.
inline size_t MimeHeaderReaderImpl::Run(const char* (*runEnd)(const char*, const char*), const char*& from) {
    KaPaxIo::InputStreamImpl_t* in = stream_.GetImpl();
    if (!in || in->rdPtr_ >= in->rdEnd_ || count_ >= limit_) return 0;
    from = in->rdPtr_;
    const char* end = in->rdEnd_;
    if (end - from > limit_ - count_) end = from + (limit_ - count_);
    const char* at = runEnd(from, end);
    in->rdPtr_ = at;
    count_ += static_cast<int>(at - from);
    return static_cast<size_t>(at - from);
}

inline void MimeHeaderReaderImpl::TakeNameRun() {
    const char* from = nullptr;
    const size_t n = Run(&NameBytesEnd, from);
    const size_t old = name_.size();
    name_.append(from, n);
    for (size_t i = old; i < name_.size(); ++i)
        name_[i] = HeaderFieldRules::ToLower(static_cast<unsigned char>(name_[i]));
}

inline void MimeHeaderReaderImpl::TakeValueRun() {
    const char* from = nullptr;
    const size_t n = Run(&ValueBytesEnd, from);
    value_.append(from, n);
}

void MimeHeaderReaderImpl::TakeInline() {
    if (!inlineSet_) return;
    name_.assign(inlineName_, inlineNameLength_);
    value_.assign(inlineValue_);
    inlineSet_ = false;
}

bool MimeHeaderReaderImpl::Next() {
    if (handedOut_) {
        name_.clear();
        value_.clear();
        inlineSet_ = false;
        handedOut_ = false;
    }
    // A field not yet begun (a call after a time-out goes on with the one it began).
    if (name_.empty()) folded_ = false;
    interrupted_ = true;
    const bool field = Step();
    interrupted_ = false;
    return field;
}

// A whole field line that lies in the read window, with the first byte of the next
// line, taken in one go: the name's first byte is held from the line before, the rest
// is a plain "name: value" line and the next line starts a name or ends the block.
// Anything else (a fold, a bad byte, a line cut by the window or by the limit) leaves
// everything as it was for the byte-wise path. The bytes are counted as that path
// counts them: all are checked reads, since the held byte began the call.
bool MimeHeaderReaderImpl::FastField() {
    KaPaxIo::InputStreamImpl_t* in = stream_.GetImpl();
    if (!in) return false;
    const char* const from = in->rdPtr_;
    const char* end = in->rdEnd_;
    if (!from || from >= end) return false;
    if (end - from > limit_ - count_) end = from + (limit_ - count_);
    // The name, checked and lowered with one look-up a byte; the held byte is its first.
    // The scan stops where the buffer would be full: a name that long, like a name cut by
    // the window, is left to the byte-wise path.
    char* out = inlineName_;
    *out++ = HeaderFieldRules::ToLower(held_);
    const char* const nameScanEnd =
        end - from < static_cast<std::ptrdiff_t>(sizeof inlineName_) ? end : from + (sizeof inlineName_ - 1);
    const char* nameEnd = from;
    for (; nameEnd < nameScanEnd; ++nameEnd) {
        const unsigned char lower = HeaderFieldRules::LowerTokenByte(static_cast<unsigned char>(*nameEnd));
        if (lower == 0) break;
        *out++ = static_cast<char>(lower);
    }
    if (nameEnd == nameScanEnd || *nameEnd != ':') return false;
    const char* valueStart = nameEnd + 1;
    while (valueStart < end && IsBlank(static_cast<unsigned char>(*valueStart))) ++valueStart;
    const char* const valueEnd = ValueBytesEnd(valueStart, end);
    const char* next = valueEnd;
    if (next < end && *next == CR) ++next;
    if (next == end || *next != LF) return false;
    if (++next == end) return false;
    const int first = static_cast<unsigned char>(*next);
    if (first != CR && first != LF && !HeaderFieldRules::IsTokenByte(first)) return false;

    inlineNameLength_ = static_cast<size_t>(out - inlineName_);
    // Until the next call the window keeps these bytes: no read runs in between.
    inlineValue_ = std::string_view(valueStart, static_cast<size_t>(valueEnd - valueStart));
    inlineSet_ = true;
    ++next;
    count_ += static_cast<int>(next - from);
    in->rdPtr_ = next;
    held_ = -1;
    if (first == LF) {
        state_ = State::End;
    } else if (first == CR) {
        state_ = State::EndCR;
    } else {
        held_ = first;
        state_ = State::Name;
    }
    return true;
}

bool MimeHeaderReaderImpl::Step() {
    if (state_ == State::Closed) ClosedError();
    if (state_ == State::End) return false;
    if (state_ == State::Name && held_ >= 0 && !inlineSet_ && name_.empty() && value_.empty() && FastField())
        return true;

    int c;
    if (held_ >= 0) {
        c = held_;
        held_ = -1;
    } else {
        // Checked like every other read: a call that starts a block's last line (the LF
        // after a CR, the first byte of a block) must not carry it past its limit.
        c = ReadNext();
    }

    for (;;) {
        switch (state_) {
            case State::Start:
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
                    TakeNameRun();
                    c = ReadNext();
                }
                if (c != ':') Malformed(c);
                state_ = State::Value;
                break;

            case State::Value:
                while (!EndsValueLine(c)) {
                    if (!HeaderFieldRules::IsValueByte(c)) Malformed(c);
                    if (!IsBlank(c) || !value_.empty()) {
                        value_.push_back(static_cast<char>(c));
                        TakeValueRun();
                    }
                    c = ReadNext();
                }
                break;

            case State::ValueCR:
                if (c != LF) Malformed(c);
                state_ = State::LineEnd;
                break;

            case State::LineEnd:
                if (IsBlank(c)) {
                    state_ = State::Fold;
                    folded_ = true;
                    break;
                }
                if (c == LF) {
                    state_ = State::End;
                    return true;
                }
                if (c == CR) {
                    state_ = State::EndCR;
                    return true;
                }
                if (!HeaderFieldRules::IsTokenByte(c)) Malformed(c);
                held_ = c;
                state_ = State::Name;
                return true;

            case State::Fold:
                if (IsBlank(c) || EndsValueLine(c)) break;
                if (!HeaderFieldRules::IsValueByte(c)) Malformed(c);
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
        c = ReadNext();
    }
}

bool MimeHeaderReaderImpl::ReadField(KaPaxArray::CharArray_t& name, KaPaxArray::CharArray_t& value) {
    if (!Next()) return false;
    TakeInline();
    TrimTrailingBlanks(value_);
    CopyOut(name_, name);
    CopyOut(value_, value);
    name_.clear();
    value_.clear();
    return true;
}

bool MimeHeaderReaderImpl::ReadField(std::string_view& name, std::string_view& value) {
    // The field before was read in one go and handed out, and the next one begins: nothing of
    // the reader's own is left to tidy, so the whole-line read is tried at once.
    if (handedOut_ && inlineSet_ && state_ == State::Name && held_ >= 0) {
        inlineSet_ = false;
        folded_ = false;
        if (FastField()) {
            const size_t n = TrimmedLength(inlineValue_);
            name = std::string_view(inlineName_, inlineNameLength_);
            value = inlineValue_.substr(0, n);
            return true;
        }
    }
    if (!Next()) return false;
    const std::string_view whole = inlineSet_ ? inlineValue_ : std::string_view(value_);
    const size_t n = TrimmedLength(whole);
    name = inlineSet_ ? std::string_view(inlineName_, inlineNameLength_) : std::string_view(name_);
    value = whole.substr(0, n);
    handedOut_ = true;
    return true;
}

bool MimeHeaderReaderImpl::ReadField(std::string& name, std::string& value) {
    if (!Next()) return false;
    TakeInline();
    TrimTrailingBlanks(value_);
    name.swap(name_);
    value.swap(value_);
    name_.clear();
    value_.clear();
    return true;
}

void MimeHeaderReaderImpl::Close() {
    if (state_ == State::Closed) return;
    std::string name, value;
    while (ReadField(name, value)) {
    }
    state_ = State::Closed;
}

bool MimeHeaderReaderImpl::Detach() noexcept {
    if (state_ != State::End || interrupted_) return false;
    stream_ = KaPaxIo::InputStream_t();
    state_ = State::Closed;
    // A kept reader holds little while its connection waits: the storage of an unusually long
    // field goes.
    if (name_.capacity() > KeptFieldBytes) std::string().swap(name_);
    if (value_.capacity() > KeptFieldBytes) std::string().swap(value_);
    return true;
}

void MimeHeaderReaderImpl::Restart(const KaPaxIo::InputStream_t& stream) {
    stream_ = stream;
    name_.clear();
    value_.clear();
    state_ = State::Start;
    held_ = -1;
    count_ = 0;
    interrupted_ = false;
    handedOut_ = false;
    inlineSet_ = false;
    inlineValue_ = std::string_view();
    inlineNameLength_ = 0;
    folded_ = false;
}

MimeHeaderReader::MimeHeaderReader(const KaPaxIo::InputStream_t& stream, bool limit, int maxBytes) {
    NUV_CREATE_IMPL(MimeHeaderReaderImpl, Http, "MimeHeaderReader::MimeHeaderReader", stream, limit, maxBytes);
}

MimeHeaderReader::~MimeHeaderReader() = default;

}  // namespace KaNuvHttp
