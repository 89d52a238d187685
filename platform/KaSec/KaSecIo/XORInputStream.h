// The "NUVBody" body encoding, reading side: gives back what XOROutputStream
// wrote (see XORKeystream). Reads no further ahead than the caller asks.
#pragma once
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxIo/FilterInputStream_t.h"

namespace KaSecIo {

class XORInputStream : public KaPaxIo::FilterInputStream_t {
public:
    XORInputStream() = default;
    explicit XORInputStream(const KaPaxIo::InputStream_t& in);
    ~XORInputStream() override;
};

}  // namespace KaSecIo
