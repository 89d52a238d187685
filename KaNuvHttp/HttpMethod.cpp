#include "KaNuvHttp/HttpMethod.h"
#include <array>
#include <cstring>
#include <map>
#include <string_view>

namespace KaNuvHttp {

namespace HttpMethod_LNS {

constexpr std::array<const char*, HttpMethod::RowCount> kNames = {
    "", "OPTIONS", "GET", "HEAD", "POST", "PUT", "DELETE", "TRACE", "CONNECT",
};

const std::map<std::string_view, HttpMethod::E>& Map() {
    static const std::map<std::string_view, HttpMethod::E> map = [] {
        std::map<std::string_view, HttpMethod::E> m;
        for (int i = 0; i < HttpMethod::RowCount; ++i) {
            const char* n = kNames[static_cast<size_t>(i)];
            if (n && *n) m.emplace(n, static_cast<HttpMethod::E>(i));
        }
        return m;
    }();
    return map;
}

} // namespace HttpMethod_LNS

using namespace HttpMethod_LNS;

HttpMethod::E HttpMethod::Lookup(const char* name) {
    if (!name || !*name) return Extension;
    const auto& m = Map();
    auto it = m.find(std::string_view(name));
    return it == m.end() ? Extension : it->second;
}

HttpMethod::HttpMethod(E e) : e_(e), name_(kNames[static_cast<size_t>(e)]) {}

HttpMethod::HttpMethod(const char* name) : e_(Lookup(name)), name_(name) {}

HttpMethod& HttpMethod::operator=(E e) {
    name_ = KaPaxArray::CharArray_t(kNames[static_cast<size_t>(e)]);
    e_ = e;
    return *this;
}

HttpMethod& HttpMethod::operator=(const char* name) {
    name_ = KaPaxArray::CharArray_t(name);
    e_ = Lookup(name);
    return *this;
}

int HttpMethod::Compare(const HttpMethod& o) const {
    if (e_ != o.e_ || e_ != Extension) return e_ < o.e_ ? -1 : (e_ > o.e_ ? 1 : 0);
    return std::strcmp(name_.c_str(), o.name_.c_str());
}

} // namespace KaNuvHttp
