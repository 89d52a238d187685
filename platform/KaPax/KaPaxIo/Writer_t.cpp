/*
 * Routes each Write form to the implementation as UTF-16 units. UTF-8 text is converted first, and
 * NUL-terminated UTF-16 text is measured with Strlen. Every form throws on an empty handle.
 */
#include "KaPaxIo/Writer_t.h"
#include <cstring>
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxStr/Utf.h"

namespace KaPaxIo {

WriterImpl_t* Writer_t::Checked() const {
    WriterImpl_t* p = impl_.Get();
    if (!p) throw KaPaxMsg::IllegalStateError_t("Writer_t used while empty");
    return p;
}

void Writer_t::Write(const unsigned short* text, int length) const {
    WriterImpl_t* p = Checked();
    if (length < 0) throw KaPaxMsg::IllegalArgumentError_t("Writer_t::Write: negative length");
    // A zero-length write never reaches the implementation.
    if (length > 0) p->Write(text, length);
}

void Writer_t::Write(const unsigned short* text) const {
    // A null pointer writes nothing but still throws, through Checked, on an empty handle.
    if (text)
        Write(text, KaPaxArray::UTF16CharArray_t::Strlen(text));
    else
        Checked();
}

void Writer_t::Write(const KaPaxStr::String_t& text) const {
    const std::u16string u = KaPaxStr::Utf8ToUtf16(text.View());
    Write(reinterpret_cast<const unsigned short*>(u.data()), static_cast<int>(u.size()));
}

void Writer_t::Write(const char* text) const {
    const std::u16string u = KaPaxStr::Utf8ToUtf16(text ? std::string_view(text) : std::string_view());
    Write(reinterpret_cast<const unsigned short*>(u.data()), static_cast<int>(u.size()));
}

void Writer_t::Write(int unit) const {
    // Keeps only the low 16 bits: 0x1F600 writes 0xF600.
    const unsigned short u = static_cast<unsigned short>(unit);
    Checked()->Write(&u, 1);
}

}  // namespace KaPaxIo
