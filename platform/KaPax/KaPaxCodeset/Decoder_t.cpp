/*
 * Turns a byte stream in a codeset into UTF-16 or UTF-8 text over any number of calls. Decode
 * sends UTF-8 to DecodeUtf8, which needs no converter, and every other codeset to iconv, then
 * drops a leading byte order mark from the first call that yields output. pending_ carries the
 * bytes of an incomplete sequence from one call to the next, replaced_ counts each U+FFFD put in,
 * and atStart_ turns false once any text has come out. The converter is acquired in the
 * constructor only for codesets other than UTF-8.
 */
#include "KaPaxCodeset/Decoder_t.h"
#include <algorithm>
#include <cerrno>
#include "KaPaxCodeset/UnsupportedEncodingException_t.h"
#include "KaPaxStr/Utf.h"

namespace KaPaxCodeset {

namespace {
constexpr char16_t Replacement = 0xFFFD;
constexpr int ChunkUnits = 2048;
constexpr size_t MaxUtf8SequenceBytes = 4;
constexpr char Utf8ByteOrderMark[] = "\xEF\xBB\xBF";
constexpr size_t Utf8ByteOrderMarkBytes = 3;

// Overloads that let the DecodeUtf8 template serve both output types; the return counts the input
// bytes consumed, and DecodeUtf8 keeps the rest as an incomplete tail.
size_t AppendUtf8(const char* data, size_t length, std::u16string& out, size_t& replaced) {
    return KaPaxStr::AppendUtf8AsUtf16(data, length, out, &replaced);
}
size_t AppendUtf8(const char* data, size_t length, std::string& out, size_t& replaced) {
    return KaPaxStr::AppendUtf8Repaired(data, length, out, &replaced);
}
void AppendReplacement(std::u16string& out) { out.push_back(Replacement); }
// U+FFFD encoded as UTF-8 bytes.
void AppendReplacement(std::string& out) { out.append("\xEF\xBF\xBD"); }
}  // namespace

Decoder_t::Decoder_t(const Codeset_t& codeset) : codeset_(codeset) {
    if (codeset_.IsUTF8()) return;  // decoded without iconv
    cd_ = codeset_.AcquireConverter(false);
    if (cd_ == NoConverter()) throw UnsupportedEncodingException_t("Decoder: cannot open the converter");
}

Decoder_t::~Decoder_t() { codeset_.ReleaseConverter(cd_, false); }

void Decoder_t::Decode(const char* data, int length, std::u16string& out, bool endOfInput) {
    const size_t firstOut = out.size();
    if (codeset_.IsUTF8())
        DecodeUtf8(data, length, out, endOfInput);
    else
        DecodeThroughIconv(data, length, out, endOfInput);
    // Only the first call that produces text decides; a call that only buffers bytes leaves
    // atStart_ true, so a mark split across calls is still found.
    if (atStart_ && out.size() > firstOut) {
        atStart_ = false;
        if (codeset_.IsUTF8() && out[firstOut] == 0xFEFF) out.erase(firstOut, 1);
    }
}

void Decoder_t::Decode(const char* data, int length, std::string& out, bool endOfInput) {
    // Other codesets are decoded to UTF-16 first, so the inner Decode handles atStart_ and the
    // mark, and the result is then converted to UTF-8.
    if (!codeset_.IsUTF8()) {
        std::u16string text;
        Decode(data, length, text, endOfInput);
        out += KaPaxStr::Utf16ToUtf8(text);
        return;
    }
    const size_t firstOut = out.size();
    DecodeUtf8(data, length, out, endOfInput);
    if (atStart_ && out.size() > firstOut) {
        atStart_ = false;
        // The comparison fails when fewer than three bytes were appended, so a short first output
        // is kept as it is.
        if (out.compare(firstOut, Utf8ByteOrderMarkBytes, Utf8ByteOrderMark) == 0)
            out.erase(firstOut, Utf8ByteOrderMarkBytes);
    }
}

// UTF-8 is stateless and by far the most common codeset here, so it is decoded directly:
// iconv's generic path costs several times more per byte.
template <class Text>
void Decoder_t::DecodeUtf8(const char* data, int length, Text& out, bool endOfInput) {
    const char* p = data;
    // A negative length is taken as no input.
    size_t left = length > 0 ? static_cast<size_t>(length) : 0;
    if (!pending_.empty()) {
        // The held bytes and the next few complete (or refute) the sequence they start;
        // a sequence is at most four bytes.
        std::string joined = pending_;
        // Example: the held bytes are F0 9F and the call brings 98 80 41, so joined is F0 9F 98 80
        // 41; used is 5, and p moves past the 3 bytes taken from data.
        const size_t borrowed = std::min<size_t>(left, MaxUtf8SequenceBytes);
        joined.append(p, borrowed);
        const size_t used = AppendUtf8(joined.data(), joined.size(), out, replaced_);
        // Example: F0 9F held and only 98 given: used is 0, so all three bytes are held and
        // nothing of data is left.
        if (used < pending_.size()) {
            // Still incomplete: every byte given was borrowed.
            pending_ = joined.substr(used);
            left = 0;
        } else {
            // Only the bytes taken from data count here; the held bytes were never part of p.
            p += used - pending_.size();
            left -= used - pending_.size();
            pending_.clear();
        }
    }
    if (left > 0) {
        const size_t used = AppendUtf8(p, left, out, replaced_);
        // The tail that does not yet form a full sequence is kept for the next call.
        pending_.assign(p + used, left - used);
    }
    // A held tail becomes a single U+FFFD, whatever its length.
    if (endOfInput && !pending_.empty()) {
        AppendReplacement(out);
        ++replaced_;
        pending_.clear();
    }
}

void Decoder_t::DecodeThroughIconv(const char* data, int length, std::u16string& out, bool endOfInput) {
    // The held bytes and the new ones are joined, so iconv sees a split sequence whole; p then
    // points into joined.
    std::string joined;
    const char* p = data;
    size_t left = length > 0 ? static_cast<size_t>(length) : 0;
    if (!pending_.empty()) {
        joined = pending_;
        joined.append(data, left);
        pending_.clear();
        p = joined.data();
        left = joined.size();
    }
    char16_t chunk[ChunkUnits];
    while (left > 0) {
        char* in = const_cast<char*>(p);
        char* o = reinterpret_cast<char*>(chunk);
        size_t room = sizeof chunk;
        // iconv advances in, left, o and room; the output is counted in bytes and halved into
        // UTF-16 units.
        const size_t rc = ::iconv(cd_, &in, &left, &o, &room);
        const int err = errno;
        out.append(chunk, static_cast<size_t>(o - reinterpret_cast<char*>(chunk)) / 2);
        p = in;
        if (rc != static_cast<size_t>(-1)) continue;
        // E2BIG only means the chunk is full; the loop runs again with an empty chunk.
        if (err == E2BIG) continue;
        if (err == EINVAL) {
            // An incomplete sequence at the end.
            if (endOfInput) {
                out.push_back(Replacement);
                ++replaced_;
                left = 0;
            } else {
                pending_.assign(p, left);
                left = 0;
            }
            break;
        }
        // EILSEQ, or anything else: one unit of the codeset is unreadable.
        out.push_back(Replacement);
        ++replaced_;
        // Exactly one unit of the codeset is skipped, or whatever is left if that is less.
        const size_t skip = std::min<size_t>(left, static_cast<size_t>(codeset_.GetUnitSize()));
        p += skip;
        left -= skip;
    }
    // Called with no input, iconv writes what returns the converter to its initial shift state.
    if (endOfInput) {
        char* o = reinterpret_cast<char*>(chunk);
        size_t room = sizeof chunk;
        ::iconv(cd_, nullptr, nullptr, &o, &room);
        out.append(chunk, static_cast<size_t>(o - reinterpret_cast<char*>(chunk)) / 2);
    }
}

}  // namespace KaPaxCodeset
