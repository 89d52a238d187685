// Handle on a writer that encodes onto an output stream (see OutputStreamWriterImpl_t).
#pragma once
#include "KaPaxCodeset/Codeset_t.h"
#include "KaPaxIo/OutputStreamWriterImpl_t.h"
#include "KaPaxIo/OutputStream_t.h"
#include "KaPaxIo/Writer_t.h"
#include "KaPaxStr/String_t.h"

namespace KaPaxIo {

class OutputStreamWriter_t : public Writer_t {
public:
    OutputStreamWriter_t() = default;
    // UTF-8.
    explicit OutputStreamWriter_t(const OutputStream_t& out);
    OutputStreamWriter_t(const OutputStream_t& out, const KaPaxCodeset::Codeset_t& codeset);
    // An unknown name throws KaPaxCodeset::UnsupportedEncodingException_t (an IOException_t).
    OutputStreamWriter_t(const OutputStream_t& out, const char* codesetName);
    OutputStreamWriter_t(const OutputStream_t& out, const KaPaxStr::String_t& codesetName);
    ~OutputStreamWriter_t() override = default;
};

}  // namespace KaPaxIo
