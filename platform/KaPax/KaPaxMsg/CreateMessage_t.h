// Message builders: a catalog message (catalog, number, default text) of a given
// severity, whose parameters are appended with operator<<.
#pragma once
#include <type_traits>
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxMsg/Message_t.h"

namespace KaPaxMsg {

// The severity is fixed by the template argument, so each alias below builds messages of one
// severity; each operator<< appends one parameter, and the first appended fills %1, the second %2,
// and so on.
template <Severity_t S>
class MessageBuilder_t : public Message_t {
public:
    MessageBuilder_t(const MessageCatalog_t& catalog, int number, const char* defaultText)
        : Message_t(catalog, number, defaultText, S) {}
    explicit MessageBuilder_t(const char* text) : Message_t(text, S) {}

    MessageBuilder_t& operator<<(const KaPaxStr::String_t& p) {
        AddParameter(p);
        return *this;
    }
    // A null pointer becomes an empty parameter, so its placeholder still takes a position and
    // later parameters keep theirs.
    MessageBuilder_t& operator<<(const char* p) {
        AddParameter(KaPaxStr::String_t(p ? p : ""));
        return *this;
    }
    MessageBuilder_t& operator<<(const KaPaxArray::CharArray_t& p) {
        AddParameter(KaPaxStr::String_t(p));
        return *this;
    }
    MessageBuilder_t& operator<<(const std::string& p) {
        AddParameter(KaPaxStr::String_t(p));
        return *this;
    }
    // Plain char is kept out so that it reaches the one-character overload below instead of
    // printing its numeric code, and bool is kept out of numeric formatting; signed char and
    // unsigned char still pass as numbers.
    template <class N,
              std::enable_if_t<std::is_integral_v<N> && !std::is_same_v<N, bool> && !std::is_same_v<N, char>, int> = 0>
    MessageBuilder_t& operator<<(N n) {
        AddParameter(KaPaxStr::NumToStr(n));
        return *this;
    }
    MessageBuilder_t& operator<<(char c) {
        AddParameter(KaPaxStr::String_t(std::string(1, c)));
        return *this;
    }
};

using CreateMessage_t = MessageBuilder_t<Severity_t::None>;
using CreateInfo_t = MessageBuilder_t<Severity_t::Info>;
using CreateWarn_t = MessageBuilder_t<Severity_t::Warning>;
using CreateError_t = MessageBuilder_t<Severity_t::Error>;

// A plain error text without catalog or number.
class Error_t : public Message_t {
public:
    // Unlike CreateError_t it has no operator<<, so any %N in the text stays as written unless
    // AddParameter is called.
    explicit Error_t(const char* text) : Message_t(text, Severity_t::Error) {}
    explicit Error_t(const KaPaxStr::String_t& text) : Message_t(text.c_str(), Severity_t::Error) {}
};

}  // namespace KaPaxMsg
