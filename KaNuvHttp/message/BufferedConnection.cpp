#include "KaNuvHttp/BufferedConnection.h"

#include <new>

#include "KaNuvCore/Messages.h"
#include "KaNuvHttp/message/BufferedConnectionImpl.h"
#include "KaPaxIo/IOException_t.h"

namespace KaNuvHttp {

namespace BufferedConnection_LNS {

class WatchedInputStreamImpl;

// Sits under the input buffer and sees every byte that enters it: a fill reads
// into the buffer right at the end of the bytes already there.
class FillProbeImpl : public KaPaxIo::FilterInputStreamImpl_t {
public:
    explicit FillProbeImpl(const KaPaxIo::InputStream_t& in) : KaPaxIo::FilterInputStreamImpl_t(in) {}
    int Read(char* buffer, int length) override;
    long long Skip(long long n) override { return in_.Skip(n); }

    WatchedInputStreamImpl* owner = nullptr;
    // Read by the reading thread only; atomic because the thread may change between reads.
    std::atomic<bool> waitForInput{true};
};

// The connection's input buffer: publishes how many bytes it holds after every
// call into it, from the reading thread, so that HasBufferedInput needs no lock.
class WatchedInputStreamImpl : public KaPaxIo::BufferedInputStreamImpl_t {
public:
    WatchedInputStreamImpl(FillProbeImpl* probe, int size)
        : KaPaxIo::BufferedInputStreamImpl_t(KaPaxIo::InputStream_t(probe), size) {
        probe->owner = this;
    }
    ~WatchedInputStreamImpl() override { Probe()->owner = nullptr; }

    int Read(char* buffer, int length) override {
        const Publisher_t p(*this);
        return KaPaxIo::BufferedInputStreamImpl_t::Read(buffer, length);
    }
    int ReadByteSlow() override {
        const Publisher_t p(*this);
        return KaPaxIo::BufferedInputStreamImpl_t::ReadByteSlow();
    }
    long long Skip(long long n) override {
        const Publisher_t p(*this);
        return KaPaxIo::BufferedInputStreamImpl_t::Skip(n);
    }
    int Available() override {
        const Publisher_t p(*this);
        return KaPaxIo::BufferedInputStreamImpl_t::Available();
    }
    void Close() override {
        const Publisher_t p(*this);
        KaPaxIo::BufferedInputStreamImpl_t::Close();
    }

    void Publish(int count) noexcept { waiting.store(count, std::memory_order_release); }
    // The fill probe's view: where the next fill lands, and what is there already.
    const char* FillPoint() const noexcept { return rdEnd_; }
    FillProbeImpl* Probe() const noexcept { return static_cast<FillProbeImpl*>(in_.GetImpl()); }

    std::atomic<int> waiting{0};

private:
    // Publishes the count when the call leaves, also by an exception.
    struct Publisher_t {
        explicit Publisher_t(WatchedInputStreamImpl& s) : s(s) {}
        ~Publisher_t() { s.Publish(s.GetBufferedCount()); }
        WatchedInputStreamImpl& s;
    };
};

int FillProbeImpl::Read(char* buffer, int length) {
    // An end of stream (-1) is read as usual: only a wait is cut short. The bytes that are
    // there come in the same call that finds them.
    int r;
    if (waitForInput.load(std::memory_order_relaxed)) {
        r = in_.Read(buffer, length);
    } else if ((r = in_.ReadNow(buffer, length)) == 0 && length > 0) {
        NUV_THROW(KaPaxIo::InterruptedIOException_t, HttpServer,
                  KaNuvCore::Messages::Error(KaNuvCore::Messages::ReadWouldWait));
    }
    // Bytes that went straight to a large read's own memory never enter the buffer.
    if (r > 0 && owner && buffer == owner->FillPoint()) owner->Publish(owner->GetBufferedCount() + r);
    return r;
}

KaPaxIo::BufferedInputStreamImpl_t* NewInput(const KaPaxIo::Connection_t& connection, int size) {
    return new WatchedInputStreamImpl(new FillProbeImpl(connection.GetInputStream()), size);
}

}  // namespace BufferedConnection_LNS

BufferedConnectionImpl::BufferedConnectionImpl(const KaPaxIo::Connection_t& connection, int inputSize, int outputSize)
    : connection_(connection),
      input_(BufferedConnection_LNS::NewInput(connection_, inputSize)),
      output_(connection_.GetOutputStream(), outputSize) {
    waiting_ = &static_cast<BufferedConnection_LNS::WatchedInputStreamImpl*>(input_.GetImpl())->waiting;
}

BufferedConnectionImpl::~BufferedConnectionImpl() {
    output_ = KaPaxIo::BufferedOutputStream_t();
    input_ = KaPaxIo::BufferedInputStream_t();
    connection_ = KaPaxIo::Connection_t();
}

void BufferedConnectionImpl::Close() {
    input_.Close();
    output_.Close();
    connection_.Close();
}

bool BufferedConnectionImpl::HasBufferedInput() {
    if (waiting_->load(std::memory_order_acquire) > 0) return true;
    KaPaxIo::ConnectionImpl_t* below = connection_.GetImpl();
    return below && below->HasBufferedInput();
}

int BufferedConnectionImpl::WriteNow(const char* data, int length) {
    if (output_.GetImpl() && output_.GetBufferedCount() > 0) output_.Flush();
    return connection_->WriteNow(data, length);
}

bool BufferedConnectionImpl::FlushNow() {
    if (output_.GetImpl() && output_.GetBufferedCount() > 0) output_.Flush();
    return connection_->FlushNow();
}

void BufferedConnectionImpl::PublishBufferedInput(bool usable) noexcept {
    auto* in = static_cast<BufferedConnection_LNS::WatchedInputStreamImpl*>(input_.GetImpl());
    if (!in) return;
    in->Publish(usable ? in->GetBufferedCount() : 0);
    (void)in->ReleaseIfEmpty();
}

bool BufferedConnectionImpl::HoldsInput() {
    if (input_.GetImpl() && static_cast<KaPaxIo::BufferedInputStreamImpl_t*>(input_.GetImpl())->GetBufferedCount() > 0)
        return true;
    KaPaxIo::ConnectionImpl_t* below = connection_.GetImpl();
    return below && below->HasBufferedInput();
}

void BufferedConnectionImpl::SetWaitForInput(bool wait) noexcept {
    auto* in = static_cast<BufferedConnection_LNS::WatchedInputStreamImpl*>(input_.GetImpl());
    if (in) in->Probe()->waitForInput.store(wait, std::memory_order_relaxed);
}

namespace {

BufferedConnectionImpl* Buffered(KaPaxIo::ConnectionImpl_t* impl) { return static_cast<BufferedConnectionImpl*>(impl); }

}  // namespace

BufferedConnection::BufferedConnection(const KaPaxIo::Connection_t& connection)
    : BufferedConnection(connection, KaPaxIo::BufferedInputStreamImpl_t::DefaultSize,
                         KaPaxIo::BufferedOutputStreamImpl_t::DefaultSize) {}

// An exhausted heap leaves the handle empty; its first use then reports it.
BufferedConnection::BufferedConnection(const KaPaxIo::Connection_t& connection, int inputSize, int outputSize)
    : KaPaxIo::Connection_t(new (std::nothrow) BufferedConnectionImpl(connection, inputSize, outputSize)) {}

BufferedConnection::~BufferedConnection() = default;

KaPaxIo::InputStream_t BufferedConnection::GetInputStream() const {
    if (!impl_.Get())
        NUV_THROW(KaPaxMsg::IllegalStateError_t, HttpServer,
                  KaNuvCore::Messages::Warn(KaNuvCore::Messages::NullPointer)
                      << "BufferedConnection::GetInputStream()");
    return Buffered(impl_.Get())->GetInputStream();
}

KaPaxIo::OutputStream_t BufferedConnection::GetOutputStream() const {
    if (!impl_.Get())
        NUV_THROW(KaPaxMsg::IllegalStateError_t, HttpServer,
                  KaNuvCore::Messages::Warn(KaNuvCore::Messages::NullPointer)
                      << "BufferedConnection::GetOutputStream()");
    return Buffered(impl_.Get())->GetOutputStream();
}

KaPaxIo::BufferedInputStream_t BufferedConnection::GetBufferedInputStream() const {
    if (!impl_.Get())
        NUV_THROW(KaPaxMsg::IllegalStateError_t, HttpServer,
                  KaNuvCore::Messages::Warn(KaNuvCore::Messages::NullPointer)
                      << "BufferedConnection::GetBufferedInputStream()");
    return Buffered(impl_.Get())->GetBufferedInputStream();
}

KaPaxIo::BufferedOutputStream_t BufferedConnection::GetBufferedOutputStream() const {
    if (!impl_.Get())
        NUV_THROW(KaPaxMsg::IllegalStateError_t, HttpServer,
                  KaNuvCore::Messages::Warn(KaNuvCore::Messages::NullPointer)
                      << "BufferedConnection::GetBufferedOutputStream()");
    return Buffered(impl_.Get())->GetBufferedOutputStream();
}

}  // namespace KaNuvHttp
