// Splits the value of an authentication header ("WWW-Authenticate",
// "Proxy-Authenticate", "Authorization") into the scheme word and named parts.
// A tolerant tokenizer: it rejects nothing and checks no grammar.
#pragma once
#include <map>
#include <string>
#include "KaPaxArray/CharArray_t.h"

namespace KaNuvHttp {

class HeaderParser {
public:
    HeaderParser() = default;
    ~HeaderParser();

    // Adds what the value holds; a key found again takes the value found last.
    // The scheme words are stored as the keys "Basic" and "Digest"; the Basic
    // credentials of an "Authorization" value become the value of "Basic".
    void Parse(const KaPaxArray::CharArray_t& value);
    // The value stored under exactly `key` (case-sensitive); empty when absent.
    KaPaxArray::CharArray_t GetHeaderPart(const KaPaxArray::CharArray_t& key) const;
    bool IsBasic() const;
    bool IsDigest() const;

private:
    void Store(const std::string& key, const std::string& value);

    std::map<std::string, std::string, std::less<>> parts_;
};

}  // namespace KaNuvHttp
