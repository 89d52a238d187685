// The "NUVBody" body encoding, writing side: scrambles the body with the fixed
// key text "NUVBody" (see XORKeystream). Same length in and out; every Write is
// passed on before it returns. Scrambling, not encryption.
#pragma once
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxIo/FilterOutputStream_t.h"

namespace KaSecIo {

class XOROutputStream : public KaPaxIo::FilterOutputStream_t {
public:
    // The key text of the "NUVBody" encoding; peers depend on it.
    static constexpr const char* Key = "NUVBody";

    XOROutputStream() = default;
    explicit XOROutputStream(const KaPaxIo::OutputStream_t& out);
    ~XOROutputStream() override;
};

}  // namespace KaSecIo
