// Handle on a buffered writer (see BufferedWriterImpl_t).
#pragma once
#include "KaPaxIo/BufferedWriterImpl_t.h"
#include "KaPaxIo/Writer_t.h"

namespace KaPaxIo {

class BufferedWriter_t : public Writer_t {
public:
    BufferedWriter_t() = default;
    explicit BufferedWriter_t(const Writer_t& out, int size = BufferedWriterImpl_t::DefaultSize);
    ~BufferedWriter_t() override = default;

    // A line feed.
    void NewLine() const { Write('\n'); }
};

}  // namespace KaPaxIo
