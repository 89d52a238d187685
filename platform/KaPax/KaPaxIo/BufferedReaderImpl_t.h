// Reader with a buffer in front of another reader, and line reading.
#pragma once
#include <memory>
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxIo/ReaderImpl_t.h"
#include "KaPaxIo/Reader_t.h"

namespace KaPaxIo {

class BufferedReaderImpl_t : public ReaderImpl_t {
public:
    static constexpr int DefaultSize = 8192;
    static constexpr int MaxSizeUnits = 4 * 1024 * 1024;
    static constexpr int MaxLineUnits = 1024 * 1024;

    BufferedReaderImpl_t(const Reader_t& in, int size);
    ~BufferedReaderImpl_t() override = default;

    int Read(unsigned short* buffer, int length) override;
    int Read() override;
    void Close() override;

    // The next line without its end (LF or CR LF) in UTF-8; the last line needs no LF.
    // EOFException_t at the end when nothing was read; IOException_t for a line
    // longer than MaxLineUnits units.
    KaPaxArray::CharArray_t ReadLine();

private:
    bool Fill();

    Reader_t in_;
    std::unique_ptr<unsigned short[]> buf_;
    int size_;
    int pos_ = 0;
    int end_ = 0;
};

}  // namespace KaPaxIo
