// Input stream with line reading on top of another stream. It reads no byte
// ahead of what it returns, so the wrapped stream can be used again after a line.
#pragma once
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxIo/FilterInputStream_t.h"

namespace KaPaxIo {

class DataInputStream_t : public FilterInputStream_t {
public:
    static constexpr int MaxLineBytes = 1024 * 1024;

    DataInputStream_t() = default;
    explicit DataInputStream_t(const InputStream_t& in);
    ~DataInputStream_t() override = default;

    // The next line without its end (LF or CR LF); the last line needs no LF.
    // EOFException_t at the end of the stream when no byte was read;
    // IOException_t for a line longer than MaxLineBytes bytes.
    KaPaxArray::CharArray_t ReadLine() const;
};

}  // namespace KaPaxIo
