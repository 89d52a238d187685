/*
 * Out-of-line destructor of the output stream, destroying its connection reference.
 */
#include "KaSecSsl/SslOutputStreamImpl.h"

namespace KaSecSsl {

SslOutputStreamImpl::~SslOutputStreamImpl() = default;

}  // namespace KaSecSsl
