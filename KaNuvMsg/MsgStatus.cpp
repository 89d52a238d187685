#include "KaNuvMsg/MsgStatus.h"
#include <strings.h>
#include <map>
#include <string>
#include "KaNuvHttp/HttpStatus.h"
#include "KaNuvMsg/MsgStatusHttp.h"

namespace KaNuvMsg {

namespace {

using CodeMap = std::map<std::string, MsgStatus::Type>;

MsgStatus::Type InTable(MsgStatus::Type t) {
    return t >= 0 && t < KaNuvHttp::HttpStatusTable::RowCount ? t : MsgStatus::Unlisted;
}

KaNuvHttp::HttpStatusTable::E HttpRow(MsgStatus::Type t) { return static_cast<KaNuvHttp::HttpStatusTable::E>(t); }

// The codes of the status table's rows, ordered byte by byte (std::string orders as unsigned bytes).
// Rows without a code (row 0) are left out, so that the empty text finds no row.
const CodeMap& Codes() {
    static const CodeMap codes = [] {
        CodeMap m;
        for (int i = 0; i < KaNuvHttp::HttpStatusTable::RowCount; ++i) {
            const char* code = KaNuvHttp::HttpStatusTable::RowText(static_cast<KaNuvHttp::HttpStatusTable::E>(i));
            if (code && *code) m.emplace(code, static_cast<MsgStatus::Type>(i));
        }
        return m;
    }();
    return codes;
}

// Builds the map while the library loads, before application code can build a status from a text;
// the function-local static keeps another load-time initialiser that builds a status safe.
[[maybe_unused]] const CodeMap& LoadedCodes = Codes();

}  // namespace

MsgStatus::MsgStatus(Type t) : type_(InTable(t)), code_(KaNuvHttp::HttpStatusTable::RowText(HttpRow(type_))) {}

MsgStatus::MsgStatus(const char* code) : type_(Lookup(code)), code_(code) {}

MsgStatus& MsgStatus::operator=(Type t) {
    type_ = InTable(t);
    code_ = KaPaxArray::CharArray_t(KaNuvHttp::HttpStatusTable::RowText(HttpRow(type_)));
    return *this;
}

MsgStatus& MsgStatus::operator=(const char* code) {
    code_ = KaPaxArray::CharArray_t(code);
    type_ = Lookup(code);
    return *this;
}

const char* MsgStatus::GetMsg() const {
    return type_ == Unlisted ? code_.c_str() : KaNuvHttp::HttpStatus(HttpRow(type_)).GetMsg();
}

MsgStatus::Type MsgStatus::Lookup(const char* code) {
    if (!code || !*code) return Unlisted;
    const CodeMap& codes = Codes();
    auto it = codes.find(code);
    return it == codes.end() ? Unlisted : it->second;
}

int MsgStatus::Compare(const MsgStatus& o) const {
    int d = static_cast<int>(type_) - static_cast<int>(o.type_);
    if (d == 0 && type_ == Unlisted) d = strcasecmp(code_.c_str(), o.code_.c_str());
    return d;
}

KaNuvHttp::HttpStatus ToHttpStatus(const MsgStatus& status) {
    MsgStatus::Type t = status;
    return t == MsgStatus::Unlisted ? KaNuvHttp::HttpStatus(status.GetMsg()) : KaNuvHttp::HttpStatus(HttpRow(t));
}

MsgStatus FromHttpStatus(const KaNuvHttp::HttpStatus& status) { return MsgStatus(status.GetMsg()); }

}  // namespace KaNuvMsg
