// Handle on a connection: its input and output streams and Close. The last
// handle's release destroys the implementation, which closes it.
#pragma once
#include "KaPaxIo/ConnectionImpl_t.h"
#include "KaPaxMsg/Exception_t.h"
#include "KaPaxRef/Ref_t.h"

namespace KaPaxIo {

class Connection_t {
public:
    Connection_t() = default;
    explicit Connection_t(ConnectionImpl_t* impl) : impl_(impl) {}
    virtual ~Connection_t() = default;

    bool IsNull() const noexcept { return !impl_; }
    ConnectionImpl_t* GetImpl() const noexcept { return impl_.Get(); }
    ConnectionImpl_t* operator->() const noexcept { return impl_.Get(); }

    InputStream_t GetInputStream() const { return Checked()->GetInputStream(); }
    OutputStream_t GetOutputStream() const { return Checked()->GetOutputStream(); }
    void Close() const { Checked()->Close(); }

    bool operator==(const Connection_t& o) const noexcept { return impl_ == o.impl_; }
    bool operator!=(const Connection_t& o) const noexcept { return !(impl_ == o.impl_); }

protected:
    ConnectionImpl_t* Checked() const {
        if (!impl_) throw KaPaxMsg::IllegalStateError_t("Connection_t used while empty");
        return impl_.Get();
    }
    KaPaxRef::Ref_t<ConnectionImpl_t> impl_;
};

}  // namespace KaPaxIo
