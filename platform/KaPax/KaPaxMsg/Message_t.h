// One message: catalog, number, severity, default text with %1..%9 placeholders, and its parameters.
#pragma once
#include <vector>
#include "KaPaxMsg/MessageCatalog_t.h"
#include "KaPaxStr/String_t.h"

namespace KaPaxMsg {

enum class Severity_t { None = 0, Info = 1, Warning = 2, Error = 3 };

// Format flags. Any combination renders the text with its parameters filled in;
// FormatId (4) puts "<catalog>-<number>: " in front of a numbered message
// (the trace form, 36); 16, 32 and 48 are the console forms and give the text alone.
enum FormatFlags : int {
    FormatId = 4,
    FormatText = 16,
    FormatConsole = 32,
};

class Message_t {
public:
    Message_t() = default;
    Message_t(const MessageCatalog_t& catalog, int number, const char* defaultText, Severity_t severity);
    // A plain text without catalog or number.
    explicit Message_t(const char* text, Severity_t severity = Severity_t::None);

    int GetNumber() const noexcept { return number_; }
    Severity_t GetSeverity() const noexcept { return severity_; }
    const KaPaxStr::String_t& GetCatalogName() const noexcept { return catalog_; }
    const KaPaxStr::String_t& GetDefaultText() const noexcept { return text_; }
    const std::vector<KaPaxStr::String_t>& GetParameters() const noexcept { return params_; }

    // The text with %1, %2, ... replaced by the parameters in order (a placeholder
    // without a parameter stays as it is).
    KaPaxStr::String_t GetText() const;
    KaPaxStr::String_t Format(int flags = FormatText) const;

    void AddParameter(const KaPaxStr::String_t& p) { params_.push_back(p); }

protected:
    KaPaxStr::String_t catalog_;
    int number_ = 0;
    Severity_t severity_ = Severity_t::None;
    KaPaxStr::String_t text_;
    std::vector<KaPaxStr::String_t> params_;
};

}  // namespace KaPaxMsg
