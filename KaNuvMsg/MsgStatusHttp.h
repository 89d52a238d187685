// Conversions between a message status and an HTTP status, as replies send and read them.
#pragma once
#include "KaNuvHttp/HttpStatus.h"
#include "KaNuvMsg/MsgStatus.h"

namespace KaNuvMsg {

// The HTTP status of the same row; a status of row 0 goes out with its own text as the code ("299").
KaNuvHttp::HttpStatus ToHttpStatus(const MsgStatus& status);

// A received HTTP status as a message status: built from the reason phrase, not the code, so the
// result is always of row 0 and reads "OK" for a 200, "" for a code outside the table.
MsgStatus FromHttpStatus(const KaNuvHttp::HttpStatus& status);

}  // namespace KaNuvMsg
