// The broker port table, kept at this path for existing includes; it lives with the addresses now.
#pragma once
#include "KaNuvHttp/CBPort.h"
