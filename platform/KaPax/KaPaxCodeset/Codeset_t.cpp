#include "KaPaxCodeset/Codeset_t.h"
#include <bit>
#include <cctype>
#include <iconv.h>
#include <map>
#include <mutex>
#include <string>
#include <vector>
#include "KaPaxCodeset/Decoder_t.h"
#include "KaPaxCodeset/Encoder_t.h"
#include "KaPaxCodeset/UnsupportedEncodingException_t.h"

namespace KaPaxCodeset {

struct Codeset_t::Info_t {
    KaPaxStr::String_t name;
    std::string systemName;
    bool utf8 = false;
    int unitSize = 1;
    // Converters not in use, to UTF-16 ([0]) and to the codeset ([1]), each in its initial state.
    mutable std::mutex idleMutex;
    mutable std::vector<iconv_t> idle[2];

    ~Info_t() {
        for (auto& list : idle)
            for (iconv_t cd : list) ::iconv_close(cd);
    }
};

namespace {

// The codesets found so far, by the name as given (trimmed): a name is checked against iconv
// and measured once. Never shrinks; bounded by MaxCachedCodesets.
struct KnownCodesets {
    std::mutex mutex;
    std::map<std::string, Codeset_t, std::less<>> byName;
};

KnownCodesets& Known() {
    // Never destroyed: a codeset may still be used by objects that outlive static destruction.
    static KnownCodesets* known = new KnownCodesets;
    return *known;
}

[[noreturn]] void Unsupported(const std::string& name) {
    std::string m = "Unsupported character set: \"" + name.substr(0, Codeset_t::MaxNameBytes) + "\"";
    throw UnsupportedEncodingException_t(m.c_str());
}

// Names come from received data: only the characters that character set names use,
// so nothing like iconv's "//" options gets through.
bool IsPlausibleName(const std::string& name) {
    if (name.empty() || name.size() > static_cast<size_t>(Codeset_t::MaxNameBytes)) return false;
    for (unsigned char c : name)
        if (!std::isalnum(c) && c != '-' && c != '_' && c != '.' && c != ':' && c != '+' && c != '(' && c != ')')
            return false;
    return true;
}

}  // namespace

const char* Codeset_t::NativeUTF16Name() noexcept {
    return std::endian::native == std::endian::little ? "UTF-16LE" : "UTF-16BE";
}

Codeset_t::Codeset_t() : Codeset_t("UTF-8") {}

Codeset_t::Codeset_t(const char* name) : Codeset_t(KaPaxStr::String_t(name ? name : "")) {}

Codeset_t::Codeset_t(const KaPaxStr::String_t& given) {
    const KaPaxStr::String_t name = given.Trim();
    KnownCodesets& known = Known();
    {
        std::lock_guard<std::mutex> lock(known.mutex);
        const auto it = known.byName.find(name.Std());
        if (it != known.byName.end()) {
            *this = it->second;
            return;
        }
    }
    if (!IsPlausibleName(name.Std())) Unsupported(name.Std());
    auto info = std::make_shared<Info_t>();
    info->name = name;
    info->systemName = name.Std();
    std::string folded;
    for (char c : name.Std())
        if (c != '-' && c != '_') folded += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    info->utf8 = folded == "UTF8";
    // Both directions must open; the converters opened to see that are the first idle ones.
    for (const bool toCodeset : {false, true}) {
        iconv_t cd = toCodeset ? ::iconv_open(info->systemName.c_str(), NativeUTF16Name())
                               : ::iconv_open(NativeUTF16Name(), info->systemName.c_str());
        if (cd == reinterpret_cast<iconv_t>(-1)) Unsupported(name.Std());
        info->idle[toCodeset ? 1 : 0].push_back(cd);
    }
    info_ = info;
    // The width of one ASCII character, measured: two characters minus one.
    Encoder_t one(*this), two(*this);
    std::string a, b;
    const unsigned short text[2] = {'A', 'A'};
    one.Encode(text, 1, a);
    two.Encode(text, 2, b);
    const int width = static_cast<int>(b.size()) - static_cast<int>(a.size());
    info->unitSize = width >= 1 && width <= 4 ? width : 1;
    std::lock_guard<std::mutex> lock(known.mutex);
    if (known.byName.size() < static_cast<size_t>(MaxCachedCodesets)) {
        // A thread that found the same name meanwhile has kept its own: both describe it alike.
        known.byName.emplace(name.Std(), *this);
    }
}

iconv_t Codeset_t::AcquireConverter(bool toCodeset) const {
    {
        std::lock_guard<std::mutex> lock(info_->idleMutex);
        std::vector<iconv_t>& list = info_->idle[toCodeset ? 1 : 0];
        if (!list.empty()) {
            iconv_t cd = list.back();
            list.pop_back();
            return cd;
        }
    }
    return toCodeset ? ::iconv_open(GetSystemName(), NativeUTF16Name())
                     : ::iconv_open(NativeUTF16Name(), GetSystemName());
}

void Codeset_t::ReleaseConverter(iconv_t cd, bool toCodeset) const noexcept {
    if (cd == reinterpret_cast<iconv_t>(-1)) return;
    // Only a byte-wide codeset's converters are kept: a reset takes them back to their initial
    // shift state, but iconv's UTF-16 and UTF-32 converters also remember whether they have
    // written or read a byte order mark, which no reset forgets.
    if (info_->unitSize != 1) {
        ::iconv_close(cd);
        return;
    }
    ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
    {
        std::lock_guard<std::mutex> lock(info_->idleMutex);
        std::vector<iconv_t>& list = info_->idle[toCodeset ? 1 : 0];
        if (list.size() < static_cast<size_t>(MaxIdleConverters)) {
            try {
                list.push_back(cd);
                return;
            } catch (...) {
            }
        }
    }
    ::iconv_close(cd);
}

const KaPaxStr::String_t& Codeset_t::GetName() const noexcept { return info_->name; }

bool Codeset_t::IsUTF8() const noexcept { return info_->utf8; }

int Codeset_t::GetUnitSize() const noexcept { return info_->unitSize; }

const char* Codeset_t::GetSystemName() const noexcept { return info_->systemName.c_str(); }

KaPaxArray::UTF16CharArray_t Codeset_t::Decode(const char* data, int length) const {
    Decoder_t d(*this);
    std::u16string out;
    d.Decode(data, length, out, true);
    return KaPaxArray::UTF16CharArray_t(out);
}

KaPaxArray::CharArray_t Codeset_t::Encode(const unsigned short* text, int length) const {
    Encoder_t e(*this);
    std::string out;
    e.Encode(text, length, out);
    e.Finish(out);
    return KaPaxArray::CharArray_t(out);
}

bool Codeset_t::operator==(const Codeset_t& o) const noexcept {
    return info_ == o.info_ || KaPaxStr::Compare(info_->name, o.info_->name, true) == 0;
}

}  // namespace KaPaxCodeset
