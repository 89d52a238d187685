// What the store reads of an output request when it buffers it: the targets with their target IDs,
// priority, time-out, keep-status and the body bytes held in memory so far.
#pragma once
#include <cstdint>
#include "KaNuvSnf/StringList.h"

namespace KaNuvSnf {

class ISnfRequestData {
public:
    // The target URIs as texts, in the order added, and the target ID given with each.
    virtual void GetTargets(StringList& targets, StringList& targetIds) const = 0;
    virtual int GetPriority() const = 0;
    // Seconds; 0 or less for no expiry.
    virtual int GetTimeout() const = 0;
    virtual bool GetKeepStatus() const = 0;
    virtual uint64_t GetBufferedBytes() const = 0;

protected:
    ~ISnfRequestData() = default;
};

}  // namespace KaNuvSnf
