// Optional base of the implementation objects behind handles.
#pragma once
#include "KaPaxRef/RefCounted_t.h"

namespace KaNuvCore {

class ObjectImpl : public KaPaxRef::RefCounted_t {
public:
    ObjectImpl();
    ~ObjectImpl() override;
    // Each concrete implementation deletes itself here.
    void DestroyThis() override = 0;
};

}  // namespace KaNuvCore
