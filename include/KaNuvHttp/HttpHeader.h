// The header fields of one HTTP message, keyed by lower-case name and kept in
// byte order of those names, which is the order in which they go on the wire.
#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include "KaNuvHttp/HttpHeaderKey.h"
#include "KaNuvHttp/MimeHeaderReader.h"
#include "KaNuvHttp/MimeHeaderWriter.h"

namespace KaNuvHttp {

class HttpHeader {
public:
    // Bytes of one block of the storage of fields read from the wire: one block holds a
    // typical request head, so reading one takes one allocation for all its texts.
    static constexpr size_t ArenaBlockBytes = 1024;
    // Fields room is made for at the first one, enough for a typical head.
    static constexpr size_t ExpectedFieldCount = 24;
    // Bytes of fields set (not read) that may come from the arena: a typical response head's
    // fields then take no allocation of their own. A value set again leaves its old text
    // there until Clear, so past this budget each set field takes a block of its own.
    static constexpr size_t SetArenaBudgetBytes = 2048;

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
    // Keeps the first block of storage and the room for fields, so that a header used for one
    // message after another allocates nothing for a typical head.
    void Clear();

    // Fields from the reader up to the end of the block. Empty values are dropped
    // and a repeated name keeps its last value; a repeated single-valued field
    // whose values differ is recorded (HasConflictingDuplicates).
    void Read(const MimeHeaderReader& reader);
    // The same from a reader the caller holds itself (one on the stack costs no allocation).
    void Read(MimeHeaderReaderImpl& reader);
    // Every field through the writer, in name order. All fields are checked first:
    // a field that must not be written abandons the writer's block before any line
    // goes out and throws KaPaxMsg::IllegalArgumentError_t. Writes no blank line.
    void Write(const MimeHeaderWriter& writer);
    // Appends every field as a head's line ("name: value" and CRLF), in name order, and the empty
    // line that ends the head. All fields are checked first: for a field that must not be written
    // nothing is appended and KaPaxMsg::IllegalArgumentError_t is thrown.
    void AppendHead(std::string& out) const;

    // True when Read met a single-valued field (one the table does not flag as
    // multiple-valued) more than once with different values, or "transfer-encoding"
    // more than once. Such a message means different things to different readers
    // (request smuggling), so servers and clients refuse it.
    bool HasConflictingDuplicates() const { return !conflict_.empty(); }
    // The first such field's lower-case name; an empty key when there is none.
    HttpHeaderKey GetConflictingKey() const;
    // True when Read met "content-length" or "transfer-encoding" folded over a
    // continuation line, which readers that do not unfold take differently.
    bool HasFoldedFraming() const { return !folded_.empty(); }
    // The first such field's lower-case name; an empty key when there is none.
    HttpHeaderKey GetFoldedFramingKey() const;
    // True when Read met "content-length" or "transfer-encoding" with an empty value. Read drops
    // it as any empty field, but one reader takes such a length for no body and another refuses
    // it, so servers refuse the message.
    bool HasEmptyFraming() const { return emptyFraming_ != nullptr; }
    // The first such field's lower-case name; an empty key when there is none.
    HttpHeaderKey GetEmptyFramingKey() const;
    // True when Read met more than one "host" line, the same value or not, empty or not: a
    // request names one host, and which of several a front end used is unknown (RFC 9112, 3.2).
    bool HasRepeatedHost() const { return hostLines_ > 1; }

private:
    // One field: its name and value are NUL-terminated texts that do not move while the
    // field is unchanged, in the arena (fields read) or in a block of `owned_` that starts
    // with the name (fields set). Plain data, so that inserting in order moves bytes only.
    struct Field {
        std::string_view name;
        const char* value = nullptr;
    };
    using Fields = std::vector<Field>;

    // Where the field of this lower-case name is or would go, and whether it is there.
    std::pair<Fields::iterator, bool> Find(std::string_view name);
    std::pair<Fields::const_iterator, bool> Find(std::string_view name) const;
    // `n` bytes of the arena; what it hands out never moves and is released only by
    // Clear, assignment or destruction. Only Read uses it, so its waste (values read
    // again or deleted) is bounded by what was read.
    char* Allocate(size_t n);
    // The field `name` with `value`, stored in the arena.
    void Insert(Fields::iterator at, std::string_view name, std::string_view value);
    // `field` becomes `name` with `value`, stored in the arena while the budget for set
    // fields lasts, else in a block of its own.
    void Own(Field& field, std::string_view name, std::string_view value);
    // `SetHeader` with the name already lower-case and checked.
    void SetLower(std::string_view name, bool multiple, const char* value);
    // Frees the block of `owned_` that holds the field's name, if it has one.
    void Disown(const Field& field) noexcept;
    void Swap(HttpHeader& other) noexcept;

    Fields fields_;  // in byte order of the names
    std::string conflict_;
    std::string folded_;
    const char* emptyFraming_ = nullptr;  // a literal lower-case name, or null
    int hostLines_ = 0;                   // "host" lines read, counted up to 2
    std::vector<std::unique_ptr<char[]>> arena_;
    std::vector<std::unique_ptr<char[]>> owned_;
    char* arenaAt_ = nullptr;
    size_t arenaLeft_ = 0;
    size_t setArenaBytes_ = 0;
    size_t firstBlockBytes_ = 0;
};

}  // namespace KaNuvHttp
