/*
 * Each constructor turns its codeset argument into a Codeset_t and delegates to the one that wraps
 * the stream in a new InputStreamReaderImpl_t.
 */
#include "KaPaxIo/InputStreamReader_t.h"

namespace KaPaxIo {

InputStreamReader_t::InputStreamReader_t(const InputStream_t& in)
    : InputStreamReader_t(in, KaPaxCodeset::Codeset_t()) {}

InputStreamReader_t::InputStreamReader_t(const InputStream_t& in, const KaPaxCodeset::Codeset_t& codeset)
    : Reader_t(new InputStreamReaderImpl_t(in, codeset)) {}

// The name is resolved before any implementation is made.
InputStreamReader_t::InputStreamReader_t(const InputStream_t& in, const char* codesetName)
    : InputStreamReader_t(in, KaPaxCodeset::Codeset_t(codesetName)) {}

InputStreamReader_t::InputStreamReader_t(const InputStream_t& in, const KaPaxStr::String_t& codesetName)
    : InputStreamReader_t(in, KaPaxCodeset::Codeset_t(codesetName)) {}

}  // namespace KaPaxIo
