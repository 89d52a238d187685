// Base of the messages an application reads: an incoming message or a reply. The handle is the
// input stream over the body; properties are the header fields. Copies share the message.
#pragma once
#include "KaPaxIo/InputStream_t.h"
#include "KaPaxNet/URI_t.h"
#include "KaPaxStr/String_t.h"

namespace KaNuvMsg {

class InputMsgImpl;

class InputMsg : public KaPaxIo::InputStream_t {
public:
    InputMsg() = default;
    ~InputMsg() override;

    KaPaxNet::URI_t GetURI() const;
    KaPaxStr::String_t GetMessageID() const;
    KaPaxStr::String_t GetOriginatorID() const;
    bool Authenticated() const;
    // The property's value; empty when it is absent.
    KaPaxStr::String_t GetProperty(const char* name) const;
    // The "Via" field.
    KaPaxStr::String_t GetMessageRoute() const;

protected:
    explicit InputMsg(InputMsgImpl* impl);
    InputMsgImpl* Checked(const char* className) const;
};

}  // namespace KaNuvMsg
