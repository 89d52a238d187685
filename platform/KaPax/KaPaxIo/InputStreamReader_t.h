// Handle on a reader that decodes an input stream (see InputStreamReaderImpl_t).
#pragma once
#include "KaPaxCodeset/Codeset_t.h"
#include "KaPaxIo/InputStreamReaderImpl_t.h"
#include "KaPaxIo/InputStream_t.h"
#include "KaPaxIo/Reader_t.h"
#include "KaPaxStr/String_t.h"

namespace KaPaxIo {

class InputStreamReader_t : public Reader_t {
public:
    InputStreamReader_t() = default;
    // UTF-8.
    explicit InputStreamReader_t(const InputStream_t& in);
    InputStreamReader_t(const InputStream_t& in, const KaPaxCodeset::Codeset_t& codeset);
    // An unknown name throws KaPaxCodeset::UnsupportedEncodingException_t (an IOException_t).
    InputStreamReader_t(const InputStream_t& in, const char* codesetName);
    InputStreamReader_t(const InputStream_t& in, const KaPaxStr::String_t& codesetName);
    ~InputStreamReader_t() override = default;
};

}  // namespace KaPaxIo
