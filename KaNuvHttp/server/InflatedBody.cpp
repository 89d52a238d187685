#include "KaNuvHttp/server/InflatedBody.h"
#include "KaNuvCore/Messages.h"
#include "KaNuvHttp/UndecodableBodyException.h"
#include "KaPaxIo/FilterInputStreamImpl_t.h"
#include "KaPaxIo/InflaterInputStream_t.h"
#include "KaPaxIo/IOException_t.h"

namespace KaNuvHttp {

using KaNuvCore::Messages;

namespace InflatedBody_LNS {

// Under the inflater: notes that the body's own stream failed (a time-out is no failure: the read
// is taken up again).
class SourceWatch : public KaPaxIo::FilterInputStreamImpl_t {
public:
    using FilterInputStreamImpl_t::FilterInputStreamImpl_t;

    int Read(char* buffer, int length) override {
        try {
            return in_.Read(buffer, length);
        } catch (const KaPaxIo::InterruptedIOException_t&) {
            throw;
        } catch (...) {
            failed = true;
            throw;
        }
    }

    bool failed = false;
};

// Over the inflater: its own failures become UndecodableBodyException.
class DecodeGuard : public KaPaxIo::FilterInputStreamImpl_t {
public:
    // `watch` lives as long as this object: the inflater below holds it.
    DecodeGuard(const KaPaxIo::InputStream_t& inflater, const SourceWatch& watch)
        : FilterInputStreamImpl_t(inflater), watch_(watch) {}

    int Read(char* buffer, int length) override {
        try {
            return in_.Read(buffer, length);
        } catch (const KaPaxIo::InterruptedIOException_t&) {
            throw;
        } catch (const KaPaxIo::IOException_t& e) {
            if (watch_.failed) throw;
            NUV_THROW(UndecodableBodyException, HttpServer,
                      Messages::Error(Messages::RequestBodyUndecodable) << e.what());
        }
    }

private:
    const SourceWatch& watch_;
};

}  // namespace InflatedBody_LNS

KaPaxIo::InputStream_t InflatedBody(const KaPaxIo::InputStream_t& body) {
    using namespace InflatedBody_LNS;
    auto* watch = new SourceWatch(body);
    const KaPaxIo::InputStream_t watched(watch);
    return KaPaxIo::InputStream_t(new DecodeGuard(KaPaxIo::InflaterInputStream_t(watched), *watch));
}

}  // namespace KaNuvHttp
