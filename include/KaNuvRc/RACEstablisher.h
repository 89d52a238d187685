// The establisher interface lives with the dispatcher's reverse-channel handler that drives it.
#pragma once
#include "KaNuvHttp/RACEstablisher.h"
