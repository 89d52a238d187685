#include "KaPaxIo/DataInputStream_t.h"
#include <string>
#include "KaPaxIo/IOException_t.h"

namespace KaPaxIo {

DataInputStream_t::DataInputStream_t(const InputStream_t& in) : FilterInputStream_t(new FilterInputStreamImpl_t(in)) {}

KaPaxArray::CharArray_t DataInputStream_t::ReadLine() const {
    // Straight on the wrapped stream: its single-byte read is inline when it has a window.
    Checked();
    const InputStream_t& in = GetFilterImpl()->GetInputStream();
    std::string line;
    bool any = false;
    for (;;) {
        const int c = in.Read();
        if (c < 0) break;
        any = true;
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            break;
        }
        // One byte beyond the limit may be the CR of a CR LF.
        if (static_cast<int>(line.size()) > MaxLineBytes)
            throw IOException_t("DataInputStream::ReadLine: line too long");
        line.push_back(static_cast<char>(c));
    }
    if (!any) throw EOFException_t("DataInputStream::ReadLine: end of stream");
    if (static_cast<int>(line.size()) > MaxLineBytes) throw IOException_t("DataInputStream::ReadLine: line too long");
    return KaPaxArray::CharArray_t(line);
}

}  // namespace KaPaxIo
