// The request engine behind an HttpOutputRequest; the class is public
// (KaNuvHttp/HttpOutputRequestImpl.h).
#pragma once
#include "KaNuvHttp/HttpOutputRequestImpl.h"
