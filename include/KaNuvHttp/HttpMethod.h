// Method of an HTTP request: a row of the library's method table, or row 0
// (an extension method such as "Locate") with the name kept as text.
#pragma once
#include <cstdint>
#include "KaPaxArray/CharArray_t.h"

namespace KaNuvHttp {

class HttpMethod {
public:
    // Row numbers of the method table; callers compare against them.
    enum E : std::int32_t {
        Extension = 0,
        OPTIONS = 1,
        GET = 2,
        HEAD = 3,
        POST = 4,
        PUT = 5,
        DELETE = 6,
        TRACE = 7,
        CONNECT = 8,
    };
    static constexpr int RowCount = 9;

    HttpMethod() = default;
    HttpMethod(E e);
    // The name is kept as passed; only the exact spelling finds a table row.
    HttpMethod(const char* name);
    HttpMethod(const HttpMethod&) = default;
    HttpMethod& operator=(const HttpMethod&) = default;
    ~HttpMethod() = default;

    HttpMethod& operator=(E e);
    HttpMethod& operator=(const char* name);

    bool operator<(const E& e) const { return e_ < e; }
    bool operator>(const E& e) const { return e_ > e; }
    bool operator==(const E& e) const { return e_ == e; }
    bool operator!=(const E& e) const { return e_ != e; }
    bool operator<=(const E& e) const { return e_ <= e; }
    bool operator>=(const E& e) const { return e_ >= e; }
    bool operator<(const HttpMethod& o) const { return Compare(o) < 0; }
    bool operator>(const HttpMethod& o) const { return Compare(o) > 0; }
    bool operator==(const HttpMethod& o) const { return Compare(o) == 0; }
    bool operator!=(const HttpMethod& o) const { return Compare(o) != 0; }
    bool operator<=(const HttpMethod& o) const { return Compare(o) <= 0; }
    bool operator>=(const HttpMethod& o) const { return Compare(o) >= 0; }

    operator E() const { return e_; }
    const char* GetName() const { return name_.c_str(); }

    // The row of an exactly spelled name, 0 when the table does not know it.
    static E Lookup(const char* name);

private:
    int Compare(const HttpMethod& o) const;

    E e_ = Extension;
    KaPaxArray::CharArray_t name_;
};

} // namespace KaNuvHttp
