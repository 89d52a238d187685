// The file-transfer client: downloads a file of a file-transfer server into a local file and
// uploads a local file to one, whole or in part, in the mode the options say. It sends through a
// messenger's HTTP client (its own send-only one, or the application's) and tries a transfer
// again after a read time-out. Copies share one client; threads may transfer on it at once.
#pragma once
#include "KaNuvCore/Object.h"
#include "KaNuvMsg/Messenger.h"
#include "KaNuvMsg/MsgStatus.h"
#include "KaPaxConfig/Configuration_t.h"
#include "KaPaxNet/URI_t.h"
#include "KaPaxStr/String_t.h"

namespace KaNuvFx {

class FxClientImpl;

class FxClient : public KaNuvCore::Object {
public:
    // What happens to the destination of a transfer.
    enum FxMode : int { Overwrite = 0, Create = 1, Append = 2, Resume = 3 };

    class OptionsImpl;

    // One transfer's settings; setters chain, copies copy the values.
    class Options {
    public:
        Options();
        Options(const Options& other);
        Options& operator=(const Options& other);
        ~Options();
        Options& SetFxMode(FxMode mode);
        // The core ID the server's certificate must carry.
        Options& SetTargetID(const KaPaxStr::String_t& targetId);
        Options& SetFirstByte(int firstByte);
        // -1: up to the end of the file.
        Options& SetLastByte(int lastByte);
        // Tries of the transfer; 0 or less is refused with message 115.
        Options& SetMaximumRetries(int retries);

    private:
        friend class OptionsImpl;
        OptionsImpl* impl_;
    };

    FxClient() = default;
    // Over a send-only messenger of its own.
    explicit FxClient(const KaPaxConfig::Configuration_t& config);
    // Over the application's messenger (a null handle is refused with message 116).
    FxClient(const KaPaxConfig::Configuration_t& config, const KaNuvMsg::Messenger& messenger);
    ~FxClient() override;

    // Downloads the server's file `remoteName` (the URI's path when empty) into `localFile`; the
    // status of the server's reply ("OK", "Not Found", ...).
    KaNuvMsg::MsgStatus GetFile(const KaPaxStr::String_t& remoteName, const KaPaxStr::String_t& localFile,
                                const KaPaxNet::URI_t& uri, const Options& options) const;
    // Uploads `localFile` as `remoteName`; "OK", or the status of a refusal that came before the
    // body was taken. Any other reply throws IOException_t with the status text.
    KaNuvMsg::MsgStatus PutFile(const KaPaxStr::String_t& localFile, const KaPaxStr::String_t& remoteName,
                                const KaPaxNet::URI_t& uri, const Options& options) const;
    KaNuvMsg::Messenger GetMessenger() const;
    FxClientImpl* operator->() const;
};

}  // namespace KaNuvFx
