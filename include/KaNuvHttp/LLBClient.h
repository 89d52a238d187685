// The older broker client, kept at this path for existing includes; it lives with the broker client now.
#pragma once
#include "KaNuvCb/LLBClient.h"
