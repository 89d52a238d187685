/*
 * Each DeliveryScope holds an entry under a fresh id in the shared map, all under the one mutex.
 * CutAll marks every entry cut and interrupts its socket. The nesting count cutting_ makes a scope
 * that begins, or opens its socket, during a cut start out cut.
 */
#include "KaNuvSnf/DeliveryCuts.h"

namespace KaNuvSnf {

namespace {

void Interrupt(const KaPaxNet::Socket_t& socket) noexcept {
    // An entry whose scope has not opened its connection yet has no socket to shut.
    if (socket.IsNull()) return;
    try {
        // Thread-safe on a socket another thread reads or writes: it shuts the descriptor down,
        // so that the read or write under way fails at once.
        socket.Interrupt();
    } catch (...) {
    }
}

}  // namespace

DeliveryScope::DeliveryScope(DeliveryCuts& cuts) : cuts_(cuts) {
    std::lock_guard<std::mutex> lock(cuts_.mutex_);
    id_ = cuts_.next_++;
    // operator[] creates the entry, so a delivery begun during a cut is marked before it has any
    // socket.
    cuts_.underWay_[id_].cut = cuts_.cutting_ > 0;
}

DeliveryScope::~DeliveryScope() {
    std::lock_guard<std::mutex> lock(cuts_.mutex_);
    cuts_.underWay_.erase(id_);
}

void DeliveryScope::Opened(const KaPaxNet::Socket_t& socket) {
    std::lock_guard<std::mutex> lock(cuts_.mutex_);
    DeliveryCuts::Entry& entry = cuts_.underWay_[id_];
    entry.socket = socket;
    if (cuts_.cutting_ > 0) {
        entry.cut = true;
        Interrupt(socket);
    }
}

bool DeliveryScope::Cut() const {
    std::lock_guard<std::mutex> lock(cuts_.mutex_);
    auto it = cuts_.underWay_.find(id_);
    return it != cuts_.underWay_.end() && it->second.cut;
}

void DeliveryCuts::CutAll(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!on) {
        // A false without a matching true leaves the count at 0 instead of going negative.
        if (cutting_ > 0) --cutting_;
        return;
    }
    ++cutting_;
    // No code here clears cut: a cut entry stays cut until its scope ends and erases it.
    for (auto& [id, entry] : underWay_) {
        entry.cut = true;
        Interrupt(entry.socket);
    }
}

int DeliveryCuts::UnderWay() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(underWay_.size());
}

}  // namespace KaNuvSnf
