// Recipe: send a message with a body and a property, and read its reply: the status, the property
// "Bytes" when the reply has it, then the reply's body. Exit 0 for a reply "OK", 1 for another
// status, 2 for a failure.
// Usage: msg_send URL BODY
#include <cstdio>
#include <string>
#include "KaNuvMsg/IncomingReply.h"
#include "KaNuvMsg/Messenger.h"
#include "KaNuvMsg/MsgStatus.h"
#include "KaNuvMsg/OutgoingMsg.h"
#include "KaPaxMsg/Exception_t.h"

using namespace KaNuvMsg;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: msg_send URL BODY\n");
        return 2;
    }
    try {
        KaPaxConfig::Configuration_t config;
        config.SetAttrValue("APP_NAME", "recipe-sender");
        // A sender only: no server of its own, nothing registered with the broker.
        Messenger messenger(config, Messenger::Options().SendOnly(true).RegisterWithCb(false));
        OutgoingMsg msg = messenger.CreateMsg(KaPaxNet::URI_t(argv[1]), OutputMsg::Options());
        msg.SetProperty("X-Sender", KaPaxStr::String_t("msg_send recipe"));  // a header field of the request
        const std::string body = argv[2];
        msg.Write(body.data(), static_cast<int>(body.size()));
        msg.Close();  // the body has gone out
        IncomingReply reply = msg.ReceiveReply();
        std::string text;
        char buffer[16384];
        for (int n; (n = reply.Read(buffer, sizeof buffer)) >= 0;) text.append(buffer, n);
        const std::string status = reply.GetStatus().GetMsg();
        std::printf("%s\n", status.c_str());
        const KaPaxStr::String_t bytes = reply.GetProperty("Bytes");
        if (!bytes.IsEmpty()) std::printf("Bytes: %s\n", bytes.c_str());
        std::printf("%s\n", text.c_str());
        return status == "OK" ? 0 : 1;
    } catch (const KaPaxMsg::Exception_t& e) {
        std::fprintf(stderr, "msg_send: %s\n",
                     e.GetMessageList().Format(KaPaxMsg::FormatId | KaPaxMsg::FormatText).c_str());
        return 2;
    }
}
