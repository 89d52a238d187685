/*
 * Pairs a socket set with the threads that serve it: the constructor starts the threads over the
 * set, and closing the set, on a failed start, on destruction or through Close, ends them.
 */
#include "KaNuvHttp/DisSocketSet.h"
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/DisGeneralSocketHandler.h"
#include "KaNuvHttp/dispatcher/DisSetThreads.h"

namespace KaNuvHttp {

// The thread count defaults to a tenth of the socket limit, by integer division: 100 sockets give
// 10 threads, and 9 give 0.
DisSocketSet::DisSocketSet(int maxNumber, const KaPaxThread::Thread_t::Options_t& options, int maxHeldThreads)
    : DisSocketSet(maxNumber, options, maxNumber / 10, maxHeldThreads) {}

DisSocketSet::DisSocketSet(int maxNumber, const KaPaxThread::Thread_t::Options_t& options, int threadCount,
                           int maxHeldThreads)
    : set_(maxNumber) {
    try {
        threads_ = DisSetThreads::Start(set_, options, threadCount, maxHeldThreads);
    } catch (...) {
        // The threads already started end with the set.
        set_.Close();
        throw;
    }
}

DisSocketSet::~DisSocketSet() {
    try {
        // An exception from Close is swallowed so that it never leaves the destructor.
        set_.Close();
    } catch (...) {
    }
}

void DisSocketSet::AddSocket(const KaPaxIo::Connection_t& socket, DisGeneralSocketHandler* handler) const {
    set_.Add(socket, handler);
}

KaPaxNet::SocketSet_t::Removal_t DisSocketSet::RemoveSocket(const KaPaxIo::Connection_t& socket) const {
    return set_.Remove(socket);
}

void DisSocketSet::Close() const { set_.Close(); }

}  // namespace KaNuvHttp
