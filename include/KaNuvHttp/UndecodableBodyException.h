// A request body whose encoding cannot be undone (deflate data that is corrupt or ends before its
// end); the server answers it 400 and closes the connection.
#pragma once
#include "KaNuvHttp/BadRequestException.h"

namespace KaNuvHttp {
KAPAX_DECLARE_EXCEPTION(UndecodableBodyException, BadRequestException);
}  // namespace KaNuvHttp
