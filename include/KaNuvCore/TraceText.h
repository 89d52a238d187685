// Builder of the text of one trace line, assembled from pieces appended with
// operator<<. Pieces that cannot be allocated are dropped rather than failing
// the traced code.
#pragma once
#include <memory>
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxArray/UTF16CharArray_t.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxMsg/Message_t.h"
#include "KaPaxStr/String_t.h"

namespace KaPaxNet {
class URI_t;
}

namespace KaNuvCore {

class TraceText {
public:
    // Prints a number as {XX}, {XXXX} or {XXXXXXXX}, keeping the width of the argument's type.
    class AsHex {
    public:
        AsHex(signed char v) : value(static_cast<unsigned char>(v)) {}
        AsHex(short v) : value(static_cast<unsigned short>(v)) {}
        AsHex(int v) : value(static_cast<unsigned int>(v)) {}
        AsHex(unsigned int v) : value(v) {}
        unsigned int Value() const { return value; }

    private:
        unsigned int value;
    };

    TraceText() = default;
    ~TraceText();
    TraceText(const TraceText&) = delete;
    TraceText& operator=(const TraceText&) = delete;

    // The whole text; valid until the next append or the builder's end.
    const char* GetMsg();
    // The bytes between braces, printable ASCII and CR as they are, others as '.'.
    void AppendBinary(const char* data, int length);

    TraceText& operator<<(const char* s);
    // NUL-terminated UTF-16 text.
    TraceText& operator<<(const unsigned short* s);
    TraceText& operator<<(void* p);
    TraceText& operator<<(const KaPaxArray::CharArray_t& a);
    TraceText& operator<<(const KaPaxArray::UTF16CharArray_t& a);
    TraceText& operator<<(const KaPaxStr::String_t& s);
    TraceText& operator<<(const KaPaxNet::URI_t& u);
    TraceText& operator<<(const KaPaxMsg::Message_t& m);
    TraceText& operator<<(const KaPaxMsg::Exception_t& e);
    TraceText& operator<<(bool b);
    TraceText& operator<<(int n);
    TraceText& operator<<(unsigned int n);
    TraceText& operator<<(long n);
    TraceText& operator<<(unsigned long n);
    TraceText& operator<<(long long n);
    TraceText& operator<<(unsigned long long n);
    TraceText& operator<<(const AsHex& h);
    // One UTF-16 code unit, XML-escaped ("&amp;", "&E9;", "&20AC;"): cast other
    // unsigned short numbers to int to print them as numbers.
    TraceText& operator<<(unsigned short c);

private:
    void Append(std::unique_ptr<char[]> piece);
    void AppendCopy(const char* s, size_t length);
    static void FreeChain(std::unique_ptr<TraceText>& head);

    std::unique_ptr<char[]> piece;
    std::unique_ptr<TraceText> next;
};

}  // namespace KaNuvCore
