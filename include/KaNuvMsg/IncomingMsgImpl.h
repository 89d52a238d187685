// One received message over its HTTP request. Released while the request still waits for its
// response, it answers 200 with length 0 and closes, so every message gets an answer; released
// while a failure is on its way out of its handler, it answers 500 instead, never a success.
#pragma once
#include "KaNuvHttp/HttpInputRequest.h"
#include "KaNuvHttp/HttpStatus.h"
#include "KaNuvMsg/IncomingMsg.h"
#include "KaNuvMsg/InputMsgImpl.h"

namespace KaNuvMsg {

class IncomingMsgImpl : public InputMsgImpl {
public:
    static IncomingMsg New(const KaNuvHttp::HttpInputRequest& request, const KaPaxNet::URI_t& uri);
    IncomingMsgImpl(const KaNuvHttp::HttpInputRequest& request, const KaPaxNet::URI_t& uri);
    ~IncomingMsgImpl() override;
    void DestroyThis() override;

    int Read(char* buffer, int length) override;
    int Available() override;
    void Close() override;
    KaPaxNet::URI_t GetURI() override { return uri_; }
    KaPaxStr::String_t GetMessageID() override;
    KaPaxStr::String_t GetOriginatorID() override;
    bool Authenticated() override;
    KaPaxStr::String_t GetProperty(const char* name) override;
    KaPaxStr::String_t GetMessageRoute() override;

    OutgoingReply CreateReply(const OutputMsg::Options& options);
    KaNuvHttp::HttpInputRequest GetInputRequest() const { return request_; }

    // Answers a request still waiting for its response with that status, length 0, and a close;
    // nothing when it has its response already.
    static void AnswerEmpty(const KaNuvHttp::HttpInputRequest& request, KaNuvHttp::HttpStatusTable::E status);

private:
    KaNuvHttp::HttpInputRequest request_;
    KaPaxNet::URI_t uri_;
    // Exceptions in flight when the message was made: more at its release means a failure leaves.
    int uncaught_;
};

}  // namespace KaNuvMsg
