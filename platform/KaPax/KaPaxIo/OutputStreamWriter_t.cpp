/*
 * Each constructor resolves its codeset argument into a Codeset_t and delegates to the one that
 * wraps the stream in a new OutputStreamWriterImpl_t, which rejects an empty stream.
 */
#include "KaPaxIo/OutputStreamWriter_t.h"

namespace KaPaxIo {

OutputStreamWriter_t::OutputStreamWriter_t(const OutputStream_t& out)
    : OutputStreamWriter_t(out, KaPaxCodeset::Codeset_t()) {}

OutputStreamWriter_t::OutputStreamWriter_t(const OutputStream_t& out, const KaPaxCodeset::Codeset_t& codeset)
    : Writer_t(new OutputStreamWriterImpl_t(out, codeset)) {}

// The name is resolved before the implementation is made.
OutputStreamWriter_t::OutputStreamWriter_t(const OutputStream_t& out, const char* codesetName)
    : OutputStreamWriter_t(out, KaPaxCodeset::Codeset_t(codesetName)) {}

OutputStreamWriter_t::OutputStreamWriter_t(const OutputStream_t& out, const KaPaxStr::String_t& codesetName)
    : OutputStreamWriter_t(out, KaPaxCodeset::Codeset_t(codesetName)) {}

}  // namespace KaPaxIo
