/*
 * Writes MIME header fields to an output stream as "name: value" lines and ends the block with an
 * empty line on Close. WriteField checks each field with HeaderFieldRules before buffering it, and
 * calls Abandon when the check throws. Once abandoned_ is set, Close discards pending bytes and
 * writes no terminating empty line.
 */
#include "KaNuvHttp/MimeHeaderWriter.h"

#include "KaNuvCore/HandleSite.h"
#include "KaNuvCore/Messages.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/message/HeaderFieldRules.h"
#include "KaNuvHttp/MimeHeaderWriterImpl.h"
#include "KaPaxIo/IOException_t.h"

namespace KaNuvHttp {

MimeHeaderWriterImpl::MimeHeaderWriterImpl(const KaPaxIo::OutputStream_t& stream) : stream_(stream) {
    line_.reserve(128);
}

// Close may write and flush, so its failures are swallowed here rather than escaping a destructor.
MimeHeaderWriterImpl::~MimeHeaderWriterImpl() {
    try {
        Close();
    } catch (...) {
    }
}

void MimeHeaderWriterImpl::Flush() {
    if (line_.empty()) return;
    // The traced text goes through RedactLines first, so the raw field text is not passed to the
    // trace.
    NUV_TRACE_NOSTDERR(GetHttpOutputTracer, 1u,
                       "MimeHeaderWriter::Flush() " << HeaderFieldRules::RedactLines(line_).c_str());
    stream_.Write(line_.data(), static_cast<int>(line_.size()));
    line_.clear();
}

void MimeHeaderWriterImpl::WriteField(const char* name, const char* value) {
    if (!open_ || abandoned_) {
        NUV_THROW(KaPaxIo::IOException_t, Http,
                  KaNuvCore::Messages::Warn(KaNuvCore::Messages::AlreadyClosed) << "MimeHeaderWriter");
    }
    try {
        HeaderFieldRules::CheckField("MimeHeaderWriter::WriteField()", name, value);
    } catch (...) {
        Abandon();
        throw;
    }
    Flush();
    // A null value is written as empty, e.g. name "Host" with a null value gives "Host: \r\n". The
    // Flush calls before and after send each field as a write of its own, not batched with others.
    line_.append(name).append(": ").append(value ? value : "").append("\r\n");
    Flush();
}

void MimeHeaderWriterImpl::Close() {
    if (abandoned_) {
        line_.clear();
    } else {
        Flush();
    }
    if (open_) {
        open_ = false;
        if (!abandoned_) {
            line_.append("\r\n");
            Flush();
        }
    }
    // The handle is dropped even when nothing was written, so a second Close finds open_ false,
    // writes no second terminator and only repeats this reset.
    stream_ = KaPaxIo::OutputStream_t();
}

MimeHeaderWriter::MimeHeaderWriter(const KaPaxIo::OutputStream_t& stream) {
    NUV_CREATE_IMPL(MimeHeaderWriterImpl, Http, "MimeHeaderWriter::MimeHeaderWriter", stream);
}

MimeHeaderWriter::~MimeHeaderWriter() = default;

}  // namespace KaNuvHttp
