// Base of the messages an application writes: an outgoing message or a reply. The handle is
// the output stream over the body; properties travel as header fields. Copies share the message.
#pragma once
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxIo/OutputStream_t.h"
#include "KaPaxNet/URI_t.h"
#include "KaPaxStr/String_t.h"

namespace KaNuvMsg {

class OutputMsgImpl;

class OutputMsg : public KaPaxIo::OutputStream_t {
public:
    class OptionsImpl;

    // How a message or a reply goes out (see OptionsImpl for what each value does). Setters chain.
    class Options {
    public:
        Options();
        Options(const Options& other);
        Options& operator=(const Options& other);
        ~Options();

        Options& SetTargetID(const KaPaxStr::String_t& targetId);
        Options& MemoryBased(bool on);
        Options& KeepAlive(bool on);
        Options& SetNameResolutionInfo(const KaPaxArray::CharArray_t& ipAddress,
                                       const KaPaxArray::CharArray_t& hostName);

    private:
        friend class OptionsImpl;
        OptionsImpl* impl_;
    };

    OutputMsg() = default;
    ~OutputMsg() override;

    KaPaxNet::URI_t GetURI() const;
    KaPaxStr::String_t GetMessageID() const;
    // The property's value; empty when it is not set.
    KaPaxStr::String_t GetProperty(const char* name) const;
    // A name that is no token (message 910) or a value with a control character such as CR or
    // LF (message 911) is refused before anything of the message is made.
    void SetProperty(const char* name, const KaPaxStr::String_t& value) const;
    OutputMsgImpl* operator->() const;

protected:
    explicit OutputMsg(OutputMsgImpl* impl);
};

}  // namespace KaNuvMsg
