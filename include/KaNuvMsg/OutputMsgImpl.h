// The implementation side of outgoing messages and replies: their common operations, and the
// record behind OutputMsg::Options.
#pragma once
#include "KaNuvMsg/OutputMsg.h"
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxIo/OutputStreamImpl_t.h"
#include "KaPaxNet/URI_t.h"
#include "KaPaxStr/String_t.h"

namespace KaNuvMsg {

class OutputMsgImpl : public KaPaxIo::OutputStreamImpl_t {
public:
    OutputMsgImpl();
    ~OutputMsgImpl() override;

    void Write(const char* data, int length) override = 0;
    void Flush() override = 0;
    void Close() override = 0;
    void DestroyThis() override = 0;
    virtual KaPaxNet::URI_t GetURI() = 0;
    virtual KaPaxStr::String_t GetMessageID() = 0;
    virtual KaPaxStr::String_t GetProperty(const char* name) = 0;
    virtual void SetProperty(const char* name, const KaPaxStr::String_t& value) = 0;

protected:
    // Refuses a property that cannot stand as a header field (messages 910, 911) before anything
    // of the message is made or sent.
    static void CheckProperty(const char* where, const char* name, const KaPaxStr::String_t& value);
};

// The values of OutputMsg::Options:
// - target ID: a message accepts only a server whose identity is in it; a reply goes only to a
//   request that arrived authenticated from exactly this originator;
// - memory based: a message's body is collected and sent with its length at Close; a reply's head
//   and body are written at Close;
// - keep alive (off by default): when off, the message or reply asks for "Connection: close";
// - name-resolution information: when both texts are set, a message enters the pair into the
//   process's host-name cache as it is created.
class OutputMsg::OptionsImpl {
public:
    static OptionsImpl* GetImpl(const Options& options) { return options.impl_; }

    void SetTargetID(const KaPaxStr::String_t& targetId) { targetId_ = targetId; }
    const KaPaxStr::String_t& GetTargetID() const noexcept { return targetId_; }
    bool TargetIDSet() const noexcept { return !targetId_.IsEmpty(); }
    void MemoryBased(bool on) noexcept { memoryBased_ = on; }
    bool MemoryBased() const noexcept { return memoryBased_; }
    void KeepAlive(bool on) noexcept { keepAlive_ = on; }
    bool KeepAlive() const noexcept { return keepAlive_; }
    void SetNameResolutionInfo(const KaPaxArray::CharArray_t& ipAddress, const KaPaxArray::CharArray_t& hostName) {
        ipAddress_ = ipAddress;
        hostName_ = hostName;
    }
    // Only when both texts are set.
    bool NameResolutionInfoSet() const noexcept { return !ipAddress_.IsEmpty() && !hostName_.IsEmpty(); }
    void GetNameResolutionInfo(KaPaxArray::CharArray_t& ipAddress, KaPaxArray::CharArray_t& hostName) const {
        ipAddress = ipAddress_;
        hostName = hostName_;
    }

private:
    KaPaxStr::String_t targetId_;
    bool memoryBased_ = false;
    bool keepAlive_ = false;
    KaPaxArray::CharArray_t ipAddress_;
    KaPaxArray::CharArray_t hostName_;
};

}  // namespace KaNuvMsg
