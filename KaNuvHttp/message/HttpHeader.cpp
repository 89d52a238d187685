/*
 * Holds an HTTP message's header fields in a vector sorted by lower-case name and looks them up by
 * binary search. The name and value text sits in storage the header owns. Read fills the header
 * from a MIME reader and records the first conflicting repeat, the first folded or empty framing
 * field and the number of Host lines. SetHeader and DeleteHeader change fields, and AppendHead and
 * Write check every field before sending any of them. Text from Read and Insert stays in arena
 * blocks until Clear; Own puts set values in the arena up to a budget and past it in separate
 * blocks that are freed when replaced.
 */
#include "KaNuvHttp/HttpHeader.h"
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>
#include "KaNuvCore/Messages.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/message/HeaderFieldRules.h"

namespace KaNuvHttp {

namespace {

// The lower-case names of the table's rows, made once.
const std::array<std::string, HttpHeaderKey::RowCount>& LowerRowNames() {
    // Indexed by row number, so LowerName can look a known key up directly.
    static const std::array<std::string, HttpHeaderKey::RowCount> names = [] {
        std::array<std::string, HttpHeaderKey::RowCount> n;
        for (int i = 0; i < HttpHeaderKey::RowCount; ++i) {
            n[static_cast<size_t>(i)] = HttpHeaderKeyTable::RowText(static_cast<HttpHeaderKeyTable::E>(i));
            for (char& c : n[static_cast<size_t>(i)]) c = HeaderFieldRules::ToLower(static_cast<unsigned char>(c));
        }
        return n;
    }();
    return names;
}

// A key's lower-case name, NUL-terminated: the table's own for a known row (a token, as every
// row is), else the key's text lowered here, on the stack when it is short.
class LowerName {
public:
    explicit LowerName(const HttpHeaderKey& key) {
        // Converting the key gives its table row; a name outside the table gives Unknown.
        const HttpHeaderKeyTable::E row = key;
        if (row != HttpHeaderKeyTable::Unknown) {
            const std::string& n = LowerRowNames()[static_cast<size_t>(row)];
            // The view points into the static table, so it stays valid after this object is gone.
            view_ = n;
            known_ = true;
            return;
        }
        const char* text = key.GetName();
        const size_t length = std::strlen(text);
        char* out = short_;
        // A name of 64 bytes or more leaves no room for the NUL in short_, so it goes to long_
        // instead.
        if (length >= sizeof short_) {
            long_.resize(length);
            out = long_.data();
        }
        for (size_t i = 0; i < length; ++i) out[i] = HeaderFieldRules::ToLower(static_cast<unsigned char>(text[i]));
        out[length] = '\0';
        view_ = std::string_view(out, length);
    }
    // Copying is not allowed because view_ may point into this object's own short_ buffer.
    LowerName(const LowerName&) = delete;
    LowerName& operator=(const LowerName&) = delete;

    std::string_view View() const noexcept { return view_; }
    const char* c_str() const noexcept { return view_.data(); }
    // A row of the table: a valid name whatever the key's text.
    bool IsKnown() const noexcept { return known_; }

private:
    char short_[64];
    std::string long_;
    std::string_view view_;
    bool known_ = false;
};

// Fields whose repetition with another value lets two readers of one message disagree.
bool IsSingleValued(const std::string& lowerName) {
    // Transfer-Encoding is flagged multiple in the key table but is treated as single-valued here.
    return lowerName == "transfer-encoding" || !HttpHeaderKey(lowerName.c_str()).IsMultipleKey();
}

// Fields that say where the body ends: read differently by two readers, they split one
// message into two (request smuggling).
bool IsFramingField(std::string_view lowerName) {
    return lowerName == "content-length" || lowerName == "transfer-encoding";
}

// Byte order of names. Names are short and many share a prefix ("content-"): a loop over
// the bytes settles them sooner than a call to compare memory.
inline bool NameLess(std::string_view a, std::string_view b) noexcept {
    // Compares bytes as unsigned values, and on a shared prefix the shorter name comes first;
    // "content-length" sorts before "content-type".
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
    return a.size() < b.size();
}

inline bool NameEqual(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

}  // namespace

HttpHeader::HttpHeader(const HttpHeader& other)
    : conflict_(other.conflict_),
      folded_(other.folded_),
      emptyFraming_(other.emptyFraming_),
      hostLines_(other.hostLines_) {
    // Each field is copied into this header's own arena, so the copy never points into other's
    // storage.
    fields_.reserve(other.fields_.size());
    for (const Field& f : other.fields_) Insert(fields_.end(), f.name, f.value);
}

HttpHeader& HttpHeader::operator=(const HttpHeader& other) {
    if (this != &other) {
        // Copy, then swap: if the copy throws, *this is left as it was.
        HttpHeader copy(other);
        Swap(copy);
    }
    return *this;
}

HttpHeader::~HttpHeader() = default;

void HttpHeader::Swap(HttpHeader& other) noexcept {
    fields_.swap(other.fields_);
    conflict_.swap(other.conflict_);
    folded_.swap(other.folded_);
    std::swap(emptyFraming_, other.emptyFraming_);
    std::swap(hostLines_, other.hostLines_);
    arena_.swap(other.arena_);
    owned_.swap(other.owned_);
    std::swap(arenaAt_, other.arenaAt_);
    std::swap(arenaLeft_, other.arenaLeft_);
    std::swap(setArenaBytes_, other.setArenaBytes_);
    std::swap(firstBlockBytes_, other.firstBlockBytes_);
}

std::pair<HttpHeader::Fields::iterator, bool> HttpHeader::Find(std::string_view name) {
    auto it = std::lower_bound(fields_.begin(), fields_.end(), name,
                               [](const Field& f, std::string_view n) { return NameLess(f.name, n); });
    // When the name is not found, the iterator marks where it would go, so inserting there keeps
    // fields_ sorted.
    return {it, it != fields_.end() && NameEqual(it->name, name)};
}

std::pair<HttpHeader::Fields::const_iterator, bool> HttpHeader::Find(std::string_view name) const {
    auto it = std::lower_bound(fields_.begin(), fields_.end(), name,
                               [](const Field& f, std::string_view n) { return NameLess(f.name, n); });
    return {it, it != fields_.end() && NameEqual(it->name, name)};
}

char* HttpHeader::Allocate(size_t n) {
    // A request larger than ArenaBlockBytes gets a block of exactly its own size. Whatever was
    // left in the previous block is given up and never used again.
    if (n > arenaLeft_) {
        const size_t size = std::max(n, ArenaBlockBytes);
        // The first block's size is kept so that Clear can tell whether that block has the usual
        // size.
        if (arena_.empty()) firstBlockBytes_ = size;
        arena_.push_back(std::make_unique_for_overwrite<char[]>(size));
        arenaAt_ = arena_.back().get();
        arenaLeft_ = size;
    }
    char* p = arenaAt_;
    arenaAt_ += n;
    arenaLeft_ -= n;
    return p;
}

void HttpHeader::Insert(Fields::iterator at, std::string_view name, std::string_view value) {
    // Reserving on the first insert invalidates at, so it is reset to begin, which is the right
    // place in an empty vector.
    if (fields_.capacity() == 0) {
        fields_.reserve(ExpectedFieldCount);
        at = fields_.begin();
    }
    // Name and value share one allocation, each ending in a NUL: "host" and "h" take 4+1+1+1 = 7
    // bytes.
    char* text = Allocate(name.size() + value.size() + 2);
    std::memcpy(text, name.data(), name.size());
    text[name.size()] = '\0';
    char* v = text + name.size() + 1;
    std::memcpy(v, value.data(), value.size());
    v[value.size()] = '\0';
    // The value is kept as a bare pointer, and its length is found again with strlen when needed.
    fields_.insert(at, Field{std::string_view(text, name.size()), v});
}

void HttpHeader::Own(Field& field, std::string_view name, std::string_view value) {
    const size_t size = name.size() + value.size() + 2;
    std::unique_ptr<char[]> block;
    char* text = nullptr;
    // Arena space is not given back when a value is replaced, so set text uses the arena only up
    // to SetArenaBudgetBytes in total. Beyond that budget each text gets a block of its own, which
    // Disown frees when the field is replaced or deleted.
    if (setArenaBytes_ + size <= SetArenaBudgetBytes) {
        setArenaBytes_ += size;
        text = Allocate(size);
    } else {
        block = std::make_unique_for_overwrite<char[]>(size);
        text = block.get();
    }
    // The new text is whole before the old one goes: the value may have been read from it.
    std::memcpy(text, name.data(), name.size());
    text[name.size()] = '\0';
    char* v = text + name.size() + 1;
    std::memcpy(v, value.data(), value.size());
    v[value.size()] = '\0';
    // The block is stored only after the copy is done.
    if (block) owned_.push_back(std::move(block));
    Disown(field);
    field.name = std::string_view(text, name.size());
    field.value = v;
}

// Finds the field's block by its name pointer; text in the arena matches no block and is left
// alone. The found block is swapped to the end and popped, so the order of owned_ is not kept.
void HttpHeader::Disown(const Field& field) noexcept {
    for (auto& block : owned_) {
        if (block.get() != field.name.data()) continue;
        block.swap(owned_.back());
        owned_.pop_back();
        return;
    }
}

void HttpHeader::SetHeader(const HttpHeaderKey& key, const char* value) {
    // A null or empty value is ignored: it neither sets the field nor removes it.
    if (!value || !*value) return;
    const LowerName name(key);
    // A known row's name is already a valid token, so only the value is checked, and CheckField
    // runs only to throw with its message.
    if (name.IsKnown()) {
        if (!HeaderFieldRules::IsValidValue(value))
            HeaderFieldRules::CheckField("HttpHeader::SetHeader()", name.c_str(), value);
    } else {
        HeaderFieldRules::CheckField("HttpHeader::SetHeader()", name.c_str(), value);
    }
    // The multiple flag comes from the key table; an unknown name reads as row 0, which is
    // multiple, so its values are joined.
    SetLower(name.View(), key.IsMultipleKey(), value);
}

void HttpHeader::SetLower(std::string_view name, bool multiple, const char* value) {
    auto [it, found] = Find(name);
    if (!found) {
        if (fields_.capacity() == 0) {
            fields_.reserve(ExpectedFieldCount);
            it = fields_.begin();
        }
        // An empty field is inserted first so that Own can fill it in place.
        it = fields_.insert(it, Field{});
        Own(*it, name, value);
    } else if (multiple) {
        // A repeat of a multiple field joins the values with a comma, so "gzip" and then "br" give
        // "gzip,br". The joined string is a temporary, so Own copies it before the old text is
        // dropped.
        Own(*it, name, std::string(it->value).append(",").append(value));
    } else {
        Own(*it, name, value);
    }
}

void HttpHeader::SetHeader(const HttpHeaderKey& key, int value) {
    char text[16];
    // One byte is held back for the NUL; the text of any int needs at most 11 bytes.
    const auto r = std::to_chars(text, text + sizeof text - 1, value);
    *r.ptr = '\0';
    SetHeader(key, text);
}

void HttpHeader::DeleteHeader(const HttpHeaderKey& key) {
    auto [it, found] = Find(LowerName(key).View());
    if (!found) return;
    // Only a separately owned block is freed here; arena text stays until Clear.
    Disown(*it);
    fields_.erase(it);
}

const char* HttpHeader::GetHeader(const HttpHeaderKey& key) const {
    auto [it, found] = Find(LowerName(key).View());
    // The pointer points into this header's storage, and it is not safe to hold onto across a
    // change or removal of the field or a Clear.
    return found ? it->value : nullptr;
}

HttpHeaderKey HttpHeader::GetHeaderKeyAt(int index) {
    // An out-of-range index gives a default key, not an error; indexes follow name order, not the
    // order in which fields arrived.
    if (index < 0 || index >= GetHeaderCount()) return HttpHeaderKey();
    return HttpHeaderKey(fields_[static_cast<size_t>(index)].name.data());
}

const char* HttpHeader::GetHeaderAt(int index) const {
    if (index < 0 || index >= GetHeaderCount()) return nullptr;
    return fields_[static_cast<size_t>(index)].value;
}

void HttpHeader::Clear() {
    fields_.clear();
    conflict_.clear();
    folded_.clear();
    emptyFraming_ = nullptr;
    hostLines_ = 0;
    // Separately owned blocks are freed together with the fields that pointed to them.
    owned_.clear();
    setArenaBytes_ = 0;
    // A first block of the usual size stays for the next message (nothing points into it any
    // more); a larger one, and any later ones, go.
    const bool keepFirst = !arena_.empty() && firstBlockBytes_ == ArenaBlockBytes;
    arena_.resize(keepFirst ? 1 : 0);
    arenaAt_ = keepFirst ? arena_.front().get() : nullptr;
    arenaLeft_ = keepFirst ? ArenaBlockBytes : 0;
    if (!keepFirst) firstBlockBytes_ = 0;
}

HttpHeaderKey HttpHeader::GetConflictingKey() const {
    return conflict_.empty() ? HttpHeaderKey() : HttpHeaderKey(conflict_.c_str());
}

HttpHeaderKey HttpHeader::GetFoldedFramingKey() const {
    return folded_.empty() ? HttpHeaderKey() : HttpHeaderKey(folded_.c_str());
}

HttpHeaderKey HttpHeader::GetEmptyFramingKey() const {
    return emptyFraming_ ? HttpHeaderKey(emptyFraming_) : HttpHeaderKey();
}

void HttpHeader::Read(const MimeHeaderReader& reader) {
    MimeHeaderReaderImpl* r = reader.operator->();
    if (!r)
        NUV_THROW(KaPaxMsg::IllegalStateError_t, Http,
                  KaNuvCore::Messages::Warn(KaNuvCore::Messages::NullPointer) << "HttpHeader::Read()");
    Read(*r);
}

void HttpHeader::Read(MimeHeaderReaderImpl& reader) {
    MimeHeaderReaderImpl* r = &reader;
    std::string_view name, value;
    while (r->ReadField(name, value)) {
        NUV_TRACE(GetHttpTracer, 9u,
                  "Reading in header: '" << std::string(name).c_str() << "', value: "
                                         << HeaderFieldRules::TraceValue(name, std::string(value).c_str()));
        // Only the first folded framing field is kept; later ones do not replace it.
        if (folded_.empty() && r->WasFolded() && IsFramingField(name)) folded_ = name;
        // Counted before empty values are dropped: an empty line names a host too.
        if (name == "host" && hostLines_ < 2) ++hostLines_;
        if (value.empty()) {
            // Points to string literals rather than into name, because name is valid only until
            // the next ReadField.
            if (!emptyFraming_ && IsFramingField(name))
                emptyFraming_ = name == "content-length" ? "content-length" : "transfer-encoding";
            // An empty value is never stored, so a later non-empty line with that name counts as
            // the first one.
            continue;
        }
        auto [it, found] = Find(name);
        if (!found) {
            Insert(it, name, value);
            continue;
        }
        // A second transfer coding is a conflict even when it repeats the first ("chunked"
        // twice would be a body chunked twice).
        if (conflict_.empty() && (it->value != value || name == "transfer-encoding") &&
            IsSingleValued(std::string(name)))
            conflict_ = name;
        // A repeated field's value is replaced, not joined, and the old text stays in the arena
        // until Clear.
        char* text = Allocate(value.size() + 1);
        std::memcpy(text, value.data(), value.size());
        text[value.size()] = '\0';
        it->value = text;
    }
}

void HttpHeader::AppendHead(std::string& out) const {
    // Starts at 2 for the closing blank line; each field adds 4 more bytes for ": " and CRLF.
    size_t bytes = 2;
    for (const Field& f : fields_) {
        // A field with an empty name is skipped in both passes.
        if (f.name.empty()) continue;
        // All fields are checked before the second pass, so a bad field throws before anything is
        // appended to out.
        HeaderFieldRules::CheckField("HttpHeader::AppendHead()", f.name.data(), f.value);
        bytes += f.name.size() + (f.value ? std::char_traits<char>::length(f.value) : 0) + 4;
    }
    out.reserve(out.size() + bytes);
    for (const Field& f : fields_) {
        if (f.name.empty()) continue;
        out.append(f.name).append(": ").append(f.value ? f.value : "").append("\r\n");
    }
    out.append("\r\n");
}

void HttpHeader::Write(const MimeHeaderWriter& writer) {
    MimeHeaderWriterImpl* w = writer.operator->();
    if (!w)
        NUV_THROW(KaPaxMsg::IllegalStateError_t, Http,
                  KaNuvCore::Messages::Warn(KaNuvCore::Messages::NullPointer) << "HttpHeader::Write()");
    // A head must go out whole or not at all: check every field before the first line.
    for (const Field& f : fields_) {
        if (f.name.empty()) continue;
        try {
            HeaderFieldRules::CheckField("HttpHeader::Write()", f.name.data(), f.value);
        } catch (...) {
            w->Abandon();
            throw;
        }
    }
    for (const Field& f : fields_) {
        if (f.name.empty()) continue;
        NUV_TRACE(
            GetHttpTracer, 9u,
            "Writing header: '" << f.name.data() << "', value: " << HeaderFieldRules::TraceValue(f.name, f.value));
        w->WriteField(f.name.data(), f.value);
    }
}

}  // namespace KaNuvHttp
