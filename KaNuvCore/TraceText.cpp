/*
 * Builds trace text as a singly linked chain of heap pieces, one piece per value streamed in. The
 * operators turn strings, integers, pointers, messages, hex values and raw bytes into
 * null-terminated pieces and hand them to Append. GetMsg joins the chain into the head node and
 * keeps the result. Every allocation uses nothrow, so running out of memory loses a piece, or the
 * joined text, instead of throwing out of a trace site.
 */
#include "KaNuvCore/TraceText.h"
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include "KaPaxNet/URI_t.h"

namespace KaNuvCore {

TraceText::~TraceText() { FreeChain(next); }

// Each step moves head->next into head, which destroys the old head after its own next was
// emptied. Every destructor therefore frees only one node.
void TraceText::FreeChain(std::unique_ptr<TraceText>& head) {
    // Node by node: a long chain must not recurse through destructors.
    while (head) head = std::move(head->next);
}

// The head node holds the first piece itself, so the walk stops at the first node without one.
// After "a" and "b" the head holds "a", the second node holds "b", and a third piece gets a new
// node. If that node cannot be allocated, the piece is dropped when p goes out of scope.
void TraceText::Append(std::unique_ptr<char[]> p) {
    TraceText* node = this;
    while (node->piece) {
        if (!node->next) {
            node->next.reset(new (std::nothrow) TraceText);
            if (!node->next) return;
        }
        node = node->next.get();
    }
    node->piece = std::move(p);
}

void TraceText::AppendCopy(const char* s, size_t length) {
    // One extra byte holds the terminator; on a failed allocation the text is silently left out.
    std::unique_ptr<char[]> p(new (std::nothrow) char[length + 1]);
    if (!p) return;
    std::memcpy(p.get(), s, length);
    p[length] = '\0';
    Append(std::move(p));
}

// With one node, the result is its piece, or "" when nothing was appended. Otherwise the lengths
// are summed, the pieces are copied into one buffer, that buffer replaces the head piece and the
// rest of the chain is freed, so a second call takes the one-node path. If the join cannot be
// allocated, the chain stays as it was and a fixed text is returned.
const char* TraceText::GetMsg() {
    if (!next) return piece ? piece.get() : "";
    size_t total = 0;
    for (const TraceText* n = this; n && n->piece; n = n->next.get()) total += std::strlen(n->piece.get());
    std::unique_ptr<char[]> joined(new (std::nothrow) char[total + 1]);
    if (!joined) return "ERROR: Out of memory!";
    char* out = joined.get();
    for (const TraceText* n = this; n && n->piece; n = n->next.get()) {
        size_t len = std::strlen(n->piece.get());
        std::memcpy(out, n->piece.get(), len);
        out += len;
    }
    *out = '\0';
    piece = std::move(joined);
    FreeChain(next);
    return piece.get();
}

// Bytes are wrapped in braces, and n+3 covers the two braces and the terminator. Printable ASCII
// 32..126 and carriage return (13) are kept, every other byte becomes '.', so 'A', 0x0A, 'B' gives
// "{A.B}". A length of zero or less gives "{}".
void TraceText::AppendBinary(const char* data, int length) {
    if (!data) return;
    size_t n = length > 0 ? static_cast<size_t>(length) : 0;
    std::unique_ptr<char[]> p(new (std::nothrow) char[n + 3]);
    if (!p) return;
    p[0] = '{';
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        p[i + 1] = (c >= 32 && c <= 126) || c == 13 ? static_cast<char>(c) : '.';
    }
    p[n + 1] = '}';
    p[n + 2] = '\0';
    Append(std::move(p));
}

// Null and empty strings add no piece at all.
TraceText& TraceText::operator<<(const char* s) {
    if (s && *s) AppendCopy(s, std::strlen(s));
    return *this;
}

TraceText& TraceText::operator<<(const unsigned short* s) {
    if (s) *this << KaPaxStr::MBS_t(s).c_str();
    return *this;
}

TraceText& TraceText::operator<<(void* p) {
    char buf[32];
    // For example, 0x7ffd1234 prints as "0x7FFD1234": upper-case hex with no padding.
    std::snprintf(buf, sizeof buf, "0x%lX", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)));
    return *this << buf;
}

// Character arrays are traced as raw bytes in braces, not as text.
TraceText& TraceText::operator<<(const KaPaxArray::CharArray_t& a) {
    AppendBinary(a.GetData(), a.GetLength());
    return *this;
}

TraceText& TraceText::operator<<(const KaPaxArray::UTF16CharArray_t& a) {
    if (a.GetLength() != 0) *this << a.GetData();
    return *this;
}

TraceText& TraceText::operator<<(const KaPaxStr::String_t& s) {
    if (!s.IsEmpty()) *this << KaPaxStr::MBS_t(s).c_str();
    return *this;
}

TraceText& TraceText::operator<<(const KaPaxNet::URI_t& u) { return *this << u.ToString(); }

TraceText& TraceText::operator<<(const KaPaxMsg::Message_t& m) {
    return *this << m.Format(KaPaxMsg::FormatId | KaPaxMsg::FormatConsole);
}

TraceText& TraceText::operator<<(const KaPaxMsg::Exception_t& e) {
    return *this << e.GetMessageList().Format(KaPaxMsg::FormatId | KaPaxMsg::FormatConsole);
}

TraceText& TraceText::operator<<(bool b) { return *this << (b ? "true" : "false"); }

namespace {
// Decimal text of any integer, as printf's %d/%u/%ld/%lu/%lld/%llu give it.
template <class N>
TraceText& AppendDecimal(TraceText& t, N n) {
    // 24 bytes fit the longest 64-bit decimal, "-9223372036854775808" at 20 characters. The last
    // byte is kept out of to_chars' range so the terminator always fits.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf - 1, n);
    *r.ptr = '\0';
    return t << static_cast<const char*>(buf);
}
}  // namespace

TraceText& TraceText::operator<<(int n) { return AppendDecimal(*this, n); }

TraceText& TraceText::operator<<(unsigned int n) { return AppendDecimal(*this, n); }

TraceText& TraceText::operator<<(long n) { return AppendDecimal(*this, n); }

TraceText& TraceText::operator<<(unsigned long n) { return AppendDecimal(*this, n); }

TraceText& TraceText::operator<<(long long n) { return AppendDecimal(*this, n); }

TraceText& TraceText::operator<<(unsigned long long n) { return AppendDecimal(*this, n); }

// The width follows the value: 200 gives "{C8}", 4660 gives "{1234}", and 70000 gives
// "{00011170}".
TraceText& TraceText::operator<<(const AsHex& h) {
    unsigned int v = h.Value();
    char buf[16];
    if (v < 256)
        std::snprintf(buf, sizeof buf, "{%02X}", v);
    else if (v < 65536)
        std::snprintf(buf, sizeof buf, "{%04X}", v);
    else
        std::snprintf(buf, sizeof buf, "{%08X}", v);
    return *this << buf;
}

// '&' is escaped first so that escapes stay readable. 0x20AC gives "&20AC;" and 0xE9 gives "&E9;".
// A zero character leaves buf empty, so nothing is appended.
TraceText& TraceText::operator<<(unsigned short c) {
    char buf[16];
    if (c == '&')
        std::snprintf(buf, sizeof buf, "&amp;");
    else if (c >= 256)
        std::snprintf(buf, sizeof buf, "&%04X;", static_cast<unsigned>(c));
    else if (c >= 128)
        std::snprintf(buf, sizeof buf, "&%02X;", static_cast<unsigned>(c));
    else {
        buf[0] = static_cast<char>(c);
        buf[1] = '\0';
    }
    return *this << buf;
}

}  // namespace KaNuvCore
