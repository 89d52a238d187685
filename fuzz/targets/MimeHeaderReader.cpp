// Fuzz target for the header-block reader and the header set. The input is a
// header block. Whatever it holds, the reader must stay within its limit, give
// lower-case token names and values without line breaks, give the same fields
// when the bytes arrive one at a time, and a set read from it must write out a
// block that reads back to the same set.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>
#include "KaNuvHttp/HttpHeader.h"
#include "KaNuvHttp/MimeHeaderReader.h"
#include "KaPaxIo/CharArrayInputStream_t.h"
#include "KaPaxIo/CharArrayOutputStream_t.h"
#include "KaPaxMsg/Exception_t.h"
#include "fuzz/FuzzCheck.h"

namespace FuzzMimeHeaderReader_ns {

// Hands out one byte per read and no read window.
class ByteAtATime : public KaPaxIo::InputStreamImpl_t {
public:
    explicit ByteAtATime(std::string data) : data_(std::move(data)) {}
    int Read(char* buffer, int length) override {
        if (length <= 0) return 0;
        if (pos_ >= data_.size()) return -1;
        *buffer = data_[pos_++];
        return 1;
    }
    size_t pos_ = 0;

private:
    std::string data_;
};

using Fields = std::vector<std::pair<std::string, std::string>>;

// The fields and whether the block ended properly.
std::pair<Fields, bool> ReadFields(const KaPaxIo::InputStream_t& in, int limit) {
    Fields fields;
    KaNuvHttp::MimeHeaderReader r(in, true, limit);
    std::string n, v;
    try {
        for (int i = 0; i <= limit; ++i) {
            if (!r->ReadField(n, v)) return {fields, true};
            KANUV_FUZZ_CHECK(!n.empty());
            for (char c : n) KANUV_FUZZ_CHECK(c != ':' && c > 0x20 && c < 0x7F && !(c >= 'A' && c <= 'Z'));
            KANUV_FUZZ_CHECK(v.find_first_of("\r\n") == std::string::npos);
            KANUV_FUZZ_CHECK(v.empty() || (v.front() != ' ' && v.front() != '\t'));
            KANUV_FUZZ_CHECK(v.empty() || (v.back() != ' ' && v.back() != '\t'));
            fields.emplace_back(n, v);
        }
        KANUV_FUZZ_CHECK(!"more fields than bytes");
    } catch (const KaPaxMsg::Exception_t&) {
    }
    KANUV_FUZZ_CHECK(r->GetByteCount() <= limit + 1);
    return {fields, false};
}

std::string WireOf(KaNuvHttp::HttpHeader& h) {
    KaPaxIo::CharArrayOutputStream_t out;
    KaNuvHttp::MimeHeaderWriter w(out);
    h.Write(w);
    w->Close();
    return std::string(out.GetData(), static_cast<size_t>(out.GetLength()));
}

}  // namespace FuzzMimeHeaderReader_ns

int FuzzMimeHeaderReader(const uint8_t* data, size_t size) {
    using namespace FuzzMimeHeaderReader_ns;
    const int limit = 4096;
    std::string text(reinterpret_cast<const char*>(data), size);

    auto whole = ReadFields(KaPaxIo::CharArrayInputStream_t(text.data(), static_cast<int>(text.size())), limit);
    auto* slow = new ByteAtATime(text);
    KaPaxIo::InputStream_t slowStream(slow);
    auto bytewise = ReadFields(slowStream, limit);
    KANUV_FUZZ_CHECK(whole == bytewise);
    KANUV_FUZZ_CHECK(slow->pos_ <= static_cast<size_t>(limit) + 1);

    KaNuvHttp::HttpHeader h;
    try {
        KaPaxIo::CharArrayInputStream_t in(text.data(), static_cast<int>(text.size()));
        KaNuvHttp::MimeHeaderReader r(in, true, limit);
        h.Read(r);
    } catch (const KaPaxMsg::Exception_t&) {
    }
    std::string wire = WireOf(h);
    KaNuvHttp::HttpHeader back;
    KaPaxIo::CharArrayInputStream_t in(wire.data(), static_cast<int>(wire.size()));
    KaNuvHttp::MimeHeaderReader r(in, false);
    back.Read(r);
    KANUV_FUZZ_CHECK(back.GetHeaderCount() == h.GetHeaderCount());
    for (int i = 0; i < h.GetHeaderCount(); ++i) {
        KANUV_FUZZ_CHECK(std::string(back.GetHeaderKeyAt(i).GetName()) == h.GetHeaderKeyAt(i).GetName());
        KANUV_FUZZ_CHECK(std::string(back.GetHeaderAt(i)) == h.GetHeaderAt(i));
    }
    return 0;
}
