// A module that contributes a page of its own to a dispatcher's information pages (and a section to
// its details page). The dispatcher never owns a module: it must stay alive until it is deregistered.
#pragma once
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxIo/OutputStream_t.h"

namespace KaNuvHttp {

class DisInfoModule {
public:
    virtual ~DisInfoModule() = default;

    // Writes the module's own section in HTML (its own markup, not escaped by the pages) or as text.
    // Called on any dispatcher thread, possibly several at once.
    virtual void WriteInfo(const KaPaxIo::OutputStream_t& out, bool html) = 0;
    // The page name and link text; a page is reached under the information prefix by this name.
    virtual KaPaxArray::CharArray_t GetName() const = 0;
};

}  // namespace KaNuvHttp
