// A connection handler's line in the proxy connection report.
#include <string>
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/ConnectionTypeStreams.h"
#include "KaNuvHttp/DisSocketHandler.h"
#include "KaNuvHttp/HttpServerConnectionImpl.h"
#include "KaPaxThread/MutexLock_t.h"

namespace KaNuvHttp {

void DisSocketHandler::WriteTo(ConnectionTypeStreams& streams) {
    NUV_METHOD_TRACE(GetHttpProcTracer, "DisSocketHandler::WriteTo()");
    const int type = options_.GetType();
    HttpServerConnectionImpl* conn = nullptr;
    {
        // Set once, by the handler's first activity or the hand-over, and kept until the handler
        // goes, which the pool's lock held by the caller holds off.
        KaPaxThread::MutexLock_t lock(mutex_);
        if (type == Options::Ordinary) {
            if (serverConnection_) conn = Connection();
        } else if (parentConnection_) {
            conn = parentConnection_->operator->();
        }
    }
    if (!conn) return;
    std::string line;
    if (type == Options::Ordinary) {
        line = "    " + conn->GetPeerAddress().GetHostName().Std() + ":" + std::to_string(conn->GetPeerPort());
    } else {
        const std::string key = conn->GetServerKey().ToStdString();
        line = "  " + (key.find(':') != std::string::npos ? key : std::string(":"));
    }
    line += "  " + conn->GetOriginatorIDCopy() + "  " + conn->GetClientAppName().ToStdString() + "\n";
    streams.WriteLine(type, line);
}

}  // namespace KaNuvHttp
