// How a registration asks the broker to guard a base path: the level of
// authenticated access, in the words of the server key ENFORCE_SERVER_SSL.
#pragma once
#include <memory>

namespace KaNuvCb {

class CBOptions {
public:
    enum Authenticate : int { NONE = 0, REMOTE = 1, ALL = 2 };

    CBOptions();
    CBOptions(const CBOptions& other);
    CBOptions& operator=(const CBOptions& other);
    ~CBOptions();

    CBOptions& SetAuthenticationMethod(Authenticate method);
    Authenticate GetAuthenticationMethod() const noexcept { return *method_; }

private:
    std::unique_ptr<Authenticate> method_;
};

}  // namespace KaNuvCb
