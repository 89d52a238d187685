// The outcome of a retry of failed reverse channels, kept at this path for existing includes.
#pragma once
#include "KaNuvHttp/CBProcessStatus.h"
