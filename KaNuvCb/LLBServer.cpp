/*
 * LLBServer keeps only static port lookups, and each one forwards to KaNuvCb::CBPort. Its
 * constructor always throws IllegalStateError_t carrying the deprecation warning, so no instance
 * is ever created.
 */
#include "KaNuvCb/LLBServer.h"
#include <cstdlib>
#include "KaNuvCore/Messages.h"
#include "KaNuvHttp/CBPort.h"
#include "KaPaxMsg/Exception_t.h"

namespace KaNuvHttp {

LLBServer::LLBServer(const char*) {
    NUV_THROW(KaPaxMsg::IllegalStateError_t, Http, KaNuvCore::Messages::Warn(KaNuvCore::Messages::LLBServerDeprecated));
}

LLBServer::~LLBServer() = default;

const char* LLBServer::LLBPort() { return KaNuvCb::CBPort(); }

const KaPaxArray::CharArray_t LLBServer::LLBPort(const char* host) { return KaNuvCb::CBPort(host); }

// Uses atoi, so port text that is not a number gives 0.
int LLBServer::LLBPortNumber() { return std::atoi(KaNuvCb::CBPort()); }

int LLBServer::LLBPortNumber(const char* host) { return std::atoi(KaNuvCb::CBPort(host).c_str()); }

}  // namespace KaNuvHttp
