/*
 * Defines the handler interface's virtual destructor out of line.
 */
#include "KaPaxConfig/ConfigChangeHandler_i.h"

namespace KaPaxConfig {

ConfigChangeHandler_i::~ConfigChangeHandler_i() = default;

}  // namespace KaPaxConfig
