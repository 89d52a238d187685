// Handle on a buffered reader with line reading (see BufferedReaderImpl_t).
#pragma once
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxIo/BufferedReaderImpl_t.h"
#include "KaPaxIo/Reader_t.h"

namespace KaPaxIo {

class BufferedReader_t : public Reader_t {
public:
    BufferedReader_t() = default;
    explicit BufferedReader_t(const Reader_t& in, int size = BufferedReaderImpl_t::DefaultSize);
    ~BufferedReader_t() override = default;

    KaPaxArray::CharArray_t ReadLine() const { return static_cast<BufferedReaderImpl_t*>(Checked())->ReadLine(); }
};

}  // namespace KaPaxIo
