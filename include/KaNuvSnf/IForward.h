// How store-and-forward sends one request: a target, a body and the request's options in, one small
// result code out. The queue workers and the direct send of an output request act on that code.
#pragma once
#include "KaNuvHttp/HttpInputResponse.h"
#include "KaNuvSnf/SnfOutputRequest.h"
#include "KaPaxArray/CharArray_t.h"
#include "KaPaxIo/InputStream_t.h"
#include "KaPaxNet/URI_t.h"
#include "KaPaxStr/String_t.h"

namespace KaNuvSnf {

class IForward {
public:
    // What every Forward returns. The numbers never change.
    enum Result : int {
        // A reply with a 1xx or 2xx status.
        SNF_FW_SUCCEEDED = 0,
        // 408, a 5xx other than 501 and 505, a status outside 100 to 599 or a status line whose code
        // is no three digits from 100 (whether it comes before the body or after it); a failed write
        // from a buffer.
        SNF_FW_RETRY_LATER = 1,
        // A 3xx, a failed body write, a body shorter than its length, a failed or refused connection;
        // a body file that cannot be opened for a cause that may pass (no permission, a failing disk,
        // a link in its place); a delivery of a queue worker cut by a stop of the delivery: the
        // request waits, its body kept.
        SNF_FW_CONNECTION_FAILED = 2,
        // A 4xx other than 408, 501, 505, or an HTTP failure of the client (a failed redirect...).
        SNF_FW_REJECTED = 3,
        // The target's host does not resolve.
        SNF_FW_TARGET_INVALID = 4,
        // The target refused the client's credentials.
        SNF_FW_NOT_AUTHORIZED = 5,
        // The body file is missing, or a directory or another file that is no body is in its place.
        SNF_FW_BODY_MISSING = 6,
        // The target's server is not among the request's target IDs.
        SNF_FW_TARGET_ID_MISMATCH = 7,
    };

    // The body from the stored body file `path` + `filename` (`path` ends with its separator,
    // `filename` is relative to it and keys the file's scrambling); the reply handed back open.
    virtual int Forward(const KaPaxNet::URI_t& target, const KaPaxStr::String_t& path,
                        const KaPaxStr::String_t& filename, bool keepConnection,
                        const SnfOutputRequest::Options& options, KaNuvHttp::HttpInputResponse& response) = 0;
    // The body from `data`; the reply handed back open.
    virtual int Forward(const KaPaxNet::URI_t& target, const KaPaxArray::CharArray_t& data, bool keepConnection,
                        const SnfOutputRequest::Options& options, KaNuvHttp::HttpInputResponse& response) = 0;
    // The body from a stored body file; the reply closed here. A reply closed by the forwarder is
    // judged by its status: what it does not keep of the body is read away within the bounds of a
    // close (HttpInputResponseImpl::MaxReadAwayBytes, ReadAwayMs), and a longer or slower rest
    // costs the connection, not the delivery.
    virtual int Forward(const KaPaxNet::URI_t& target, const KaPaxStr::String_t& path,
                        const KaPaxStr::String_t& filename, bool keepConnection,
                        const SnfOutputRequest::Options& options) = 0;
    // The body: `length` bytes of `stream`; the reply closed here.
    virtual int Forward(const KaPaxNet::URI_t& target, const KaPaxIo::InputStream_t& stream, int length,
                        bool keepConnection, const SnfOutputRequest::Options& options) = 0;
    // The body: what `stream` reports available; the reply closed here.
    virtual int Forward(const KaPaxNet::URI_t& target, const KaPaxIo::InputStream_t& stream, bool keepConnection,
                        const SnfOutputRequest::Options& options) = 0;
    // The body: `length` bytes at `buffer`; the reply closed here.
    virtual int Forward(const KaPaxNet::URI_t& target, const char* buffer, int length, bool keepConnection,
                        const SnfOutputRequest::Options& options) = 0;
    // The body from `data`; the reply closed here.
    virtual int Forward(const KaPaxNet::URI_t& target, const KaPaxArray::CharArray_t& data, bool keepConnection,
                        const SnfOutputRequest::Options& options) = 0;
    // Closes the idle pooled connections, unless connections are kept.
    virtual void ReleaseConnections() = 0;
    virtual bool GetKeepConnections() = 0;

protected:
    ~IForward() = default;
};

}  // namespace KaNuvSnf
