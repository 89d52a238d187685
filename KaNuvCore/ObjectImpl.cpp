/*
 * Defines the default constructor and destructor of the implementation base.
 */
#include "KaNuvCore/ObjectImpl.h"

namespace KaNuvCore {

ObjectImpl::ObjectImpl() = default;

ObjectImpl::~ObjectImpl() = default;

}  // namespace KaNuvCore
