// The implementation side of incoming messages and replies: their common read-only view.
#pragma once
#include "KaPaxIo/InputStreamImpl_t.h"
#include "KaPaxNet/URI_t.h"
#include "KaPaxStr/String_t.h"

namespace KaNuvMsg {

// Abstract: every operation is pure, so each concrete incoming message or reply supplies its own
// body reads and header look-ups behind the InputMsg handle built from it.
class InputMsgImpl : public KaPaxIo::InputStreamImpl_t {
public:
    InputMsgImpl();
    ~InputMsgImpl() override;

    // Redeclared pure, so a subclass must implement these four whatever InputStreamImpl_t itself
    // provides.
    int Read(char* buffer, int length) override = 0;
    int Available() override = 0;
    void Close() override = 0;
    void DestroyThis() override = 0;
    virtual KaPaxNet::URI_t GetURI() = 0;
    virtual KaPaxStr::String_t GetMessageID() = 0;
    virtual KaPaxStr::String_t GetOriginatorID() = 0;
    virtual bool Authenticated() = 0;
    virtual KaPaxStr::String_t GetProperty(const char* name) = 0;
    virtual KaPaxStr::String_t GetMessageRoute() = 0;
};

}  // namespace KaNuvMsg
