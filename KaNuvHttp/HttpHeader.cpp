/*
 * Keeps a set of header fields keyed by lower-cased name, with one value string per name.
 * SetHeader validates each field with HeaderFieldRules and then adds it, comma-joins it onto an
 * existing repeatable field, or replaces the old value. Read fills the set from a MimeHeaderReader
 * and records the first single-valued field that arrived twice with different values. Write
 * validates every field before handing any of them to a MimeHeaderWriter. Positional access goes
 * through At, which keeps a cached iterator and index that every change to the set must reset to
 * -1.
 */
#include "KaNuvHttp/HttpHeader.h"
#include <cstdio>
#include <iterator>
#include "KaNuvCore/Messages.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/HeaderFieldRules.h"
#include "KaNuvHttp/IntToCharArray.h"

namespace KaNuvHttp {

namespace {

// Copies the key's spelling and lower-cases each byte, so "Content-Type" and "content-type" both
// find the entry stored as "content-type".
std::string LowerName(const HttpHeaderKey& key) {
    std::string n(key.GetName());
    for (char& c : n) c = HeaderFieldRules::ToLower(static_cast<unsigned char>(c));
    return n;
}

// Fields whose repetition with another value lets two readers of one message disagree.
bool IsSingleValued(const std::string& lowerName) {
    // Transfer-Encoding counts as single-valued here even though the key table lets SetHeader
    // comma-join it; every other name follows its table flag, and unknown names are never
    // single-valued.
    return lowerName == "transfer-encoding" || !HttpHeaderKey(lowerName.c_str()).IsMultipleKey();
}

}  // namespace

// Copies only the fields and the recorded conflict; cacheIt_ and cacheIndex_ are not copied,
// because an iterator into other's map cannot serve this one.
HttpHeader::HttpHeader(const HttpHeader& other) : fields_(other.fields_), conflict_(other.conflict_) {}

HttpHeader& HttpHeader::operator=(const HttpHeader& other) {
    if (this != &other) {
        fields_ = other.fields_;
        conflict_ = other.conflict_;
        // The cached iterator pointed into the contents just replaced, so At must start again from
        // begin().
        cacheIndex_ = -1;
    }
    return *this;
}

HttpHeader::~HttpHeader() = default;

void HttpHeader::SetHeader(const HttpHeaderKey& key, const char* value) {
    // A null or empty value is ignored: it neither stores anything nor removes an existing field.
    if (!value || !*value) return;
    std::string name = LowerName(key);
    // Validation runs before the map or the cache is touched, so if it throws the set is left as
    // it was.
    HeaderFieldRules::CheckField("HttpHeader::SetHeader()", name.c_str(), value);
    // An insertion can change which entry sits at a cached index, so the cache is dropped before
    // the map changes.
    cacheIndex_ = -1;
    auto it = fields_.find(name);
    if (it == fields_.end()) {
        fields_.emplace(std::move(name), value);
    } else if (!it->second.empty() && key.IsMultipleKey()) {
        it->second.append(",").append(value);
    } else {
        it->second = value;
    }
}

// Goes through the text overload, so the same validation and join-or-replace rule applies to
// numbers.
void HttpHeader::SetHeader(const HttpHeaderKey& key, int value) { SetHeader(key, IntToCharArray(value).c_str()); }

void HttpHeader::DeleteHeader(const HttpHeaderKey& key) {
    auto it = fields_.find(LowerName(key));
    // A missing name is a no-op and keeps the cache, since positions have not changed.
    if (it == fields_.end()) return;
    cacheIndex_ = -1;
    fields_.erase(it);
}

const char* HttpHeader::GetHeader(const HttpHeaderKey& key) const {
    auto it = fields_.find(LowerName(key));
    // Returns null when the field is absent; the pointer refers to the stored string, so it holds
    // only until that field is changed or removed.
    return it == fields_.end() ? nullptr : it->second.c_str();
}

HttpHeader::Map::const_iterator HttpHeader::At(int index) const {
    // Out-of-range indexes give end(), which the callers below turn into an empty key or null.
    if (index < 0 || index >= GetHeaderCount()) return fields_.end();
    // Walking forward from the cached position makes ascending scans cheap. For example, At(3) and
    // then At(5) advances two steps, while a later At(1) walks again from begin().
    if (cacheIndex_ >= 0 && index >= cacheIndex_) {
        cacheIt_ = std::next(cacheIt_, index - cacheIndex_);
    } else {
        cacheIt_ = std::next(fields_.begin(), index);
    }
    cacheIndex_ = index;
    return cacheIt_;
}

HttpHeaderKey HttpHeader::GetHeaderKeyAt(int index) {
    auto it = At(index);
    // The key is built from the stored lower-cased name, so its spelling differs from the table's
    // canonical form.
    return it == fields_.end() ? HttpHeaderKey() : HttpHeaderKey(it->first.c_str());
}

const char* HttpHeader::GetHeaderAt(int index) const {
    auto it = At(index);
    return it == fields_.end() ? nullptr : it->second.c_str();
}

void HttpHeader::Clear() {
    fields_.clear();
    // The conflict belongs to the fields just read, so it is cleared with them.
    conflict_.clear();
    cacheIndex_ = -1;
}

HttpHeaderKey HttpHeader::GetConflictingKey() const {
    // An empty key means no conflicting field was seen since the last Clear.
    return conflict_.empty() ? HttpHeaderKey() : HttpHeaderKey(conflict_.c_str());
}

void HttpHeader::Read(const MimeHeaderReader& reader) {
    MimeHeaderReaderImpl* r = reader.operator->();
    if (!r)
        NUV_THROW(KaPaxMsg::IllegalStateError_t, Http,
                  KaNuvCore::Messages::Warn(KaNuvCore::Messages::NullPointer) << "HttpHeader::Read()");
    std::string name, value;
    // Names arrive from the reader already lower-cased, so they are stored without LowerName.
    while (r->ReadField(name, value)) {
        NUV_TRACE(GetHttpTracer, 9u,
                  "Reading in header: '" << name.c_str()
                                         << "', value: " << HeaderFieldRules::TraceValue(name, value.c_str()));
        // Fields with empty values are skipped, so they never replace an earlier value or count as
        // a conflict.
        if (value.empty()) continue;
        cacheIndex_ = -1;
        auto it = fields_.find(name);
        if (it == fields_.end()) {
            fields_.emplace(name, value);
            continue;
        }
        // Only the first conflict is kept. For example, "content-length: 5" followed by
        // "content-length: 7" leaves "7" stored and "content-length" recorded; a repeated Accept
        // just replaces the value, and an identical repeat is no conflict.
        if (conflict_.empty() && it->second != value && IsSingleValued(name)) conflict_ = name;
        // Swapping moves the new text in without a copy; the old text left in value is overwritten
        // by the next ReadField.
        it->second.swap(value);
    }
}

void HttpHeader::Write(const MimeHeaderWriter& writer) {
    MimeHeaderWriterImpl* w = writer.operator->();
    if (!w)
        NUV_THROW(KaPaxMsg::IllegalStateError_t, Http,
                  KaNuvCore::Messages::Warn(KaNuvCore::Messages::NullPointer) << "HttpHeader::Write()");
    // A head must go out whole or not at all: check every field before the first line.
    for (const auto& [name, value] : fields_) {
        // Fields with empty names are skipped in both passes, so the check and the output cover
        // the same set.
        if (name.empty()) continue;
        try {
            HeaderFieldRules::CheckField("HttpHeader::Write()", name.c_str(), value.c_str());
        } catch (...) {
            // The writer is told to abandon the head before the same exception is rethrown to the
            // caller.
            w->Abandon();
            throw;
        }
    }
    for (const auto& [name, value] : fields_) {
        if (name.empty()) continue;
        NUV_TRACE(
            GetHttpTracer, 9u,
            "Writing header: '" << name.c_str() << "', value: " << HeaderFieldRules::TraceValue(name, value.c_str()));
        w->WriteField(name.c_str(), value.c_str());
    }
}

}  // namespace KaNuvHttp
