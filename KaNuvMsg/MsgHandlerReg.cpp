#include "KaNuvMsg/MsgHandlerReg.h"
#include <exception>
#include <vector>
#include "KaNuvCore/Quietly.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/DispatcherImpl.h"
#include "KaNuvHttp/HttpServerConnectionImpl.h"
#include "KaNuvHttp/RequestPath.h"
#include "KaNuvHttp/common/DisHtmlFrame.h"
#include "KaPaxThread/MutexLock_t.h"

namespace KaNuvMsg {

namespace {

const char* TrueFalse(bool b) { return b ? "true" : "false"; }

}  // namespace

RegEntry::RegEntry(MsgHandler* h, MsgHandler::AuthenticateMode m, bool withMutex)
    : handler(h), mode(m), mutex(withMutex ? std::make_unique<KaPaxThread::Mutex_t>() : nullptr) {}

MsgDelivery::MsgDelivery(const RegSet& entry, bool serialise, const KaNuvHttp::HttpServerConnection* connection)
    : entry_(entry.source) {
    if (!entry_) return;
    if (serialise && entry_->mutex) {
        entry_->mutex->Lock();
        locked_ = true;
    }
    entered_ = entry_->deliveries.Enter();
    if (entered_ && connection && !connection->IsNull()) {
        try {
            client_ = entry_->AddClient(*connection);
            clientAdded_ = true;
        } catch (...) {
            // No memory for the place: the delivery does not run.
            Leave();
        }
    }
}

MsgDelivery::~MsgDelivery() {
    Leave();
    if (locked_) KaNuvCore::Quietly([&] { entry_->mutex->Unlock(); });
}

void MsgDelivery::Leave() noexcept {
    if (!entered_) return;
    if (clientAdded_) entry_->RemoveClient(client_);
    clientAdded_ = false;
    entry_->deliveries.Exit();
    entered_ = false;
}

MsgHandlerReg::MsgHandlerReg() { NUV_TRACE(GetMsgTracer, 9, "MsgHandlerReg constructor"); }

MsgHandlerReg::~MsgHandlerReg() {
    NUV_TRACE(GetMsgTracer, 9, "MsgHandlerReg destructor");
    KaNuvCore::Quietly([&] { Close(); });
}

KaPaxStr::String_t MsgHandlerReg::Key(const KaPaxArray::CharArray_t& basePath, const char* handlerPath) {
    std::string key(basePath.View());
    if (!key.empty() && key.back() == '/') key.pop_back();
    const std::string_view own = handlerPath ? handlerPath : "";
    if (!own.starts_with('/')) key += '/';
    key += own;
    KaPaxStr::String_t result(std::move(key));
    CheckBasePath(result);
    return result;
}

void MsgHandlerReg::CheckBasePath(KaPaxStr::String_t& path) {
    if (!path.EndsWith("/")) path += '/';
}

void MsgHandlerReg::GetUpperPath(KaPaxStr::String_t& path) {
    const std::string_view p = path.View();
    if (p.size() <= 1) {
        path = KaPaxStr::String_t();
        return;
    }
    const size_t slash = p.rfind('/', p.size() - 2);
    path = slash == std::string_view::npos ? KaPaxStr::String_t() : KaPaxStr::String_t(p.substr(0, slash + 1));
}

KaPaxStr::String_t MsgHandlerReg::Register(MsgHandler* handler, MsgHandler::AuthenticateMode mode,
                                           const KaPaxArray::CharArray_t& basePath) {
    auto entry = std::make_shared<RegEntry>(handler, mode, !handler->IsThreadSafe());
    std::shared_ptr<RegEntry> replaced;
    KaPaxThread::MutexLock_t lock(mutex_);
    KaPaxStr::String_t key = Key(basePath, handler->GetBasePath());
    NUV_TRACE(GetMsgTracer, 9, "MsgHandlerReg::Register() " << key.c_str() << "  AuthMode " << static_cast<int>(mode));
    // The replaced entry gets no Detach; deliveries still running in it keep it (and its mutex) alive,
    // and it is freed, outside the lock, when the last of them ends.
    replaced = std::exchange(map_[key.Std()], entry);
    handler->Attach();
    return key;
}

KaPaxStr::String_t MsgHandlerReg::Deregister(MsgHandler* handler, const KaPaxArray::CharArray_t& basePath) {
    std::shared_ptr<RegEntry> removed;
    KaPaxStr::String_t key;
    {
        KaPaxThread::MutexLock_t lock(mutex_);
        key = Key(basePath, handler->GetBasePath());
        auto it = map_.find(key.Std());
        if (it == map_.end()) return key;
        NUV_TRACE(GetMsgTracer, 9, "MsgHandlerReg::Deregister() " << key.c_str());
        removed = std::move(it->second);
        map_.erase(it);
    }
    Retire(removed);
    return key;
}

void MsgHandlerReg::Retire(const std::shared_ptr<RegEntry>& entry) {
    // Outside the registry mutex: look-ups go on while the handler finishes its messages, and a
    // handler that registers or deregisters from its Process does not deadlock against this wait.
    // A delivery held up by its client (a body that stopped coming, an answer nobody reads) ends
    // at once, so that the wait is the handler's own work alone.
    entry->StopClients();
    entry->deliveries.RemoveAndWait();
    KaPaxThread::MutexLock_t lock(mutex_);
    entry->handler->Detach();
}

bool MsgHandlerReg::FindMsgHandler(KaPaxNet::URI_t& uri, RegSet& entry) const {
    std::string path;
    if (!KaNuvHttp::RequestPath::Normalize(uri.GetPath().View(), path)) {
        entry = RegSet();
        return false;
    }
    return FindMsgHandler(path, uri, entry);
}

bool MsgHandlerReg::FindMsgHandler(const std::string& path, KaPaxNet::URI_t& uri, RegSet& entry) const {
    std::shared_ptr<RegEntry> found;
    KaPaxStr::String_t candidate(path);
    {
        KaPaxThread::MutexLock_t lock(mutex_);
        // An empty path is the root.
        CheckBasePath(candidate);
        NUV_TRACE(GetMsgTracer, 9, "MessengerImpl: Looking up MsgHandler for " << candidate.c_str());
        for (; !candidate.IsEmpty(); GetUpperPath(candidate)) {
            NUV_TRACE(GetMsgTracer, 9, "MessengerImpl: looking up " << candidate.c_str());
            auto it = map_.find(candidate.Std());
            if (it != map_.end()) {
                found = it->second;
                break;
            }
        }
    }
    if (!found) {
        NUV_TRACE(GetMsgTracer, 9, "MessengerImpl: No MsgHandler found");
        entry = RegSet();
        return false;
    }
    NUV_TRACE(GetMsgTracer, 9, "MessengerImpl: Handler for " << candidate.c_str() << " found.");
    // A path that is its key without the last "/" ("/app/rpc" for "/app/rpc/") reaches the handler as "/".
    uri = KaNuvHttp::DispatcherImpl::Relative(uri, path, static_cast<size_t>(candidate.GetLength()));
    entry.mode = found->mode;
    entry.handler = found->handler;
    entry.mutex = found->mutex.get();
    entry.source = std::move(found);
    return true;
}

void MsgHandlerReg::Close() {
    std::map<std::string, std::shared_ptr<RegEntry>> entries;
    {
        KaPaxThread::MutexLock_t lock(mutex_);
        entries.swap(map_);
    }
    // Every handler is detached, in key order, even when one Detach fails; the first failure goes on.
    std::exception_ptr failure;
    for (const auto& [key, entry] : entries) {
        try {
            Retire(entry);
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

void MsgHandlerReg::WriteInfo(const KaPaxIo::OutputStream_t& out, bool html) {
    using KaNuvHttp::HtmlFrame;
    std::string page;
    {
        KaPaxThread::MutexLock_t lock(mutex_);
        if (html) {
            page = HtmlFrame::TitleTable(std::string(HtmlFrame::ProductTitle) + " MsgHandler");
            page += HtmlFrame::ColumnTableHeader(
                {{"MsgHandler", ""}, {"Memory Based", ""}, {"Authenticate", ""}, {"ThreadSafe", ""}}, true);
        } else {
            page.append(HtmlFrame::ProductTitle).append(" MsgHandler\n\n\n");
            page += "MsgHandler - MemoryBased - Authenticate - ThreadSafe\n\n";
        }
        for (const auto& [key, entry] : map_) {
            MsgHandler* h = entry->handler;
            const char* own = h->GetBasePath();
            std::vector<std::string> cells = {own ? own : "", TrueFalse(h->IsMemoryBased()),
                                              TrueFalse(h->IsAuthRequired()), TrueFalse(h->IsThreadSafe())};
            if (html) {
                // Every row on the same grey: the table has no alternating rows.
                page += HtmlFrame::DataRow(0, cells);
            } else {
                page.append(cells[0]).append("\t").append(cells[1]).append("\t").append(cells[2]).append("\t");
                page.append(cells[3]).append("\n");
            }
        }
    }
    page += html ? HtmlFrame::TableEnd() : "\n";
    HtmlFrame::WriteText(out, page);
}

}  // namespace KaNuvMsg
