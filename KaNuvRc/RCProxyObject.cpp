/*
 * Holds one reverse-channel proxy parsed from a "host:port,coreID,maxChannels" entry, together
 * with its connection status and a timestamp that changes only on moves into or out of Opened. The
 * key is host:port, but the equality used to match configuration entries compares the port plus
 * either the core ID or the host. SetStatus records state changes and restarts the failure count
 * when an Opened proxy falls back. SendFailureEvent logs a warning for a Failed proxy.
 */
#include "KaNuvRc/RCProxyObject.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/common/ServerLog.h"
#include "KaPaxMsg/CreateMessage_t.h"
#include "KaPaxMsg/MessageList_t.h"

namespace KaNuvRc {

namespace {

using KaPaxStr::String_t;

// The text before the first `separator` goes to `part`, the text after it stays in `rest`; without
// a separator all of it goes to `part`.
void TakeField(String_t& rest, char separator, String_t& part) {
    const int at = rest.Find(separator);
    if (at < 0) {
        part = rest;
        rest = String_t();
    } else {
        part = rest.Left(at);
        rest = rest.Mid(at + 1);
    }
}

// "node1" and "node1.domain": a short name matches the first label of a dotted one.
bool SameHost(const String_t& a, const String_t& b) {
    if (a == b) return true;
    const int aDot = a.Find('.');
    const int bDot = b.Find('.');
    // Matching by first label applies only when exactly one name is dotted, so "node1.a" and
    // "node1.b" differ.
    if (aDot >= 0 && bDot < 0) return a.Left(aDot) == b;
    if (bDot >= 0 && aDot < 0) return b.Left(bDot) == a;
    return false;
}

constexpr const char* FailureEventText =
    "><KA Communication Broker on host '%1' failed to establish Reverse Channel connection to RC Proxy '%2' due to "
    "the reason '%3' This will not re-attempted automatically till CB Server restarts. Use 'retryfailedrcp' option "
    "in kanuvcb to manually reset the status.";

}  // namespace

// "node1:8443,core7,4" gives host node1, port 8443, core ID core7 and max channels 4; missing
// fields stay empty, and the proxy starts Pending.
RCProxyObject::RCProxyObject(String_t entry) {
    status_.state = Pending;
    status_.text = "Pending";
    String_t rest;
    const int colon = entry.Find(':');
    if (colon < 0) {
        host_ = entry;
    } else {
        host_ = entry.Left(colon);
        rest = entry.Mid(colon + 1);
    }
    if (!rest.IsEmpty()) TakeField(rest, ',', port_);
    if (!rest.IsEmpty()) TakeField(rest, ',', coreId_);
    // A last field that reads as 0 leaves maxChannels_ at its default.
    if (!rest.IsEmpty() && rest.ToInt() != 0) maxChannels_ = static_cast<unsigned int>(rest.ToInt());
    StampStatusTime();
    NUV_TRACE(GetRcTracer, 9,
              "RCProxyObject: host '" << host_.c_str() << "' port '" << port_.c_str() << "' core ID '"
                                      << coreId_.c_str() << "' max channels " << maxChannels_);
}

String_t RCProxyObject::GetKey() const { return host_ + ":" + port_; }

void RCProxyObject::StampStatusTime() {
    // An empty string marks a time that could not be read.
    if (!KaNuvHttp::GetLocalDateTime(statusTime_)) statusTime_[0] = '\0';
}

bool RCProxyObject::SetStatus(const KaNuvHttp::RcStatusEntry& status) {
    // With the same state nothing changes, not even the text, and false is returned.
    if (status.state == status_.state) return false;
    // Leaving Opened for Failed or Pending restarts the failure count. Any other move into or out
    // of Opened only stamps the time, and moves between other states keep the old time.
    if (status_.state == Opened && (status.state == Failed || status.state == Pending)) {
        StampStatusTime();
        failureCount_ = 0;
    } else if (status_.state == Opened || status.state == Opened) {
        StampStatusTime();
    }
    status_.state = status.state;
    status_.text = status.text;
    return true;
}

bool RCProxyObject::operator==(const RCProxyObject& other) const {
    if (port_ != other.port_) return false;
    // A shared non-empty core ID matches whatever the hosts are.
    if (!coreId_.IsEmpty() && coreId_ == other.coreId_) return true;
    return SameHost(host_, other.host_);
}

void RCProxyObject::SendFailureEvent(const String_t& ownHost, const String_t& reason) const {
    if (status_.state != Failed) return;
    try {
        KaPaxMsg::CreateWarn_t warning(FailureEventText);
        // Fills %1 with the own host, %2 with this proxy's key and %3 with the reason.
        warning << ownHost << GetKey() << reason;
        KaNuvHttp::ServerLog::Write(KaPaxMsg::MessageList_t(warning));
    } catch (const std::exception& e) {
        NUV_TRACE(GetRcTracer, 1, "RCProxyObject::SendFailureEvent(): " << e.what());
    }
}

}  // namespace KaNuvRc
