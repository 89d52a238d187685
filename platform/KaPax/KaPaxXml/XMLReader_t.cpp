#include "KaPaxXml/XMLReader_t.h"
#include <expat.h>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "KaPaxIo/IOException_t.h"
#include "KaPaxIo/InputStreamReaderImpl_t.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxStr/Utf.h"
#include "KaPaxXml/ExpatMemory_t.h"
#include "KaPaxXml/SAX/DefaultHandler_t.h"

namespace KaPaxXml {

namespace XMLReader_t_LNS {

// Expat joins namespace URI, local name and prefix with this character. It is not an
// XML character, so it never occurs in a name or a namespace URI of a well-formed document.
constexpr XML_Char NsSeparator = '\x01';
// UTF-16 units read from the reader per round; their UTF-8 form goes straight into
// expat's buffer.
constexpr int ReadChunkUnits = 32 * 1024;
// Bytes taken per round from a reader that hands out UTF-8 itself: the first round takes
// FirstReadChunkBytes, each next one twice the last, up to ReadChunkBytes. A small document
// (a SOAP call, a reply) then never asks expat for a buffer of the largest size, whose
// allocation and release per document cost more than parsing it.
constexpr int FirstReadChunkBytes = 4 * 1024;
constexpr int ReadChunkBytes = 64 * 1024;
// The least a round asks expat for when the round before left room in its buffer.
constexpr size_t MinRoundBytes = 1024;
// Character data for a handler that wants it widened is gathered across expat's calls (it
// splits text at every line end and reference), as UTF-8, and delivered in one call when
// another event comes or it grows past this: widening long runs at once costs far less than
// widening each line on its own. A handler that takes UTF-8 gets each piece as it comes.
constexpr size_t TextDeliveryBytes = 64 * 1024;
// A piece this long with nothing gathered before it (a long text without line ends) is
// widened straight from expat's buffer.
constexpr size_t DirectTextBytes = 4 * 1024;
// A reader answers with at least one unit or the end; one that keeps answering 0 is broken.
constexpr int MaxEmptyReads = 64;
// The most bytes gathered for one feed beyond a read's own: keeps a feed's room within int.
constexpr std::int64_t MaxGatherBytes = 1LL << 30;

const unsigned short CDataType[] = {'C', 'D', 'A', 'T', 'A', 0};

namespace {

// The salt of a parser's hash tables. Expat would draw each parser's salt from the kernel's
// random source, a system call per document; here a secret drawn once per process is mixed
// with a count of the parsers made (splitmix64), so that salts stay unpredictable to whoever
// does not know the secret and differ from parser to parser.
unsigned long NextHashSalt() {
    static const std::uint64_t secret = [] {
        std::random_device source;
        return (static_cast<std::uint64_t>(source()) << 32) ^ source();
    }();
    static std::atomic<std::uint64_t> made{0};
    std::uint64_t z = secret + (made.fetch_add(1, std::memory_order_relaxed) + 1) * 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    // Zero would make expat draw one itself.
    return z != 0 ? static_cast<unsigned long>(z) : 1UL;
}

bool IsHighSurrogate(unsigned u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(unsigned u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Strict UTF-16 to UTF-8 into `out` (room for 3 bytes a unit). Returns the bytes written,
// or -1 - index of a lone surrogate.
long ToUtf8(const unsigned short* in, int count, char* out) {
    char* o = out;
    for (int i = 0; i < count; ++i) {
        const size_t ascii = KaPaxStr::NarrowAsciiRun(in + i, static_cast<size_t>(count - i), o);
        o += ascii;
        i += static_cast<int>(ascii);
        if (i == count) break;
        unsigned c = in[i];
        if (c < 0x80) {
            *o++ = static_cast<char>(c);
        } else if (c < 0x800) {
            *o++ = static_cast<char>(0xC0 | (c >> 6));
            *o++ = static_cast<char>(0x80 | (c & 0x3F));
        } else if (IsHighSurrogate(c) && i + 1 < count && IsLowSurrogate(in[i + 1])) {
            c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00u);
            ++i;
            *o++ = static_cast<char>(0xF0 | (c >> 18));
            *o++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            *o++ = static_cast<char>(0x80 | (c & 0x3F));
        } else if (IsHighSurrogate(c) || IsLowSurrogate(c)) {
            return -1 - i;
        } else {
            *o++ = static_cast<char>(0xE0 | (c >> 12));
            *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            *o++ = static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return o - out;
}

}  // namespace

// A growable store of UTF-16 units whose new room is not cleared first: expat reports text
// in pieces of a line or less, where clearing and shrinking a vector for each piece cost
// more than the conversion.
class Units_t {
public:
    // Room for `n` more units at the end, to be written and then taken by Commit.
    unsigned short* Room(size_t n) {
        if (size_ + n > capacity_) Grow(size_ + n);
        return data_.get() + size_;
    }
    void Commit(const unsigned short* end) { size_ = static_cast<size_t>(end - data_.get()); }
    void push_back(unsigned short unit) {
        *Room(1) = unit;
        ++size_;
    }
    void clear() noexcept { size_ = 0; }
    // Empties the store and leaves it exactly `capacity` units of room, whatever it had.
    void Renew(size_t capacity) {
        size_ = 0;
        if (capacity_ == capacity) return;
        data_ = std::make_unique_for_overwrite<unsigned short[]>(capacity);
        capacity_ = capacity;
    }
    bool empty() const noexcept { return size_ == 0; }
    size_t size() const noexcept { return size_; }
    const unsigned short* data() const noexcept { return data_.get(); }
    unsigned short* data() noexcept { return data_.get(); }
    size_t CapacityBytes() const noexcept { return capacity_ * sizeof(unsigned short); }
    // Asked before the store grows, for the whole new block (the old one goes after the copy);
    // a refusal throws std::bad_alloc with the store unchanged. Null: none. Not owned.
    void SetGauge(ExpatMemory_t::Gauge_i* gauge) noexcept { gauge_ = gauge; }

private:
    void Grow(size_t needed) {
        const size_t capacity = std::max({needed, capacity_ * 2, MinUnitsCapacity});
        if (gauge_ && !gauge_->Grow(capacity * sizeof(unsigned short))) throw std::bad_alloc();
        auto grown = std::make_unique_for_overwrite<unsigned short[]>(capacity);
        if (size_ > 0) std::memcpy(grown.get(), data_.get(), size_ * sizeof(unsigned short));
        data_ = std::move(grown);
        capacity_ = capacity;
    }

    static constexpr size_t MinUnitsCapacity = 256;
    std::unique_ptr<unsigned short[]> data_;
    size_t size_ = 0;
    size_t capacity_ = 0;
    ExpatMemory_t::Gauge_i* gauge_ = nullptr;
};

namespace {

// Widens the ASCII bytes that `p` starts with, up to 16 at a time, and returns how many
// there were. Writes 16 units whenever 16 bytes are left, whatever their kind: the caller's
// room holds a unit for every byte left.
size_t WidenAscii(const unsigned char* p, size_t left, unsigned short* out) {
#if defined(__SSE2__)
    if (left >= 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i zero = _mm_setzero_si128();
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(bytes, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_unpackhi_epi8(bytes, zero));
        const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(bytes));
        return high == 0 ? 16 : static_cast<size_t>(__builtin_ctz(high));
    }
#endif
    size_t n = 0;
    while (n < left && p[n] < 0x80) {
        out[n] = p[n];
        ++n;
    }
    return n;
}

// Appends the UTF-16 form of expat's UTF-8 (always valid) to `out`, without a terminator.
// Text mixes ASCII runs with the odd accented letter, so a run is widened up to exactly its
// end, not only in whole blocks.
void AppendUtf16(const char* s, size_t n, Units_t& out) {
    unsigned short* o = out.Room(n);  // never more units than bytes
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    const unsigned char* end = p + n;
    while (p < end) {
        const size_t ascii = WidenAscii(p, static_cast<size_t>(end - p), o);
        o += ascii;
        p += ascii;
        if (p == end) break;
        const unsigned b = *p;
        if (b < 0x80) continue;
        if (b < 0xE0) {
            *o++ = static_cast<unsigned short>(((b & 0x1F) << 6) | (p[1] & 0x3F));
            p += 2;
        } else if (b < 0xF0) {
            *o++ = static_cast<unsigned short>(((b & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F));
            p += 3;
        } else {
            const unsigned c =
                (((b & 0x07) << 18) | ((p[1] & 0x3Fu) << 12) | ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu)) - 0x10000;
            *o++ = static_cast<unsigned short>(0xD800 + (c >> 10));
            *o++ = static_cast<unsigned short>(0xDC00 + (c & 0x3FF));
            p += 4;
        }
    }
    out.Commit(o);
}

}  // namespace

// Zero-terminated UTF-16 texts in one reused store, addressed by offset because the store
// may move while it grows.
class TextStore_t {
public:
    void Clear() { units_.clear(); }
    void Renew(size_t capacity) { units_.Renew(capacity); }
    size_t Size() const { return units_.size(); }
    // Drops the texts from `offset` on.
    void Truncate(size_t offset) { units_.Commit(units_.data() + offset); }
    // The zero-terminated `s` (none is the empty text), widened in the same pass that finds
    // its end: names and attribute values are mostly short ASCII, for which a call to
    // measure the text first costs as much as widening it. `separators` takes the offsets
    // of the first two NsSeparator units, or the terminator's offset for each one missing.
    size_t Add(const char* s, size_t (&separators)[2]) {
        const size_t at = units_.size();
        int found = 0;
        const auto* p = reinterpret_cast<const unsigned char*>(s ? s : "");
        unsigned short* o = units_.Room(ScanUnits);
        unsigned short* const stop = o + ScanUnits;
        for (; o < stop; ++o, ++p) {
            const unsigned c = *p;
            if (c - 1u >= 0x7Fu) break;  // the terminator, or a byte of a longer character
            if (c == static_cast<unsigned char>(NsSeparator) && found < 2)
                separators[found++] = static_cast<size_t>(o - units_.data());
            *o = static_cast<unsigned short>(c);
        }
        units_.Commit(o);
        if (*p != 0) {  // the rest: not ASCII, or longer than a scan
            const size_t from = units_.size();
            const char* rest = reinterpret_cast<const char*>(p);
            const size_t restBytes = std::char_traits<char>::length(rest);
            // With the terminator: a long value (a large attribute) is widened once in place, never
            // copied into a store twice its size to take one unit more.
            units_.Room(restBytes + 1);
            AppendUtf16(rest, restBytes, units_);
            const unsigned short* u = units_.data();
            for (size_t i = from; found < 2 && i < units_.size(); ++i)
                if (u[i] == static_cast<unsigned short>(NsSeparator)) separators[found++] = i;
        }
        for (; found < 2; ++found) separators[found] = units_.size();
        units_.push_back(0);
        return at;
    }
    size_t Add(const char* s) {
        size_t separators[2];
        return Add(s, separators);
    }
    // The `length` units at `first`, ":" and the `localLength` units at `local`, as one more text.
    size_t AddJoined(size_t first, size_t length, size_t local, size_t localLength) {
        const size_t at = units_.size();
        unsigned short* o = units_.Room(length + localLength + 2);
        const unsigned short* u = units_.data();
        std::memcpy(o, u + first, length * sizeof(unsigned short));
        o[length] = ':';
        std::memcpy(o + length + 1, u + local, localLength * sizeof(unsigned short));
        o[length + 1 + localLength] = 0;
        units_.Commit(o + length + localLength + 2);
        return at;
    }
    const unsigned short* At(size_t offset) const { return units_.data() + offset; }
    unsigned short* At(size_t offset) { return units_.data() + offset; }
    size_t CapacityBytes() const noexcept { return units_.CapacityBytes(); }
    void SetGauge(ExpatMemory_t::Gauge_i* gauge) noexcept { units_.SetGauge(gauge); }

private:
    // Units widened by the one-pass scan of a zero-terminated text before the rest goes
    // the way of a measured text.
    static constexpr size_t ScanUnits = 64;
    Units_t units_;
};

// Offsets into the store of one expanded name: "uri SEP local [SEP prefix]" or "local".
struct Name_t {
    size_t uri, local, qName;
};

namespace {

// Widens the triplet in one piece and cuts it at its separators into namespace URI and local
// name; a prefix is joined to the local name as the qualified name, which is otherwise the
// local name itself. A name in no namespace has the empty URI (the local name's terminator).
Name_t AddName(TextStore_t& store, const char* triplet) {
    size_t separators[2];
    const size_t at = store.Add(triplet, separators);
    const size_t end = store.Size() - 1;  // the terminator
    unsigned short* u = store.At(size_t{0});
    const size_t first = separators[0];
    if (first == end) return {end, at, at};
    u[first] = 0;
    const size_t local = first + 1;
    const size_t second = separators[1];
    if (second == end) return {at, local, local};
    u[second] = 0;
    const size_t prefix = second + 1;
    return {at, local, store.AddJoined(prefix, end - prefix, local, second - local)};
}

}  // namespace

class Attributes_t : public SAX::Attributes_i {
public:
    struct Entry_t {
        Name_t name;
        size_t value;
    };
    Attributes_t(const TextStore_t& store, const std::vector<Entry_t>& entries) : store_(store), entries_(entries) {}

    int GetLength() const override { return static_cast<int>(entries_.size()); }
    const unsigned short* GetQName(int i) const override { return Valid(i) ? store_.At(Get(i).name.qName) : nullptr; }
    const unsigned short* GetLocalName(int i) const override {
        return Valid(i) ? store_.At(Get(i).name.local) : nullptr;
    }
    const unsigned short* GetURI(int i) const override { return Valid(i) ? store_.At(Get(i).name.uri) : nullptr; }
    const unsigned short* GetValue(int i) const override { return Valid(i) ? store_.At(Get(i).value) : nullptr; }
    const unsigned short* GetType(int i) const override { return Valid(i) ? CDataType : nullptr; }

private:
    bool Valid(int i) const { return i >= 0 && static_cast<size_t>(i) < entries_.size(); }
    const Entry_t& Get(int i) const { return entries_[static_cast<size_t>(i)]; }
    const TextStore_t& store_;
    const std::vector<Entry_t>& entries_;
};

// What a parse works in: the expat parser with its memory and the stores of the texts it
// hands on. The stores are kept from one parse to the next on a thread, since making and freeing
// them cost more than parsing a small document such as a SOAP call. Every parse starts from the
// same scratch: a new expat parser (a reset one keeps its input buffer, its pools' blocks and its
// tables, from which expat's growth starts), a memory holding nothing and stores with their
// starting room, however the thread's last parse grew them. What a document takes, told to the
// handler, then does not depend on what the thread parsed before, and a server near its memory
// budget answers the same call the same way every time.
struct Scratch_t {
    Scratch_t() { Renew(); }
    ~Scratch_t() {
        if (parser) XML_ParserFree(parser);
    }
    Scratch_t(const Scratch_t&) = delete;
    Scratch_t& operator=(const Scratch_t&) = delete;

    ExpatMemory_t memory;  // outlives the parser
    XML_Parser parser = nullptr;
    std::string textBytes;
    Units_t textUnits;
    TextStore_t names;
    std::vector<Attributes_t::Entry_t> attributes;
    TextStore_t openNames;
    std::vector<std::pair<size_t, Name_t>> open;
    // UTF-16 units read from a reader that does not hand out UTF-8 (a document held as text).
    // Sized once at the start of such a read, the same on a new scratch as on a kept one.
    std::vector<unsigned short> readUnits;

    // The stores' room at the start of a parse: enough for a small document such as a SOAP call.
    static constexpr size_t StartTextBytes = 1024;
    static constexpr size_t StartUnits = 256;
    static constexpr size_t StartEntries = 16;

    // Frees the parser, empties the stores and gives each the room it starts a parse with.
    void Renew() {
        if (parser) XML_ParserFree(parser);
        parser = nullptr;
        memory.Renew();
        Restart(textBytes, StartTextBytes);
        textUnits.Renew(StartUnits);
        names.Renew(StartUnits);
        openNames.Renew(StartUnits);
        Restart(attributes, StartEntries);
        Restart(open, StartEntries);
    }

private:
    template <class C>
    static void Restart(C& store, size_t capacity) {
        store.clear();
        if (store.capacity() == capacity) return;
        C().swap(store);
        store.reserve(capacity);
    }
};

// A parse whose document was longer than this leaves its scratch to be freed rather than kept
// for the next one: what a thread keeps between parses stays small.
constexpr std::int64_t KeptScratchDocumentBytes = 64 * 1024;

// The scratch a thread keeps between parses; empty while a parse has it (a parse started
// inside another's handler makes its own).
std::unique_ptr<Scratch_t>& KeptScratch() {
    thread_local std::unique_ptr<Scratch_t> kept;
    return kept;
}

std::unique_ptr<Scratch_t> TakeScratch() {
    std::unique_ptr<Scratch_t>& kept = KeptScratch();
    return kept ? std::move(kept) : std::make_unique<Scratch_t>();
}

// One parse: the expat parser, the counters of the caps and the first failure.
class Session_t : public SAX::Locator_i, private ExpatMemory_t::Gauge_i {
public:
    Session_t(const ParserOptions_t& options, SAX::ContentHandler_i& handler);
    ~Session_t() override;
    Session_t(const Session_t&) = delete;
    Session_t& operator=(const Session_t&) = delete;

    void Run(const KaPaxIo::Reader_t& reader);
    // Runs the parse with the handler told of the memory it takes.
    void RunGauged(const KaPaxIo::Reader_t& reader);

    int GetLineNumber() const override { return static_cast<int>(XML_GetCurrentLineNumber(parser_)); }
    int GetColumnNumber() const override { return static_cast<int>(XML_GetCurrentColumnNumber(parser_)) + 1; }

private:
    static Session_t& Of(void* userData) { return *static_cast<Session_t*>(userData); }
    static void XMLCALL OnStartElement(void* userData, const XML_Char* name, const XML_Char** atts);
    static void XMLCALL OnEndElement(void* userData, const XML_Char* name);
    static void XMLCALL OnCharacters(void* userData, const XML_Char* s, int len);
    static void XMLCALL OnStartNamespace(void* userData, const XML_Char* prefix, const XML_Char* uri);
    static void XMLCALL OnEndNamespace(void* userData, const XML_Char* prefix);
    static void XMLCALL OnProcessingInstruction(void* userData, const XML_Char* target, const XML_Char* data);
    static void XMLCALL OnSkippedEntity(void* userData, const XML_Char* name, int isParameterEntity);
    // Only measured: a comment is no event of the handler's.
    static void XMLCALL OnComment(void* userData, const XML_Char* data);
    static void XMLCALL OnStartDoctype(void* userData, const XML_Char*, const XML_Char*, const XML_Char*, int);
    static void XMLCALL OnEntityDecl(void* userData, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                     const XML_Char*, const XML_Char*, const XML_Char*);

    // Runs one event unless the parse is already stopping; an exception stops it and is
    // thrown again once expat has returned.
    template <class F>
    void Guarded(F&& event);
    using TwoTextEvent_t = void (SAX::ContentHandler_i::*)(const unsigned short*, const unsigned short*);
    // An event of two texts (a prefix mapping, a processing instruction).
    void TwoTexts(const XML_Char* first, const XML_Char* second, TwoTextEvent_t event);
    void StartElement(const XML_Char* name, const XML_Char** atts);
    void EndElement(const XML_Char* name);
    // Delivers the gathered text, widened: it starts with a piece the handler refused as UTF-8.
    void DeliverText();
    // Hands the text to Characters as UTF-16.
    void WidenText(const char* text, size_t bytes);
    std::string Refusal(const std::string& what) const { return "XML document refused: " + what + Where(); }
    void RefuseAttributes() {
        Refuse("more than " + std::to_string(options_.GetMaxAttributesPerElement()) +
               " attributes and namespace declarations on one element (MaxAttributesPerElement)");
    }
    // Inside an event: stops the parse with a refusal of ours.
    void Refuse(const std::string& what);
    // Outside the events.
    [[noreturn]] void Fail(const std::string& what) const { throw SAX::SAXException_t(Refusal(what).c_str()); }
    // Asks the handler for room when the memory of the parse would pass what it granted; a
    // refusal is kept as the failure of the parse.
    bool Grow(size_t bytes) noexcept override;
    // The bytes the stores of the scratch hold.
    size_t StoresBytes() const noexcept;
    // Refuses, inside an event, the token at hand when it is longer than MaxTokenBytes: a token
    // fed whole (a document already in memory) reaches its event before the reads could see it.
    bool TokenTooLong();
    // Outside the events: refuses the document once expat holds a token longer than MaxTokenBytes.
    void CheckPending() const;
    // The new bytes a round gathers: `wanted`, but never so many that expat's buffer, which
    // keeps the `least` bytes of the token at hand, would hold more than MaxTokenBytes and one
    // round more; at least `floor`.
    size_t WithinToken(size_t least, size_t wanted, size_t floor) const;
    std::string TokenRefusal() const {
        return "a token (a tag with its attributes, a comment, an instruction) longer than " +
               std::to_string(options_.GetMaxTokenBytes()) + " bytes (MaxTokenBytes)";
    }
    void Feed(int length, bool final);
    // Counts fed bytes against MaxDocumentBytes, then parses them.
    void FeedCounted(long bytes);
    // The bytes fed that expat holds unparsed: the start of a token that has not ended yet.
    // Expat scans such a token again from its start at every feed, so the next feed brings
    // at least as many new bytes: a long token is then scanned a few times, not once a read.
    size_t PendingBytes() const;
    // True while the bytes gathered for one feed must not grow: past MaxDocumentBytes already.
    bool OverDocumentCap(size_t gathered) const {
        return documentBytes_ + static_cast<std::int64_t>(gathered) > options_.GetMaxDocumentBytes();
    }
    // Refuses the document once the decoding reader has put U+FFFD in place of bytes it
    // could not decode: such a document is not well-formed, wherever the bytes were.
    void CheckDecoded() const;
    // The two ways to the bytes: UTF-8 straight from a decoding reader, or UTF-16 units
    // from any reader, encoded here. ReadBytes is true when it parsed the document to its end.
    bool ReadBytes(KaPaxIo::InputStreamReaderImpl_t& reader);
    void ReadUnits(const KaPaxIo::Reader_t& reader);
    [[noreturn]] void ThrowFailure();
    std::string Where() const;

    const ParserOptions_t& options_;
    SAX::ContentHandler_i& handler_;
    std::unique_ptr<Scratch_t> scratch_;
    ExpatMemory_t& memory_;
    XML_Parser parser_ = nullptr;
    bool finished_ = false;  // the document was parsed to its end without a failure
    bool stopping_ = false;
    std::exception_ptr handlerFailure_;  // the first failure of the handler or its gauge
    size_t room_ = 0;                    // the bytes the handler made room for
    std::string refusal_;
    const KaPaxIo::InputStreamReaderImpl_t* decoding_ = nullptr;  // the reader, when it decodes bytes
    size_t replacedBefore_ = 0;                                   // its replacements before this parse
    int depth_ = 0;
    int elements_ = 0;
    int declarations_ = 0;  // namespace declarations of the start tag at hand
    std::int64_t documentBytes_ = 0;
    std::string& textBytes_;  // character data not yet delivered
    Units_t& textUnits_;      // its UTF-16 form while it is delivered
    TextStore_t& names_;      // the texts of the event at hand
    std::vector<Attributes_t::Entry_t>& attributes_;
    // The names of the open elements, innermost last, widened at their start tags for their
    // end tags too; each entry with the store's size before it.
    TextStore_t& openNames_;
    std::vector<std::pair<size_t, Name_t>>& open_;
};

Session_t::Session_t(const ParserOptions_t& options, SAX::ContentHandler_i& handler)
    : options_(options),
      handler_(handler),
      scratch_(TakeScratch()),
      memory_(scratch_->memory),
      textBytes_(scratch_->textBytes),
      textUnits_(scratch_->textUnits),
      names_(scratch_->names),
      attributes_(scratch_->attributes),
      openNames_(scratch_->openNames),
      open_(scratch_->open) {
    textBytes_.clear();
    textUnits_.clear();
    names_.Clear();
    attributes_.clear();
    openNames_.Clear();
    open_.clear();
    // The encoding is forced: the characters were decoded by the reader, and a declaration
    // in the document must not decode them a second time.
    const ExpatMemory_t::Use_t use(memory_);
    scratch_->parser = XML_ParserCreate_MM("UTF-8", ExpatMemory_t::Suite(), &NsSeparator);
    parser_ = scratch_->parser;
    if (!parser_) throw SAX::SAXException_t("XML parser: out of memory");
    XML_SetHashSalt(parser_, NextHashSalt());
    XML_SetReturnNSTriplet(parser_, XML_TRUE);
    XML_SetUserData(parser_, this);
    XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
    XML_SetElementHandler(parser_, OnStartElement, OnEndElement);
    XML_SetCharacterDataHandler(parser_, OnCharacters);
    XML_SetNamespaceDeclHandler(parser_, OnStartNamespace, OnEndNamespace);
    XML_SetProcessingInstructionHandler(parser_, OnProcessingInstruction);
    XML_SetSkippedEntityHandler(parser_, OnSkippedEntity);
    XML_SetCommentHandler(parser_, OnComment);
    XML_SetStartDoctypeDeclHandler(parser_, OnStartDoctype);
    // Unreachable while the declaration is refused; kept so that no entity is ever
    // declared should that change.
    XML_SetEntityDeclHandler(parser_, OnEntityDecl);
}

Session_t::~Session_t() {
    // Only a parse that went well to its end leaves a scratch fit to be kept, and only a
    // small one leaves stores worth keeping.
    if (!finished_ || documentBytes_ > KeptScratchDocumentBytes) return;
    std::unique_ptr<Scratch_t>& kept = KeptScratch();
    if (kept) return;
    // Without the room to renew it, the scratch goes with this parse.
    try {
        scratch_->Renew();
    } catch (const std::bad_alloc&) {
        return;
    }
    kept = std::move(scratch_);
}

template <class F>
void Session_t::Guarded(F&& event) {
    if (stopping_) return;
    try {
        event();
    } catch (...) {
        // A store's growth refused by the gauge fails with std::bad_alloc after the handler's own.
        if (!handlerFailure_) handlerFailure_ = std::current_exception();
        stopping_ = true;
        XML_StopParser(parser_, XML_FALSE);
    }
}

bool Session_t::Grow(size_t bytes) noexcept {
    const size_t total = memory_.HeldBytes() + StoresBytes() + bytes;
    if (total <= room_) return true;
    if (handlerFailure_) return false;
    try {
        room_ = std::max(handler_.ReaderHolds(total), total);
        return true;
    } catch (...) {
        handlerFailure_ = std::current_exception();
        return false;
    }
}

size_t Session_t::StoresBytes() const noexcept {
    return textBytes_.capacity() + textUnits_.CapacityBytes() + names_.CapacityBytes() + openNames_.CapacityBytes() +
           attributes_.capacity() * sizeof(Attributes_t::Entry_t) + open_.capacity() * sizeof(open_.front()) +
           scratch_->readUnits.capacity() * sizeof(unsigned short);
}

bool Session_t::TokenTooLong() {
    if (XML_GetCurrentByteCount(parser_) <= options_.GetMaxTokenBytes()) return false;
    Refuse(TokenRefusal());
    return true;
}

void Session_t::CheckPending() const {
    if (static_cast<std::int64_t>(PendingBytes()) > options_.GetMaxTokenBytes()) Fail(TokenRefusal());
}

size_t Session_t::WithinToken(size_t least, size_t wanted, size_t floor) const {
    const std::int64_t left = options_.GetMaxTokenBytes() + 1 - static_cast<std::int64_t>(least);
    if (left <= 0 || static_cast<std::uint64_t>(left) >= wanted) return wanted;
    return std::max(static_cast<size_t>(left), floor);
}

std::string Session_t::Where() const {
    return " at line " + std::to_string(GetLineNumber()) + ", column " + std::to_string(GetColumnNumber());
}

void Session_t::Refuse(const std::string& what) {
    if (stopping_) return;
    refusal_ = Refusal(what);
    stopping_ = true;
    XML_StopParser(parser_, XML_FALSE);
}

void Session_t::DeliverText() {
    if (textBytes_.empty()) return;
    WidenText(textBytes_.data(), textBytes_.size());
    textBytes_.clear();
}

void Session_t::WidenText(const char* text, size_t bytes) {
    textUnits_.clear();
    textUnits_.Room(bytes + 1);  // with the terminator, so that a long text is never copied to grow
    AppendUtf16(text, bytes, textUnits_);
    const int length = static_cast<int>(textUnits_.size());
    textUnits_.push_back(0);
    handler_.Characters(textUnits_.data(), 0, length);
}

void Session_t::StartElement(const XML_Char* name, const XML_Char** atts) {
    DeliverText();
    if (TokenTooLong()) return;
    if (++depth_ > options_.GetMaxDepthLevels())
        return Refuse("elements nest deeper than " + std::to_string(options_.GetMaxDepthLevels()) +
                      " levels (MaxDepthLevels)");
    if (++elements_ > options_.GetMaxElementsPerDocument())
        return Refuse("more than " + std::to_string(options_.GetMaxElementsPerDocument()) +
                      " elements (MaxElementsPerDocument)");
    int count = 0;
    while (atts[2 * count]) ++count;
    const int declarations = declarations_;
    declarations_ = 0;
    if (count > options_.GetMaxAttributesPerElement() - declarations) return RefuseAttributes();
    names_.Clear();
    attributes_.clear();
    const size_t mark = openNames_.Size();
    const Name_t element = AddName(openNames_, name);
    open_.emplace_back(mark, element);
    for (int i = 0; i < count; ++i) {
        const Name_t n = AddName(names_, atts[2 * i]);
        attributes_.push_back({n, names_.Add(atts[2 * i + 1])});
    }
    const Attributes_t attributes(names_, attributes_);
    handler_.StartElement(openNames_.At(element.uri), openNames_.At(element.local), openNames_.At(element.qName),
                          attributes);
}

void Session_t::EndElement(const XML_Char* name) {
    DeliverText();
    if (TokenTooLong()) return;
    --depth_;
    if (open_.empty()) {  // never so: every start tag that reached the handler pushed its names
        names_.Clear();
        const Name_t element = AddName(names_, name);
        return handler_.EndElement(names_.At(element.uri), names_.At(element.local), names_.At(element.qName));
    }
    const auto [mark, element] = open_.back();
    open_.pop_back();
    openNames_.Truncate(mark);  // the texts stay in place for the call: nothing is added meanwhile
    handler_.EndElement(openNames_.At(element.uri), openNames_.At(element.local), openNames_.At(element.qName));
}

void XMLCALL Session_t::OnStartElement(void* userData, const XML_Char* name, const XML_Char** atts) {
    Session_t& s = Of(userData);
    s.Guarded([&] { s.StartElement(name, atts); });
}

void XMLCALL Session_t::OnEndElement(void* userData, const XML_Char* name) {
    Session_t& s = Of(userData);
    s.Guarded([&] { s.EndElement(name); });
}

void XMLCALL Session_t::OnCharacters(void* userData, const XML_Char* text, int len) {
    Session_t& s = Of(userData);
    s.Guarded([&] {
        const size_t bytes = static_cast<size_t>(len);
        if (s.textBytes_.empty()) {
            // A handler that keeps text as bytes gathers the pieces itself: each goes to it
            // straight from expat. Once it refuses one, the run is gathered here from that
            // piece on and delivered widened, without being offered again.
            if (s.handler_.CharactersUtf8(text, bytes)) return;
            if (bytes >= DirectTextBytes) return s.WidenText(text, bytes);
        }
        s.textBytes_.append(text, bytes);
        if (s.textBytes_.size() >= TextDeliveryBytes) s.DeliverText();
    });
}

void Session_t::TwoTexts(const XML_Char* first, const XML_Char* second, TwoTextEvent_t event) {
    Guarded([&] {
        DeliverText();
        if (TokenTooLong()) return;
        names_.Clear();
        const size_t a = names_.Add(first);
        const size_t b = names_.Add(second);
        (handler_.*event)(names_.At(a), names_.At(b));
    });
}

void XMLCALL Session_t::OnStartNamespace(void* userData, const XML_Char* prefix, const XML_Char* uri) {
    Session_t& s = Of(userData);
    // Declarations come before their start tag; they count toward the tag's attributes,
    // since each costs the handler a stored mapping as an attribute does.
    if (++s.declarations_ > s.options_.GetMaxAttributesPerElement()) return s.RefuseAttributes();
    s.TwoTexts(prefix, uri, &SAX::ContentHandler_i::StartPrefixMapping);
}

void XMLCALL Session_t::OnEndNamespace(void* userData, const XML_Char* prefix) {
    Session_t& s = Of(userData);
    s.Guarded([&] {
        s.DeliverText();
        s.names_.Clear();
        const size_t p = s.names_.Add(prefix);
        s.handler_.EndPrefixMapping(s.names_.At(p));
    });
}

void XMLCALL Session_t::OnProcessingInstruction(void* userData, const XML_Char* target, const XML_Char* data) {
    Of(userData).TwoTexts(target, data, &SAX::ContentHandler_i::ProcessingInstruction);
}

void XMLCALL Session_t::OnSkippedEntity(void* userData, const XML_Char* name, int) {
    Session_t& s = Of(userData);
    s.Guarded([&] {
        s.DeliverText();
        s.names_.Clear();
        s.handler_.SkippedEntity(s.names_.At(s.names_.Add(name)));
    });
}

void XMLCALL Session_t::OnComment(void* userData, const XML_Char*) {
    Session_t& s = Of(userData);
    s.Guarded([&] { s.TokenTooLong(); });
}

void XMLCALL Session_t::OnStartDoctype(void* userData, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    Of(userData).Refuse("a document type declaration (<!DOCTYPE) is not accepted");
}

void XMLCALL Session_t::OnEntityDecl(void* userData, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                     const XML_Char*, const XML_Char*, const XML_Char*) {
    Of(userData).Refuse("an entity declaration is not accepted");
}

void Session_t::ThrowFailure() {
    if (handlerFailure_) std::rethrow_exception(handlerFailure_);
    if (!refusal_.empty()) throw SAX::SAXException_t(refusal_.c_str());
    const std::string text =
        std::string("XML document not well-formed: ") + XML_ErrorString(XML_GetErrorCode(parser_)) + Where();
    throw SAX::SAXException_t(text.c_str());
}

void Session_t::Feed(int length, bool final) {
    if (XML_ParseBuffer(parser_, length, final ? XML_TRUE : XML_FALSE) != XML_STATUS_OK || stopping_) ThrowFailure();
}

void Session_t::FeedCounted(long bytes) {
    documentBytes_ += bytes;
    if (documentBytes_ > options_.GetMaxDocumentBytes())
        Fail("the document is longer than " + std::to_string(options_.GetMaxDocumentBytes()) +
             " bytes (MaxDocumentBytes)");
    Feed(static_cast<int>(bytes), false);
}

size_t Session_t::PendingBytes() const {
    const XML_Index parsed = XML_GetCurrentByteIndex(parser_);
    if (parsed < 0 || parsed > documentBytes_) return 0;
    // Bounded so that a feed's room stays within what expat's buffer calls take.
    return static_cast<size_t>(std::min<std::int64_t>(documentBytes_ - parsed, MaxGatherBytes));
}

void Session_t::CheckDecoded() const {
    if (decoding_ && decoding_->GetReplacedCount() > replacedBefore_)
        throw SAX::SAXException_t(("XML document not well-formed: bytes that are not valid " +
                                   decoding_->GetCodeset().GetName().Std() + " after line " +
                                   std::to_string(GetLineNumber()) + ", column " + std::to_string(GetColumnNumber()))
                                      .c_str());
}

bool Session_t::ReadBytes(KaPaxIo::InputStreamReaderImpl_t& reader) {
    // The reader puts U+FFFD in place of bytes it cannot decode, in its UTF-8 reads as in its
    // UTF-16 ones; CheckDecoded refuses the document before such text reaches expat.
    size_t chunk = FirstReadChunkBytes;
    // What the last round left unfilled of the room it asked for, which expat's buffer still
    // has: the next round asks for no more than that, so that the read which finds the end of
    // a small document grows no buffer.
    size_t unfilled = 0;
    for (;;) {
        // A document already in memory goes to expat as one final piece: expat passes over
        // every piece but the last a second time to keep its line and column count, which
        // doubles the cost of a long document. A rest over the cap is read piece by piece, so
        // that it fails where it always did.
        const std::int64_t room =
            std::min<std::int64_t>(options_.GetMaxDocumentBytes() - documentBytes_, std::numeric_limits<int>::max());
        const std::string_view rest = reader.TakeRestUtf8(room > 0 ? static_cast<size_t>(room) : 0);
        if (!rest.empty()) {
            documentBytes_ += static_cast<std::int64_t>(rest.size());
            if (XML_Parse(parser_, rest.data(), static_cast<int>(rest.size()), XML_TRUE) != XML_STATUS_OK || stopping_)
                ThrowFailure();
            return true;
        }
        const size_t least = PendingBytes();
        const size_t size = WithinToken(
            least, std::max(least, unfilled >= MinRoundBytes ? std::min(unfilled, chunk) : chunk), MinRoundBytes);
        chunk = std::min(chunk * 2, static_cast<size_t>(ReadChunkBytes));
        char* buffer = static_cast<char*>(XML_GetBuffer(parser_, static_cast<int>(size)));
        if (!buffer) ThrowFailure();
        size_t filled = 0;
        bool ended = false;
        // Each round is filled whole (the document's end stops it): how the bytes happen to come
        // from the network then changes neither the rounds nor how expat's buffer grows, so that the
        // memory a document takes to read, told to the handler, is the same at every read of it.
        do {
            const int n = reader.ReadUtf8(buffer + filled, static_cast<int>(size - filled));
            CheckDecoded();
            if (n < 0) {
                ended = true;
                break;
            }
            filled += static_cast<size_t>(n);
        } while (size - filled >= KaPaxIo::InputStreamReaderImpl_t::MinUtf8ReadBytes && !OverDocumentCap(filled));
        if (filled > 0) FeedCounted(static_cast<long>(filled));
        if (ended) return false;
        CheckPending();
        unfilled = size - filled;
    }
}

void Session_t::ReadUnits(const KaPaxIo::Reader_t& reader) {
    // One unit more than a read delivers: a high surrogate at the end of one read is
    // held back for the low surrogate that starts the next.
    std::vector<unsigned short>& units = scratch_->readUnits;
    units.resize(ReadChunkUnits + 1);
    constexpr size_t RoundBytes = 3 * (ReadChunkUnits + 1);
    int held = 0;
    int emptyReads = 0;
    bool ended = false;
    while (!ended) {
        const size_t pending = PendingBytes();
        // The round's own room comes on top: a read is converted whole.
        const size_t least = WithinToken(pending, pending, 0);
        char* buffer = static_cast<char*>(XML_GetBuffer(parser_, static_cast<int>(least + RoundBytes)));
        if (!buffer) ThrowFailure();
        size_t filled = 0;
        do {
            const int n = reader.Read(units.data() + held, ReadChunkUnits);
            CheckDecoded();
            if (n < 0) {
                ended = true;
                break;
            }
            if (n == 0) {
                if (++emptyReads > MaxEmptyReads)
                    throw KaPaxIo::IOException_t("XML parser: the reader delivers no data");
                continue;
            }
            const int total = held + n;
            held = IsHighSurrogate(units[static_cast<size_t>(total - 1)]) ? 1 : 0;
            const int usable = total - held;
            if (usable > 0) {
                // Room is left for a whole round while fewer than `least` bytes are gathered.
                const long bytes = ToUtf8(units.data(), usable, buffer + filled);
                if (bytes < 0) Fail("malformed UTF-16 (a lone surrogate)");
                filled += static_cast<size_t>(bytes);
            }
            if (held) units[0] = units[static_cast<size_t>(total - 1)];
        } while (filled < least && !OverDocumentCap(filled));
        if (filled > 0) FeedCounted(static_cast<long>(filled));
        CheckPending();
    }
    if (held) Fail("malformed UTF-16 (a lone surrogate at the end)");
}

void Session_t::RunGauged(const KaPaxIo::Reader_t& reader) {
    memory_.SetGauge(this);
    textUnits_.SetGauge(this);
    names_.SetGauge(this);
    openNames_.SetGauge(this);
    // The scratch outlives the parse; its stores must not call back once the parse is over.
    struct Ungauge_t {
        Scratch_t& scratch;
        ~Ungauge_t() {
            scratch.memory.SetGauge(nullptr);
            scratch.textUnits.SetGauge(nullptr);
            scratch.names.SetGauge(nullptr);
            scratch.openNames.SetGauge(nullptr);
        }
    } ungauge{*scratch_};
    Run(reader);
}

void Session_t::Run(const KaPaxIo::Reader_t& reader) {
    const ExpatMemory_t::Use_t use(memory_);
    handler_.SetDocumentLocator(this);
    handler_.StartDocument();
    // A reader decoding UTF-8 hands its bytes over as they came: decoding them to UTF-16
    // only to encode them again for expat was most of the cost of a parse.
    auto* decoding = dynamic_cast<KaPaxIo::InputStreamReaderImpl_t*>(reader.GetImpl());
    decoding_ = decoding;
    if (decoding) replacedBefore_ = decoding->GetReplacedCount();
    bool ended = false;
    if (decoding && decoding->CanReadUtf8())
        ended = ReadBytes(*decoding);
    else
        ReadUnits(reader);
    if (!ended) Feed(0, true);
    handler_.EndDocument();
    finished_ = true;
}

}  // namespace XMLReader_t_LNS

void XMLReader_t::Parse(const InputSource_t& input) const {
    const KaPaxIo::Reader_t& reader = input.GetCharacterStream();
    if (reader.IsNull()) throw KaPaxMsg::IllegalArgumentError_t("XMLReader_t::Parse: the input source has no reader");
    SAX::DefaultHandler_t ignore;
    XMLReader_t_LNS::Session_t session(options_, handler_ ? *handler_ : static_cast<SAX::ContentHandler_i&>(ignore));
    session.RunGauged(reader);
}

}  // namespace KaPaxXml
