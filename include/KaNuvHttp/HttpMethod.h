// Method of an HTTP request: a row of the library's method table, or row 0
// (an extension method such as "Locate") with the name kept as text.
#pragma once
#include <cstdint>
#include "KaNuvHttp/HttpTableValue.h"

namespace KaNuvHttp {

// The method table. Only the exact spelling of a name finds its row.
struct HttpMethodTable {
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
    static constexpr bool TextsIgnoreCase = false;
    static const char* RowText(E e);
};

class HttpMethod : public HttpTableValue<HttpMethod, HttpMethodTable> {
public:
    using HttpTableValue::HttpTableValue;
    using HttpTableValue::operator=;

    const char* GetName() const { return Text(); }
};

}  // namespace KaNuvHttp
