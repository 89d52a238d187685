// The socket-set pool's part of the status reports: its connections, bucket by bucket.
#include <string>
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/common/DisHtmlFrame.h"
#include "KaNuvHttp/DisSocketSetPool.h"
#include "KaPaxThread/MutexLock_t.h"

namespace KaNuvHttp {

namespace {

// The text row pads the peer's name and port (the "." not counted) to this many characters.
constexpr size_t PeerColumnChars = 24;

}  // namespace

bool DisSocketSetPool::WriteAllClientInfo(const KaPaxIo::OutputStream_t& out, bool html, int& row) {
    KaPaxThread::MutexLock_t lock(mutex_);
    for (int bucket = 1; bucket <= DisBuckets::BucketCount; ++bucket) WriteClientInfo(bucket, out, html, row);
    return true;
}

bool DisSocketSetPool::WriteClientInfo(int bucket, const KaPaxIo::OutputStream_t& out, bool html, int& row) {
    NUV_TRACE(GetHttpDispTracer, 9, "DisSocketSetPool: WriteClientInfo.");
    WriteClientRows(buckets_, bucket, out, html, row);
    return true;
}

void DisSocketSetPool::WriteClientRows(const DisBuckets& buckets, int bucket, const KaPaxIo::OutputStream_t& out,
                                       bool html, int& row) {
    for (DisGeneralSocketHandler* h = buckets.GetHead(bucket); h; h = h->next) {
        std::string line;
        try {
            const std::string app = h->GetClientAppName().ToStdString();
            const std::string peer = h->GetPeerName().ToStdString();
            const std::string peerPort = h->GetPeerPort().ToStdString();
            const std::string local = h->GetLocalAddress().ToStdString();
            const std::string localPort = h->GetLocalPort().ToStdString();
            if (app.empty() && peer.empty() && peerPort.empty() && local.empty() && localPort.empty()) continue;
            if (html) {
                line = HtmlFrame::DataRow(row, {app, peer + "." + peerPort, local + "." + localPort});
            } else {
                line = "  " + app + "\n          " + peer + "." + peerPort;
                const size_t used = peer.size() + peerPort.size();
                if (used < PeerColumnChars) line.append(PeerColumnChars - used, ' ');
                line += local + "." + localPort + "\n";
            }
        } catch (...) {
            // One connection that cannot tell about itself leaves the others on the page.
            continue;
        }
        // A failing stream is the report's failure, not the connection's: it leaves the writer.
        out.Write(line.data(), static_cast<int>(line.size()));
        ++row;
    }
}

bool DisSocketSetPool::WriteProxyInfo(ConnectionTypeStreams& streams, bool) {
    NUV_METHOD_TRACE(GetHttpProcTracer, "DisSocketSetPool::WriteProxyInfo()");
    KaPaxThread::MutexLock_t lock(mutex_);
    for (int bucket = 1; bucket <= DisBuckets::BucketCount; ++bucket) WriteHandlersInfo(bucket, streams);
    return true;
}

bool DisSocketSetPool::WriteHandlersInfo(int bucket, ConnectionTypeStreams& streams) {
    NUV_METHOD_TRACE(GetHttpProcTracer, "DisSocketSetPool::WriteHandlersInfo()");
    WriteHandlerLines(buckets_, bucket, streams);
    return true;
}

void DisSocketSetPool::WriteHandlerLines(const DisBuckets& buckets, int bucket, ConnectionTypeStreams& streams) {
    for (DisGeneralSocketHandler* h = buckets.GetHead(bucket); h; h = h->next) {
        try {
            h->WriteTo(streams);
        } catch (...) {
            // The next handler's line follows.
        }
    }
}

}  // namespace KaNuvHttp
