/*
 * Builds messages and renders them. GetText replaces single-digit placeholders %1..%9 from the
 * parameter list in order, and Format puts "<catalog>-<number>: " in front only when FormatId is
 * set and the number is positive, so plain-text messages never get the prefix.
 */
#include "KaPaxMsg/Message_t.h"

namespace KaPaxMsg {

Message_t::Message_t(const MessageCatalog_t& catalog, int number, const char* defaultText, Severity_t severity)
    : catalog_(catalog.GetName()), number_(number), severity_(severity), text_(defaultText ? defaultText : "") {}

Message_t::Message_t(const char* text, Severity_t severity) : severity_(severity), text_(text ? text : "") {}

KaPaxStr::String_t Message_t::GetText() const {
    const std::string& t = text_.Std();
    std::string out;
    out.reserve(t.size() + 32);
    for (size_t i = 0; i < t.size(); ++i) {
        // Only one digit is read, so "%12" becomes parameter 1 followed by "2"; "%0" and a
        // placeholder beyond the parameter count are copied as written.
        if (t[i] == '%' && i + 1 < t.size() && t[i + 1] >= '1' && t[i + 1] <= '9') {
            size_t k = static_cast<size_t>(t[i + 1] - '1');
            if (k < params_.size()) {
                out += params_[k].Std();
                ++i;
                continue;
            }
        }
        out += t[i];
    }
    return KaPaxStr::String_t(std::move(out));
}

KaPaxStr::String_t Message_t::Format(int flags) const {
    if ((flags & FormatId) && number_ > 0) {
        return catalog_ + "-" + KaPaxStr::NumToStr(number_) + ": " + GetText();
    }
    return GetText();
}

}  // namespace KaPaxMsg
