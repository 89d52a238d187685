// Recipe: a messenger with two handlers, each reading the body of the messages POSTed to it.
// "upper" answers the body in upper case; "count" answers the number of bytes it got, in the body
// and in the reply property "Bytes". The messenger's base path is "/recipe", so the handlers take
// "/recipe/upper" and "/recipe/count", and each also every path below its own ("/recipe/upper/a/b").
// Listens on 127.0.0.1 until a line is read from standard input.
// Usage: messenger [PORT]   (default: a free port)
#include <cctype>
#include <cstdio>
#include <string>
#include "KaNuvMsg/IncomingMsg.h"
#include "KaNuvMsg/Messenger.h"
#include "KaNuvMsg/MsgHandler.h"
#include "KaNuvMsg/MsgStatus.h"
#include "KaNuvMsg/OutgoingReply.h"
#include "KaPaxMsg/Exception_t.h"

using namespace KaNuvMsg;

// The whole body of a message: the messenger has read it before Process (IsMemoryBased is true by
// default), so these reads do not wait on the network.
std::string Body(IncomingMsg& msg) {
    std::string body;
    char buffer[16384];
    for (int n; (n = msg.Read(buffer, sizeof buffer)) >= 0;) body.append(buffer, n);
    return body;
}

class Upper : public MsgHandler {
public:
    bool IsAuthRequired() override { return false; }
    const char* GetBasePath() override { return "/upper"; }
    bool IsThreadSafe() const override { return true; }  // several messages at once
    void Process(IncomingMsg& msg) override {
        std::string body = Body(msg);
        for (char& c : body) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // Without SetStatus the reply is "200 OK"; its body goes out as "application/octetstream".
        OutgoingReply reply = msg.CreateReply(OutputMsg::Options());
        if (!body.empty()) reply.Write(body.data(), static_cast<int>(body.size()));
        reply.Close();
    }
};

class Count : public MsgHandler {
public:
    bool IsAuthRequired() override { return false; }
    const char* GetBasePath() override { return "/count"; }
    bool IsThreadSafe() const override { return true; }
    void Process(IncomingMsg& msg) override {
        const std::string bytes = std::to_string(Body(msg).size());
        OutgoingReply reply = msg.CreateReply(OutputMsg::Options());
        reply.SetStatus(MsgStatus("200"));  // a status, when one is set, comes before any property or byte
        reply.SetProperty("Bytes", KaPaxStr::String_t(bytes));  // a header field of the reply
        reply.Write(bytes.data(), static_cast<int>(bytes.size()));
        reply.Close();
    }
};

int main(int argc, char** argv) {
    try {
        KaPaxConfig::Configuration_t config;
        config.SetAttrValue("APP_NAME", "recipe");
        config.SetAttrValue("SERVER_PORT", argc > 1 ? argv[1] : "0");
        config.SetAttrValue("SERVER_BIND_ADDR", "127.0.0.1");
        Messenger messenger(config, Messenger::Options().SetBasePath("/recipe").RegisterWithCb(false));
        Upper upper;
        Count count;
        messenger.Register(&upper, false, Messenger::Options::NONE);
        messenger.Register(&count, false, Messenger::Options::NONE);
        std::printf("listening on %s\n", messenger.GetBaseAddress().GetPort().c_str());
        std::fflush(stdout);
        std::getchar();
        // Deregister waits for the messages still in a handler; the handlers may go afterwards.
        messenger.Deregister(&count, false);
        messenger.Deregister(&upper, false);
        messenger.Close();
    } catch (const KaPaxMsg::Exception_t& e) {
        std::fprintf(stderr, "messenger: %s\n",
                     e.GetMessageList().Format(KaPaxMsg::FormatId | KaPaxMsg::FormatText).c_str());
        return 1;
    }
}
