// A document to parse: a reader of already decoded characters. The bytes were decoded
// once, by whoever made the reader, so an encoding declaration in the document is not
// applied again.
#pragma once
#include "KaPaxIo/Reader_t.h"

namespace KaPaxXml {

class InputSource_t {
public:
    explicit InputSource_t(const KaPaxIo::Reader_t& reader) : reader_(reader) {}
    const KaPaxIo::Reader_t& GetCharacterStream() const noexcept { return reader_; }

private:
    KaPaxIo::Reader_t reader_;
};

}  // namespace KaPaxXml
