// The header fields of one HTTP message, keyed by lower-case name and kept in
// byte order of those names, which is the order in which they go on the wire.
#pragma once
#include <map>
#include <string>
#include "KaNuvHttp/HttpHeaderKey.h"
#include "KaNuvHttp/MimeHeaderReader.h"
#include "KaNuvHttp/MimeHeaderWriter.h"

namespace KaNuvHttp {

class HttpHeader {
public:
    HttpHeader() = default;
    HttpHeader(const HttpHeader& other);
    HttpHeader& operator=(const HttpHeader& other);
    ~HttpHeader();

    // A null or empty value changes nothing. A multiple-valued key that already
    // has a value gets "old,new"; any other key is replaced. A name that is not a
    // token or a value holding CR or LF is refused (KaPaxMsg::IllegalArgumentError_t).
    void SetHeader(const HttpHeaderKey& key, const char* value);
    void SetHeader(const HttpHeaderKey& key, int value);
    void DeleteHeader(const HttpHeaderKey& key);
    // Null when the field is absent; valid until the field is changed or removed.
    const char* GetHeader(const HttpHeaderKey& key) const;

    int GetHeaderCount() const { return static_cast<int>(fields_.size()); }
    // Position `index` (0 to GetHeaderCount() - 1) in name order: the key built
    // from the stored lower-case name, and the value. An index outside that range
    // gives an empty key and a null value.
    HttpHeaderKey GetHeaderKeyAt(int index);
    const char* GetHeaderAt(int index) const;
    void Clear();

    // Fields from the reader up to the end of the block. Empty values are dropped
    // and a repeated name keeps its last value; a repeated single-valued field
    // whose values differ is recorded (HasConflictingDuplicates).
    void Read(const MimeHeaderReader& reader);
    // Every field through the writer, in name order. All fields are checked first:
    // a field that must not be written abandons the writer's block before any line
    // goes out and throws KaPaxMsg::IllegalArgumentError_t. Writes no blank line.
    void Write(const MimeHeaderWriter& writer);

    // True when Read met a single-valued field (one the table does not flag as
    // multiple-valued, or "transfer-encoding") more than once with different
    // values. Such a message means different things to different readers
    // (request smuggling), so servers and clients refuse it.
    bool HasConflictingDuplicates() const { return !conflict_.empty(); }
    // The first such field's lower-case name; an empty key when there is none.
    HttpHeaderKey GetConflictingKey() const;

private:
    using Map = std::map<std::string, std::string, std::less<>>;

    Map::const_iterator At(int index) const;

    Map fields_;
    std::string conflict_;
    // Position of the last indexed lookup, so that a walk over all fields stays linear.
    mutable int cacheIndex_ = -1;
    mutable Map::const_iterator cacheIt_;
};

}  // namespace KaNuvHttp
