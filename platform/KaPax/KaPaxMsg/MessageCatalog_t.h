// A named message catalog: the name under which a component's numbered messages are found.
#pragma once
#include "KaPaxStr/String_t.h"

namespace KaPaxMsg {

class MessageCatalog_t {
public:
    explicit MessageCatalog_t(const char* name) : name_(name ? name : "") {}
    const KaPaxStr::String_t& GetName() const noexcept { return name_; }

private:
    KaPaxStr::String_t name_;
};

}  // namespace KaPaxMsg
