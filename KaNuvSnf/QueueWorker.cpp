#include "KaNuvSnf/QueueWorker.h"
#include <ctime>
#include <memory>
#include "KaNuvCore/Quietly.h"
#include "KaNuvHttp/HttpInputResponse.h"
#include "KaNuvSnf/BodyPrefetch.h"
#include "KaNuvSnf/CorruptRequestException.h"
#include "KaNuvSnf/DeliveryQueueMember.h"
#include "KaNuvSnf/DeliveryScheduler.h"
#include "KaNuvSnf/IDeliver.h"
#include "KaNuvSnf/IForward.h"
#include "KaNuvSnf/IForwardStored.h"
#include "KaNuvSnf/INotify.h"
#include "KaNuvSnf/InvalidKeyException.h"
#include "KaNuvSnf/InvalidRequestIDException.h"
#include "KaNuvSnf/SnfOutputRequest.h"
#include "KaNuvSnf/SnfStatus.h"
#include "KaNuvSnf/SnfStore.h"
#include "KaPaxNet/URI_t.h"
#include "KaPaxThread/Thread_t.h"

namespace KaNuvSnf {

using KaNuvHttp::HttpInputResponse;

namespace QueueWorker_LNS {

// The store's answers to StartDelivery.
enum Start : int { Deliver = 0, Gone = 1, Busy = 2 };

// Where the handling of one order stands, for the put-back after an exception.
struct OrderState {
    DeliveryQueueMember order;
    // Popped and not (yet) back in its queue.
    bool held = false;
    // StartDelivery answered 0, and neither PostponeDelivery nor DeliveryPartlyDone was called yet.
    bool deliveryOpen = false;
    // The target's outcome went to the store: the order is done whatever follows.
    bool reported = false;
};

// A stored body through a forwarder's file slots: the first hands the reply back, the third closes it.
int ForwardFile(IForward& forwarder, const KaPaxNet::URI_t& target, const KaPaxStr::String_t& path,
                const KaPaxStr::String_t& filename, bool keepConnection, const SnfOutputRequest::Options& options,
                HttpInputResponse& response, bool keepResponse) {
    return keepResponse ? forwarder.Forward(target, path, filename, keepConnection, options, response)
                        : forwarder.Forward(target, path, filename, keepConnection, options);
}

void CloseResponse(HttpInputResponse& response) {
    if (response.IsNull()) return;
    HttpInputResponse open = response;
    response = HttpInputResponse();
    open.Close();
}

}  // namespace QueueWorker_LNS

using namespace QueueWorker_LNS;

struct QueueWorker::Prefetch {
    BodyPrefetch bodies[2];
    int current = 0;
};

QueueWorker::QueueWorker(SnfStore* store, IForward* forwarder, IDeliver* deliver, DeliveryScheduler* scheduler)
    : store_(store),
      forwarder_(forwarder),
      stored_(dynamic_cast<IForwardStored*>(forwarder)),
      deliver_(deliver),
      scheduler_(scheduler),
      rcMode_(store->GetRcMode()),
      prefetch_(std::make_unique<Prefetch>()) {}

QueueWorker::~QueueWorker() = default;

bool QueueWorker::IsExpired(int64_t expiryTime) {
    return expiryTime != 0 && static_cast<int64_t>(std::time(nullptr)) >= expiryTime;
}

void QueueWorker::NotifyApp(INotify* handler, unsigned int rid, HttpInputResponse& response,
                            const KaPaxNet::URI_t& target) {
    if (!rcMode_ || !handler) return;
    try {
        handler->RequestProcessingFinished(rid, response, target);
    } catch (...) {
        KaNuvCore::Quietly([&] { CloseResponse(response); });
        throw;
    }
    CloseResponse(response);
}

void QueueWorker::Run(const KaPaxThread::Thread_t&) {
    const bool keepConnection = true;
    bool stopQueue = false;
    bool releaseConnections = false;
    int retries = 0;
    int lastStart = Deliver;
    HttpInputResponse response;
    const KaPaxStr::String_t path = store_->GetBufferPath();

    while (!stopQueue && !stopRequested_.load() && !deliver_->IsQueueEmpty(queueKey_)) {
        OrderState state;
        DeliveryQueueMember& order = state.order;
        // The outcome of one target goes on record; the order is done from then on, also when the
        // store fails in a later step of the report (the outcome is recorded first, and the order
        // sent again would reach its target twice).
        auto report = [&](SnfStatus::Type status) {
            state.deliveryOpen = false;
            state.reported = true;
            state.held = false;
            store_->DeliveryPartlyDone(order.rid, order.targetUid, SnfStatus(status));
        };
        auto putBack = [&] {
            deliver_->PushDeliveryOrder(queueKey_, order);
            state.held = false;
        };
        // One order, from taking it to its outcome.
        auto handle = [&] {
            order = deliver_->PopDeliveryOrder(queueKey_);
            // An empty order: the queue was emptied meanwhile.
            if (order.rid == 0) return;
            state.held = true;
            const int start = store_->StartDelivery(order.rid);
            INotify* handler = store_->GetNotificationHandler();
            if (start == Gone) {
                report(SnfStatus::SNF_CANCELED);
                lastStart = Gone;
                return;
            }
            if (start == Busy) {
                // Still being written or held open: asked again, every BusyPollMs while it keeps
                // coming up first.
                if (lastStart == Busy) KaPaxThread::Thread_t::Sleep(BusyPollMs);
                putBack();
                lastStart = Busy;
                return;
            }
            state.deliveryOpen = true;
            lastStart = start;
            if (IsExpired(order.expiryTime)) {
                report(SnfStatus::SNF_TIMED_OUT);
                return;
            }
            SnfOutputRequest::Options options;
            options.SetTargetID(order.targetId);
            options.SetHttpMethod(order.method);
            SnfOutputRequest::OptionsImpl::GetImpl(options).SetRcMode(rcMode_);
            KaPaxNet::URI_t target;
            KaPaxStr::String_t targetId;
            if (!store_->GetURI(order.targetUid, target, targetId)) {
                report(SnfStatus::SNF_CANCELED);
                return;
            }
            // The body read ahead is sent only for the order it was read for, its file unchanged;
            // while the reply is awaited, the next order's body is read ahead into the other slot.
            // The slot sent from is dropped by the next read ahead, off the way of the reply.
            BodyPrefetch& body = prefetch_->bodies[prefetch_->current];
            const bool ready = body.IsFor(order.rid, order.filename);
            const int result = stored_
                                   ? stored_->ForwardStored(target, path, order.filename, ready ? body.Data() : nullptr,
                                                            ready ? body.Length() : 0, keepConnection, options,
                                                            response, handler != nullptr, [&] { ReadAhead(path); })
                                   : ForwardFile(*forwarder_, target, path, order.filename, keepConnection, options,
                                                 response, handler != nullptr);
            prefetch_->current ^= 1;
            switch (result) {
                case IForward::SNF_FW_SUCCEEDED:
                case IForward::SNF_FW_REJECTED:
                case IForward::SNF_FW_TARGET_INVALID:
                case IForward::SNF_FW_NOT_AUTHORIZED:
                case IForward::SNF_FW_BODY_MISSING:
                case IForward::SNF_FW_TARGET_ID_MISMATCH: {
                    static constexpr SnfStatus::Type StatusOf[] = {
                        SnfStatus::SNF_DELIVERED, SnfStatus::SNF_PENDING,           SnfStatus::SNF_PENDING,
                        SnfStatus::SNF_REJECTED,  SnfStatus::SNF_TARGET_INVALID,    SnfStatus::SNF_REJECTED,
                        SnfStatus::SNF_CANCELED,  SnfStatus::SNF_TARGET_ID_MISMATCH};
                    report(StatusOf[result]);
                    NotifyApp(handler, order.rid, response, target);
                    releaseConnections = true;
                    break;
                }
                case IForward::SNF_FW_RETRY_LATER:
                    state.deliveryOpen = false;
                    store_->PostponeDelivery(order.rid);
                    putBack();
                    // The run leaves the queue to the next scan on the answer after the allowed ones.
                    if (retries >= MaxRetryLaterAnswers) {
                        stopQueue = true;
                        releaseConnections = true;
                    }
                    ++retries;
                    break;
                case IForward::SNF_FW_CONNECTION_FAILED:
                    state.deliveryOpen = false;
                    store_->PostponeDelivery(order.rid);
                    putBack();
                    stopQueue = true;
                    releaseConnections = false;
                    break;
                default:
                    // No forwarder answers so; the attempt ends and the order is dropped.
                    state.deliveryOpen = false;
                    state.held = false;
                    store_->PostponeDelivery(order.rid);
                    break;
            }
            CloseResponse(response);
        };
        try {
            handle();
        } catch (const InvalidRequestIDException&) {
            state.held = false;
        } catch (const CorruptRequestException&) {
            state.held = false;
        } catch (...) {
            stopQueue = true;
        }
        // A failed store or queue call: the attempt ends, and an order without a recorded outcome
        // goes back into its queue for the next worker run.
        if (state.deliveryOpen) KaNuvCore::Quietly([&] { store_->PostponeDelivery(order.rid); });
        if (state.held && !state.reported) KaNuvCore::Quietly([&] { deliver_->PushDeliveryOrder(queueKey_, order); });
        KaNuvCore::Quietly([&] { CloseResponse(response); });
    }
    if (releaseConnections) KaNuvCore::Quietly([this] { forwarder_->ReleaseConnections(); });
    KaNuvCore::Quietly([&] { CloseResponse(response); });
    // The files read ahead are closed with the run: a stopped worker touches no file any more.
    for (BodyPrefetch& body : prefetch_->bodies) body.Reset();
}

void QueueWorker::ReadAhead(const KaPaxStr::String_t& path) noexcept {
    BodyPrefetch& next = prefetch_->bodies[prefetch_->current ^ 1];
    next.Reset();
    try {
        if (stopRequested_.load()) return;
        const DeliveryQueueMember order = deliver_->PeekDeliveryOrder(queueKey_);
        if (order.rid == 0 || IsExpired(order.expiryTime) || !store_->MayStartDelivery(order.rid)) return;
        next.Load(order.rid, path, order.filename);
    } catch (...) {
        next.Reset();
    }
}

void QueueWorker::Done(bool) {
    KaNuvCore::Quietly([this] { deliver_->SetQueueProcessed(queueKey_, false); });
    scheduler_->WorkerEnded(this);
    delete this;
}

}  // namespace KaNuvSnf
