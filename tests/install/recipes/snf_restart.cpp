// Recipe: store-and-forward that survives a restart. "send" buffers a request for URL in DIR and
// exits at once, whether the target is up or not; "deliver" (a later run, after a restart say)
// starts delivery from the same DIR and waits until the buffer has ended every request, printing
// how each ended.
// Usage: snf_restart DIR send URL TEXT     prints the request ID
//        snf_restart DIR deliver           exit 0 when every request was delivered, 1 when one was
//                                          not, 3 when some were still waiting after a minute
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvSnf/INotify.h"
#include "KaNuvSnf/RequestStatus.h"
#include "KaNuvSnf/SnfClient.h"
#include "KaNuvSnf/SnfOutputRequest.h"
#include "KaNuvSnf/SnfStatus.h"
#include "KaPaxMsg/Exception_t.h"

using namespace KaNuvSnf;

// Told by the delivery threads (several at once) how each request ended.
class Outcomes : public INotify {
public:
    void RequestProcessingFinished(unsigned int rid, RequestStatus& status) override {
        const bool delivered = status.GetStatus() == SnfStatus::SNF_DELIVERED;
        std::lock_guard<std::mutex> lock(mutex_);
        std::printf("%u %s\n", rid, delivered ? "delivered" : "not delivered");
        allDelivered_ = allDelivered_ && delivered;
        changed_.notify_all();
    }
    // Waits until `client` holds no request, at most `limit`. The count is looked at again every
    // fifth of a second too: a request may leave the store just after its notification.
    bool WaitForEmpty(const SnfClient& client, std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        std::unique_lock<std::mutex> lock(mutex_);
        while (client.GetRequestCount() != 0) {
            if (std::chrono::steady_clock::now() >= end) return false;
            changed_.wait_for(lock, std::chrono::milliseconds(200));
        }
        return true;
    }
    bool AllDelivered() {
        std::lock_guard<std::mutex> lock(mutex_);
        return allDelivered_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool allDelivered_ = true;
};

int main(int argc, char** argv) {
    const bool send = argc > 2 && std::strcmp(argv[2], "send") == 0;
    if (argc < 3 || (send && argc < 5)) {
        std::fprintf(stderr, "usage: snf_restart DIR send URL TEXT | snf_restart DIR deliver\n");
        return 2;
    }
    try {
        KaPaxConfig::Configuration_t config;
        config.SetAttrValue("BUFFER_PATH", argv[1]);  // an absolute path; the application's name is added
        config.SetAttrValue("NUV_SERVER", "false");
        // Delivery is started by hand below, once the handler is there to hear of it.
        SnfClient client(config, KaNuvHttp::HttpClient(config), false);
        if (send) {
            SnfOutputRequest::Options options;
            options.SendDirectly(false);  // to disk first, even when the target is up
            options.SetHttpMethod(KaNuvHttp::HttpMethod("POST"));
            SnfOutputRequest request = client.CreateSnfOutputRequest(KaPaxNet::URI_t(argv[3]), options);
            request.SetTimeout(3600);  // given up after an hour without delivery
            request.Write(argv[4], static_cast<int>(std::strlen(argv[4])));
            // Once Send returns, the request and its body are on disk: a crash no longer loses them.
            std::printf("%u\n", request.Send());
            return 0;
        }
        Outcomes outcomes;  // registered below: it must outlive its registration
        client.RegisterForNotification(&outcomes);
        std::printf("%d requests waiting\n", client.GetRequestCount());
        std::fflush(stdout);
        client.StartDelivery();
        const bool empty = outcomes.WaitForEmpty(client, std::chrono::seconds(60));
        client.StopDelivery();
        client.RegisterForNotification(nullptr);
        if (!empty) return 3;
        return outcomes.AllDelivered() ? 0 : 1;
    } catch (const KaPaxMsg::Exception_t& e) {
        std::fprintf(stderr, "snf_restart: %s\n",
                     e.GetMessageList().Format(KaPaxMsg::FormatId | KaPaxMsg::FormatText).c_str());
        return 2;
    }
}
