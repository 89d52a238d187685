/*
 * Replaces the platform's unnumbered connect-failure messages in an exception with the catalog's
 * numbered entries. Numbered matches each message by its exact default text against Numberings and
 * copies its parameters in order. Number rebuilds the whole message list in its original order and
 * sets it back on the exception.
 */
#include "KaNuvHttp/client/ConnectFailure.h"
#include <cstring>
#include <iterator>
#include "KaNuvCore/Messages.h"
#include "KaPaxNet/SocketError_t.h"

namespace KaNuvHttp {

namespace {

using KaNuvCore::Messages;
using KaPaxNet::SocketError_t;

// The entry is held by reference, so each row points at the catalog's own entry.
struct Numbering {
    const char* platformText;
    const Messages::Entry& entry;
};

const Numbering Numberings[] = {
    {SocketError_t::ConnectFailedText, Messages::ConnectFailed},
    {SocketError_t::NoLocalAddressText, Messages::ConnectNoLocalAddress},
    {SocketError_t::ConnectTimedOutText, Messages::ConnectTimedOut},
    {SocketError_t::BindFailedText, Messages::ConnectBindFailed},
    {SocketError_t::UnknownHostText, Messages::UnknownHost},
    {SocketError_t::EmptyHostText, Messages::UnknownEmptyHost},
};

// The numbered form of `m`, or `m` itself when it is not one of the platform's texts above (or has a
// number already).
KaPaxMsg::Message_t Numbered(const KaPaxMsg::Message_t& m) {
    // A message that already carries a number is returned as it is.
    if (m.GetNumber() != 0) return m;
    for (const Numbering& n : Numberings) {
        // The comparison is exact and case-sensitive, and the first row with matching text wins.
        if (std::strcmp(m.GetDefaultText().c_str(), n.platformText) != 0) continue;
        KaPaxMsg::Message_t out = Messages::Error(n.entry);
        for (const KaPaxStr::String_t& p : m.GetParameters()) out.AddParameter(p);
        return out;
    }
    return m;
}

}  // namespace

void ConnectFailure::Number(KaPaxMsg::Exception_t& e) {
    const KaPaxMsg::MessageList_t& list = e.GetMessageList();
    KaPaxMsg::MessageList_t numbered;
    for (int i = 0; i < list.GetCount(); ++i) numbered.Add(Numbered(list[i]));
    e.SetMessageList(numbered);
}

}  // namespace KaNuvHttp
