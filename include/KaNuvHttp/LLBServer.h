// The older broker port, kept at this path for existing includes; it lives with the broker client now.
#pragma once
#include "KaNuvCb/LLBServer.h"
