/*
 * A worker that keeps asking its owning establisher for the next reverse channel, opens it as an
 * outbound HTTP or HTTPS connection to the proxy, hands the connection to the dispatcher and
 * reports the outcome back to the owner. The constructor binds the worker to its owner and the
 * destructor unbinds it; Done deletes the object, so the thread framework ends its life. Stop sets
 * a flag under mutex_, wakes any timed wait and interrupts the running attempt's sockets, and
 * every wait goes through WaitOrStop so that a stop cuts it short. When the owner offers nothing,
 * the worker backs off in growing steps up to a cap.
 */
#include "KaNuvRc/RACEstablisherThread.h"
#include <atomic>
#include <cctype>
#include <chrono>
#include <mutex>
#include <string>
#include "KaNuvCore/TraceSite.h"
#include "KaNuvHttp/DisSocketHandler.h"
#include "KaNuvHttp/DispatcherImpl.h"
#include "KaNuvHttp/Encode.h"
#include "KaNuvHttp/HttpServerConnection.h"
#include "KaNuvHttp/HttpServerImpl.h"
#include "KaNuvHttp/ProxyUnavailableException.h"
#include "KaNuvHttp/RcOptions.h"
#include "KaNuvHttp/ServerConfig.h"
#include "KaNuvHttp/TargetIDFailureException.h"
#include "KaNuvHttp/client/HttpClientImpl.h"
#include "KaNuvHttp/client/SocketWatch.h"
#include "KaNuvRc/RCProxyConfiguration.h"
#include "KaNuvRc/RCProxyObject.h"
#include "KaPaxIo/IOException_t.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxNet/BindException_t.h"
#include "KaPaxNet/ConnectException_t.h"
#include "KaPaxNet/ConnectionRefusedException_t.h"
#include "KaPaxNet/ConnectionTimeoutException_t.h"
#include "KaPaxNet/NoRouteToHostException_t.h"
#include "KaPaxNet/URI_t.h"
#include "KaPaxNet/UnknownHostException_t.h"
#include "KaPaxThread/MutexLock_t.h"
#include "KaSecCore/SecCoreException.h"
#include "KaSecSsl/SecSslException.h"
#include "KaSecSsl/SecSslIOException.h"

namespace KaNuvRc {

namespace {

// Zero means the built-in BackOffStepMs. It is read only when a worker is constructed, so a change
// affects later workers only.
std::atomic<int> backOffStepForTests{0};
std::mutex observerMutex;
std::function<void(const KaPaxStr::String_t&)> attemptObserver;

// The observer is copied under the lock and called outside it, so a callback may itself call
// SetAttemptObserverForTests without deadlocking, and a concurrent replacement cannot destroy the
// function while it runs.
void ObserveAttempt(const KaPaxStr::String_t& key) {
    std::function<void(const KaPaxStr::String_t&)> observer;
    {
        std::lock_guard<std::mutex> lock(observerMutex);
        observer = attemptObserver;
    }
    if (observer) observer(key);
}

constexpr const char* TargetIdInformation =
    "TargetIDFailureException : Reverse Channel connection to RC Proxy on host failed due to authentication. The "
    "server's target ID is not specified in the target ID list.";

// AttemptOutcome keeps its result as a plain int.
int Code(RCProxyStatus state) { return static_cast<int>(state); }

KaPaxStr::String_t Messages(const KaPaxMsg::Exception_t& e) { return e.GetMessageList().Format(); }

// "http" only when configured so; "https" otherwise, also for a server whose creating configuration
// did not enable the channels (a later change did), which has read no protocol.
std::string OutboundScheme(const KaNuvHttp::HttpServer& server) {
    // The value is lower-cased first, so "HTTP" and "Http" both select plain http; any other
    // value, including an empty one, gives "https".
    std::string protocol = server->GetConfigObject()->GetOutboundProtocol().Std();
    for (char& c : protocol) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return protocol == "http" ? protocol : std::string("https");
}

// client_ is built from the configuration the server was created with, not from any later change.
KaPaxConfig::Configuration_t CreatingConfiguration(const KaNuvHttp::HttpServer& server) {
    return server->GetConfigObject()->GetConfiguration();
}

}  // namespace

// backOffStepMs_ is fixed here: either the test override if it is positive, or BackOffStepMs.
RACEstablisherThread::RACEstablisherThread(RACEstablisherEx* owner, const KaNuvHttp::Dispatcher& dispatcher,
                                           const KaNuvHttp::HttpServer& server)
    : owner_(owner),
      dispatcher_(dispatcher),
      server_(server),
      client_(CreatingConfiguration(server)),
      attemptSockets_(std::make_unique<KaNuvHttp::SocketWatch>()),
      backOffStepMs_(backOffStepForTests.load() > 0 ? backOffStepForTests.load() : BackOffStepMs) {
    // Binding comes last, after every member is built, so the owner never sees a half-made worker.
    owner_->BindThread(this);
}

RACEstablisherThread::~RACEstablisherThread() { owner_->UnbindThread(this); }

void RACEstablisherThread::SetBackOffStepForTests(int ms) { backOffStepForTests.store(ms > 0 ? ms : 0); }

void RACEstablisherThread::SetAttemptObserverForTests(std::function<void(const KaPaxStr::String_t& key)> observer) {
    std::lock_guard<std::mutex> lock(observerMutex);
    attemptObserver = std::move(observer);
}

void RACEstablisherThread::Run(const KaPaxThread::Thread_t& thread) {
    NUV_TRACE(GetRcTracer, 9, "RACEstablisherThread: " << thread.GetName().c_str() << " runs");
    Start();
}

// After this returns the object is gone; the destructor unbinds it from the owner, and nothing may
// touch a member afterwards.
void RACEstablisherThread::Done(bool normalEnd) {
    (void)normalEnd;
    delete this;
}

void RACEstablisherThread::Stop() {
    {
        KaPaxThread::MutexLock_t lock(mutex_);
        stopRequested_ = true;
        // The flag is set and the condition signalled under the same mutex that WaitOrStop holds
        // while it checks the flag, so a waiter cannot miss the wake-up.
        condition_.Signal();
    }
    // A proxy that accepts and then says nothing (or trickles its answer) would hold the attempt,
    // and with it the establisher's Stop, until the client's time-outs.
    attemptSockets_->Interrupt();
}

bool RACEstablisherThread::IsStopRequested() {
    KaPaxThread::MutexLock_t lock(mutex_);
    return stopRequested_;
}

// Join only traces: the worker deletes itself in Done, so there is nothing to wait on here.
void RACEstablisherThread::Join() { NUV_METHOD_TRACE(GetRcProcTracer, "RACEstablisherThread::Join()"); }

// Returns true when a stop was requested and false when the time ran out. The wait is measured
// against a steady-clock deadline, so early wake-ups do not stretch it: with ms 3000 and a wake-up
// after 1200, it waits about 1800 more. An ms of zero or less returns the flag at once.
bool RACEstablisherThread::WaitOrStop(long long ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    KaPaxThread::MutexLock_t lock(mutex_);
    while (!stopRequested_) {
        const long long left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        condition_.Wait(mutex_, static_cast<int>(left));
    }
    return stopRequested_;
}

void RACEstablisherThread::Start() {
    int idleSteps = 0;
    for (;;) {
        try {
            // Returning here is the only way out of the loop; Stop alone only shortens waits until
            // the owner says to exit.
            if (owner_->ShouldIExit(this)) return;
            int waitMs = 0;
            RCProxyObject* proxy = owner_->GetNextRCChannelToEstablish(waitMs);
            if (proxy) {
                idleSteps = 0;
                // If a stop is requested before or during the owner's requested delay, the proxy
                // is given back untried rather than attempted or recorded.
                const bool stopped = IsStopRequested() || (waitMs > 0 && WaitOrStop(waitMs));
                if (stopped)
                    owner_->ReturnUntried(proxy);
                else
                    EstablishChannel(proxy);
            } else if (!IsStopRequested()) {
                // The idle wait grows by one step per empty turn and stops growing at
                // MaxBackOffSteps. With a 500 ms step, the waits are 500, 1000, 1500 ms and so on.
                // Any offered proxy resets the count.
                if (idleSteps < MaxBackOffSteps) ++idleSteps;
                WaitOrStop(static_cast<long long>(idleSteps) * backOffStepMs_);
            }
        } catch (...) {
            // Only the platform's locks and the attempt's bookkeeping throw here, and only when out
            // of memory: the worker goes on after a pause rather than leave uncounted.
            NUV_TRACE(GetRcTracer, 1, "RACEstablisherThread: unexpected failure in the worker loop");
            // A single step pause keeps a repeating failure from spinning the loop.
            WaitOrStop(backOffStepMs_);
        }
    }
}

// Every path records exactly one outcome through RecordAttempt: Opened when the dispatcher takes
// the connection, otherwise Failed or Pending depending on what went wrong.
void RACEstablisherThread::EstablishChannel(RCProxyObject* proxy) {
    NUV_METHOD_TRACE(GetRcProcTracer, "RACEstablisherThread::EstablishChannel()");
    RACEstablisherEx::AttemptOutcome outcome;
    outcome.startMs = KaNuvHttp::GetCurrentTimeMillis();
    const RACEstablisherEx::AttemptTarget target = owner_->GetAttemptTarget(proxy);
    auto failed = [&](RCProxyStatus result, const char* reason, KaPaxStr::String_t information) {
        outcome.result = Code(result);
        outcome.reason = reason;
        outcome.information = std::move(information);
    };
    // The observer is called before any connect, so it sees failing attempts as well.
    ObserveAttempt(target.key);
    try {
        const std::string uriText = OutboundScheme(server_) + "://" + target.host.Std() + ":" + target.port.Std() + "/";
        const KaPaxNet::URI_t uri(uriText.c_str());
        const KaNuvHttp::RcOptions options(KaPaxArray::CharArray_t("1"), KaPaxArray::CharArray_t(), target.coreId);
        KaNuvHttp::HttpServerConnection* connection = nullptr;
        {
            // The attempt's connect runs inside this scope on attemptSockets_, which is what Stop
            // interrupts. The scope closes before the connection is handed over.
            const KaNuvHttp::SocketWatch::Scope watched(*attemptSockets_);
            connection = client_->CreateReverseChannel(&uri, 1, server_, options);
        }
        // Read before the hand-over: from then on the dispatcher may end the connection any time.
        outcome.originatorId = KaPaxArray::CharArray_t(connection->GetOriginatorID());
        outcome.clientAppName = connection->GetClientAppName();
        bool taken = false;
        try {
            // When the dispatcher takes the connection, it owns it. If AddConnection throws, the
            // connection is deleted here and the exception rethrown, so the handlers below
            // classify it.
            taken = dispatcher_->AddConnection(
                connection, server_,
                KaNuvHttp::DisSocketHandler::Options(KaNuvHttp::DisSocketHandler::Options::ReverseAdmin, target.key));
        } catch (...) {
            delete connection;
            throw;
        }
        if (taken) {
            outcome.result = Code(RCProxyStatus::Opened);
        } else {
            // A dispatcher in pipelining mode serves no administration channel: an open channel that
            // nobody reads would only make the proxy wait for answers.
            try {
                // A failing Close is ignored; the connection is deleted either way.
                connection->Close();
            } catch (...) {
            }
            delete connection;
            failed(RCProxyStatus::Failed, "Dispatcher Cannot Serve Channel",
                   "The dispatcher serves no reverse administration channels in pipelining mode.");
        }
    } catch (const KaPaxNet::NoRouteToHostException_t& e) {
        // The first matching handler wins, so a broader exception type placed earlier would take
        // over the cases listed after it.
        failed(RCProxyStatus::Failed, "No Route To Host", Messages(e));
    } catch (const KaPaxNet::ConnectionTimeoutException_t& e) {
        failed(RCProxyStatus::Failed, "Connection Request Timed out", Messages(e));
    } catch (const KaPaxNet::ConnectionRefusedException_t& e) {
        failed(RCProxyStatus::Pending, "Connection Refused / remote RCProxy not listening", Messages(e));
    } catch (const KaNuvHttp::ProxyUnavailableException& e) {
        failed(RCProxyStatus::Pending, "Proxy Unavailable", Messages(e));
    } catch (const KaNuvHttp::TargetIDFailureException&) {
        // The exception's own messages are not used; the outcome carries the fixed
        // TargetIdInformation text.
        failed(RCProxyStatus::Failed, "TargetID Check Failed", TargetIdInformation);
    } catch (const KaPaxNet::BindException_t& e) {
        failed(RCProxyStatus::Pending, "Local address is already in use", Messages(e));
    } catch (const KaPaxNet::ConnectException_t& e) {
        failed(RCProxyStatus::Pending, "Connection To Host Failed", Messages(e));
    } catch (const KaSecSsl::SecSslIOException& e) {
        failed(RCProxyStatus::Failed, "SSL Communication Error", Messages(e));
    } catch (const KaSecCore::SecCoreException& e) {
        failed(RCProxyStatus::Failed, "SSL Communication Error", Messages(e));
    } catch (const KaSecSsl::SecSslException& e) {
        failed(RCProxyStatus::Failed, "SSL Communication Error", Messages(e));
    } catch (const KaPaxNet::UnknownHostException_t& e) {
        failed(RCProxyStatus::Failed, "Host Unknown", Messages(e));
    } catch (const KaPaxIo::IOException_t& e) {
        failed(RCProxyStatus::Pending, "Connection To Host Failed", Messages(e));
    } catch (const KaPaxMsg::Exception_t& e) {
        failed(RCProxyStatus::Pending, "Error Unknown : KA Exception", Messages(e));
    } catch (...) {
        failed(RCProxyStatus::Pending, "Error Unknown", "Error Unknown");
    }
    NUV_TRACE(GetRcTracer, 9,
              "RACEstablisherThread: attempt on " << target.key.c_str() << " ended with state " << outcome.result << " "
                                                  << outcome.reason.c_str());
    owner_->RecordAttempt(proxy, std::move(outcome));
}

}  // namespace KaNuvRc
