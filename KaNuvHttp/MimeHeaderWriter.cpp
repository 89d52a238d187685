/*
 * Constructs the handle by creating its Http implementation over the given output stream through
 * NUV_CREATE_IMPL.
 */
#include "KaNuvHttp/MimeHeaderWriter.h"
#include "KaNuvCore/HandleSite.h"

namespace KaNuvHttp {

MimeHeaderWriter::MimeHeaderWriter(const KaPaxIo::OutputStream_t& stream) {
    NUV_CREATE_IMPL(MimeHeaderWriterImpl, Http, "MimeHeaderWriter::MimeHeaderWriter", stream);
}

MimeHeaderWriter::~MimeHeaderWriter() = default;

}  // namespace KaNuvHttp
