/*
 * Out-of-line destructor of the input stream, destroying its connection reference.
 */
#include "KaSecSsl/SslInputStreamImpl.h"

namespace KaSecSsl {

SslInputStreamImpl::~SslInputStreamImpl() = default;

}  // namespace KaSecSsl
