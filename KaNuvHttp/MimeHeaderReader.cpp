#include "KaNuvHttp/MimeHeaderReader.h"
#include "KaNuvCore/HandleSite.h"

namespace KaNuvHttp {

MimeHeaderReader::MimeHeaderReader(const KaPaxIo::InputStream_t& stream, bool limit, int maxBytes) {
    NUV_CREATE_IMPL(MimeHeaderReaderImpl, Http, "MimeHeaderReader::MimeHeaderReader", stream, limit, maxBytes);
}

MimeHeaderReader::~MimeHeaderReader() = default;

}  // namespace KaNuvHttp
