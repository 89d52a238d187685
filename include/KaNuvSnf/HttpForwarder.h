// The store-and-forward client's one forwarder: sends a request's body over the client's HTTP
// engine (or, in RC mode, over a reverse channel) and boils the reply or the failure down to an
// IForward result. Keeps no state per request but the connections of the deliveries under way (for
// a stop to cut), and never throws; safe from several threads at once.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include "KaNuvHttp/HttpClient.h"
#include "KaNuvHttp/HttpOutputRequest.h"
#include "KaNuvSnf/IForward.h"
#include "KaNuvSnf/IForwardStored.h"

namespace KaNuvSnf {

class DeliveryCuts;
class DeliveryScope;

class HttpForwarder final : public IForward, public IForwardStored {
public:
    // Bytes of a body copied to the request per write.
    static constexpr int CopyChunkBytes = 32768;

    explicit HttpForwarder(const KaNuvHttp::HttpClient& client);
    ~HttpForwarder() = default;
    HttpForwarder(const HttpForwarder&) = delete;
    HttpForwarder& operator=(const HttpForwarder&) = delete;

    int Forward(const KaPaxNet::URI_t& target, const KaPaxStr::String_t& path, const KaPaxStr::String_t& filename,
                bool keepConnection, const SnfOutputRequest::Options& options,
                KaNuvHttp::HttpInputResponse& response) override;
    int Forward(const KaPaxNet::URI_t& target, const KaPaxArray::CharArray_t& data, bool keepConnection,
                const SnfOutputRequest::Options& options, KaNuvHttp::HttpInputResponse& response) override;
    int Forward(const KaPaxNet::URI_t& target, const KaPaxStr::String_t& path, const KaPaxStr::String_t& filename,
                bool keepConnection, const SnfOutputRequest::Options& options) override;
    int Forward(const KaPaxNet::URI_t& target, const KaPaxIo::InputStream_t& stream, int length, bool keepConnection,
                const SnfOutputRequest::Options& options) override;
    int Forward(const KaPaxNet::URI_t& target, const KaPaxIo::InputStream_t& stream, bool keepConnection,
                const SnfOutputRequest::Options& options) override;
    int Forward(const KaPaxNet::URI_t& target, const char* buffer, int length, bool keepConnection,
                const SnfOutputRequest::Options& options) override;
    int Forward(const KaPaxNet::URI_t& target, const KaPaxArray::CharArray_t& data, bool keepConnection,
                const SnfOutputRequest::Options& options) override;
    int ForwardStored(const KaPaxNet::URI_t& target, const KaPaxStr::String_t& path, const KaPaxStr::String_t& filename,
                      const char* body, int length, bool keepConnection, const SnfOutputRequest::Options& options,
                      KaNuvHttp::HttpInputResponse& response, bool keepResponse,
                      const std::function<void()>& whileWaiting) override;
    void ReleaseConnections() override;
    bool GetKeepConnections() override;

    // Set once by the client at start, before any Forward.
    void SetKeepConnections(bool keep);
    // Sent as "Content-Type" of every request when not empty.
    void SetContentType(const KaPaxArray::CharArray_t& contentType);
    // Closes the idle pooled connections whatever SetKeepConnections said.
    void CloseUnusedConnections();
    // From `on` until called with false, the connection of every stored body's delivery under
    // way (ForwardStored, the queue workers') is cut, and every one that begins fails before it
    // connects: result 2, the order kept for another try. A stop of the delivery so ends at once
    // however long a target keeps silent. The other slots are not touched.
    void CutDeliveries(bool on);
    // Stored bodies' deliveries under way.
    int DeliveriesUnderWay() const;

    // Opens `request` for a body of `bodyLength` bytes: 0, or the result code of the failure.
    int OpenConnection(const KaPaxNet::URI_t& target, int bodyLength, KaNuvHttp::HttpOutputRequest& request,
                       bool keepConnection, const SnfOutputRequest::Options& options);
    // Finishes `request`, reads its reply into `response` (closed when `closeResponse`) and
    // classifies it; `whileWaiting`, when given, runs between the two.
    int CloseConnection(KaNuvHttp::HttpOutputRequest& request, KaNuvHttp::HttpInputResponse& response,
                        bool closeResponse, const std::function<void()>* whileWaiting = nullptr);

    // The result for a reply status code (the number of the status line).
    static int ClassifyStatus(int code) noexcept;

private:
    // OpenConnection; with `gather` the body is held until the request is closed and then leaves
    // with the head in one write, unless the request awaits "100 Continue" before its body (or
    // goes over a reverse channel): the results are those of the body written after the head.
    bool AwaitsContinue() const;
    // `scope`, when given, is told the connection opened.
    int OpenRequest(const KaPaxNet::URI_t& target, int bodyLength, KaNuvHttp::HttpOutputRequest& request,
                    bool keepConnection, const SnfOutputRequest::Options& options, bool gather,
                    DeliveryScope* scope = nullptr);
    int ForwardFile(const KaPaxNet::URI_t& target, const KaPaxStr::String_t& path, const KaPaxStr::String_t& filename,
                    bool keepConnection, const SnfOutputRequest::Options& options,
                    KaNuvHttp::HttpInputResponse& response, bool closeResponse,
                    const std::function<void()>* whileWaiting = nullptr, DeliveryScope* scope = nullptr);
    // `openFailure` -1 passes a failure to open on; `writeFailure` is the result of a failed write.
    int ForwardMemory(const KaPaxNet::URI_t& target, const char* data, int length, bool keepConnection,
                      const SnfOutputRequest::Options& options, KaNuvHttp::HttpInputResponse& response,
                      bool closeResponse, int openFailure, int writeFailure,
                      const std::function<void()>* whileWaiting = nullptr, bool gather = false,
                      DeliveryScope* scope = nullptr);

    KaNuvHttp::HttpClient client_;
    // Only ever goes from false to true once a reverse-channel request was made.
    std::atomic<bool> keepConnections_{false};
    KaPaxArray::CharArray_t contentType_;
    // Shared, not unique: its deleter is fixed where it is made, so the destructor above needs no
    // complete DeliveryCuts in a caller's code.
    const std::shared_ptr<DeliveryCuts> cuts_;
};

}  // namespace KaNuvSnf
