// Fuzz target for the Base64 decoder. Any text either decodes or fails with one
// of the decoder's two messages; a decoded result has the length the groups and
// the final padding give, encodes to a text that decodes back to it, and the
// UTF-16 form of the same text decodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "KaNuvHttp/Encode.h"
#include "KaPaxMsg/Exception_t.h"
#include "fuzz/FuzzCheck.h"

namespace FuzzBase64Decode_ns {

struct Result {
    bool ok = false;
    int number = 0;
    std::string bytes;
};

template <class Text>
Result Decode(const Text* text) {
    Result r;
    try {
        KaPaxArray::CharArray_t out;
        KaNuvHttp::Encode::Base64Decode(text, out);
        r.ok = true;
        r.bytes = out.ToStdString();
    } catch (const KaPaxMsg::RuntimeException_t& e) {
        r.number = e.GetMessageList().Get(0).GetNumber();
        KANUV_FUZZ_CHECK(r.number == 34 || r.number == 35);
    }
    return r;
}

}  // namespace FuzzBase64Decode_ns

int FuzzBase64Decode(const uint8_t* data, size_t size) {
    using namespace FuzzBase64Decode_ns;
    if (size > 64 * 1024) return 0;
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.substr(0, text.find('\0'));
    const Result r = Decode(text.c_str());

    std::vector<unsigned short> wide(text.begin(), text.end());
    for (unsigned short& u : wide) u = static_cast<unsigned char>(u);
    wide.push_back(0);
    const Result w = Decode(wide.data());
    KANUV_FUZZ_CHECK(w.ok == r.ok && w.number == r.number && w.bytes == r.bytes);

    if (!r.ok) return 0;
    std::string significant;
    for (char c : text)
        if (!(c == ' ' || (c >= '\t' && c <= '\r'))) significant += c;
    KANUV_FUZZ_CHECK(significant.size() % 4 == 0);
    size_t cut = 0;
    if (!significant.empty()) {
        const size_t last = significant.size() - 4;
        cut = significant[last] == '=' ? 3 : significant[last + 2] == '=' ? 2 : significant[last + 3] == '=' ? 1 : 0;
    }
    KANUV_FUZZ_CHECK(r.bytes.size() == significant.size() / 4 * 3 - cut);

    KaPaxArray::CharArray_t again = KaNuvHttp::Encode::Base64Encode(
        reinterpret_cast<const unsigned char*>(r.bytes.data()), static_cast<int>(r.bytes.size()));
    KANUV_FUZZ_CHECK(again.GetLength() % 4 == 0);
    KANUV_FUZZ_CHECK(KaNuvHttp::Encode::Base64Decode(again.c_str()).ToStdString() == r.bytes);
    return 0;
}
