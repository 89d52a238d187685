// Call-back of a client request sent through the dispatcher: it receives the response.
#pragma once

namespace KaNuvHttp {

class HttpInputResponse;

class ClientHandler {
public:
    virtual ~ClientHandler() = default;

    virtual void Process(const HttpInputResponse& response) const = 0;
    // False: the dispatcher serialises the calls of Process with a lock of its own.
    virtual bool GetThreadAwareFlag() const { return false; }
    // Not consulted by the dispatcher.
    virtual bool GetMemoryBasedFlag() const { return true; }
    // Pure, so that every handler states its own; the empty bodies may still be called.
    virtual void Attach() = 0;
    virtual void Detach() = 0;
};

inline void ClientHandler::Attach() {}
inline void ClientHandler::Detach() {}

}  // namespace KaNuvHttp
