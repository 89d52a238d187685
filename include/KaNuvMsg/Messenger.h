// The application's entry to messaging: it sends messages through its HTTP client and, unless
// send-only, receives them with its own dispatcher and server and hands each one to the message
// handler registered for its path below the base path. Copies share the messenger.
#pragma once
#include "KaNuvCore/Object.h"
#include "KaNuvHttp/UriResolver.h"
#include "KaNuvMsg/OutgoingMsg.h"
#include "KaNuvMsg/OutputMsg.h"
#include "KaPaxConfig/Configuration_t.h"
#include "KaPaxNet/URI_t.h"
#include "KaPaxStr/String_t.h"

namespace KaNuvMsg {

class MessengerImpl;
class MsgHandler;
class MsgReplyHandler;

class Messenger : public KaNuvCore::Object {
public:
    using ResolverRetValue = KaNuvHttp::ResolverRetValue;

    class OptionsImpl;

    // How a messenger is built. Setters chain; copies copy the values.
    class Options {
    public:
        // Who must come authenticated: nobody, every peer but the local host, everybody.
        enum Authenticate : int { NONE = 0, REMOTE = 1, ALL = 2 };

        Options();
        Options(const Options& other);
        Options& operator=(const Options& other);
        ~Options();

        Options& RegisterWithCb(bool on);
        Options& DeregisterFromCb(bool on);
        Options& SetAuthenticationMethod(Authenticate method);
        Options& SetApplicationInfo(const char* name, const char* version);
        Options& SendOnly(bool on);
        // A "/" is put in front when the path lacks it ("" becomes "/").
        Options& SetBasePath(const char* path);
        Options& LocalReceiptOnly(bool on);
        Options& SetGlobalClient(bool on);

    private:
        friend class OptionsImpl;
        OptionsImpl* impl_;
    };

    Messenger() = default;
    Messenger(const KaPaxConfig::Configuration_t& config, const Options& options);
    explicit Messenger(MessengerImpl* impl);
    ~Messenger() override;

    MessengerImpl* operator->() const;

    KaPaxNet::URI_t GetBaseAddress() const;
    KaPaxNet::URI_t GetBaseCbAddress() const;
    void Register(MsgHandler* handler, bool registerWithCb, Options::Authenticate mode) const;
    void Deregister(MsgHandler* handler, bool deregisterFromCb) const;
    void RegisterReplyHandler(MsgReplyHandler* handler) const;
    void AddResolver(ResolverRetValue (*resolver)(KaPaxNet::URI_t&)) const;
    void AddResolver(const KaPaxStr::String_t& method, const KaPaxStr::String_t& library) const;
    void CloseUnusedClientConnections() const;
    void Close() const;
    OutgoingMsg CreateMsg(const KaPaxNet::URI_t& target, const OutputMsg::Options& options) const;

private:
    MessengerImpl* Checked() const;
};

}  // namespace KaNuvMsg
