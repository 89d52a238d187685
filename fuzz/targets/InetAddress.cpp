// Fuzz target for the numeric forms of InetAddress_t: IPv4 and IPv6 literals, brackets,
// zones, IPv4-mapped addresses. The input is given in brackets, which never reaches the name
// service; without them only when the bracketed form was taken as a number. An address read
// writes a text that reads back as the same address, in and out of brackets and through a
// system socket address, and an IPv4 text is taken exactly when it is four decimal parts.
#include <arpa/inet.h>
#include <cstddef>
#include <cstdint>
#include <string>

#include "KaPaxNet/InetAddress_t.h"
#include "KaPaxNet/UnknownHostException_t.h"
#include "fuzz/FuzzCheck.h"

namespace FuzzInetAddress_ns {

using KaPaxNet::InetAddress_t;

constexpr size_t MaxInput = 512;

bool Read(const std::string& text, InetAddress_t& out) {
    try {
        out = InetAddress_t(KaPaxStr::String_t(text.c_str(), static_cast<int>(text.size())));
        return true;
    } catch (const KaPaxNet::UnknownHostException_t&) {
        return false;
    }
}

}  // namespace FuzzInetAddress_ns

int FuzzInetAddress(const uint8_t* data, size_t size) {
    using namespace FuzzInetAddress_ns;
    if (size > MaxInput) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    InetAddress_t bracketed;
    if (!Read("[" + text + "]", bracketed)) return 0;
    KANUV_FUZZ_CHECK(text.find('\0') == std::string::npos);
    if (text.empty()) return 0;
    KANUV_FUZZ_CHECK(!bracketed.IsEmpty());
    KANUV_FUZZ_CHECK(bracketed.GetFamily() == AF_INET || bracketed.GetFamily() == AF_INET6);
    InetAddress_t plain;
    KANUV_FUZZ_CHECK(Read(text, plain) && plain == bracketed);
    // A dotted text is an IPv4 address only in its strict form.
    in_addr v4{};
    if (text.find(':') == std::string::npos) {
        KANUV_FUZZ_CHECK(inet_pton(AF_INET, text.c_str(), &v4) == 1);
        KANUV_FUZZ_CHECK(plain.GetHostAddress().Std() == text);
    }
    const std::string written = plain.GetHostAddress().Std();
    KANUV_FUZZ_CHECK(!written.empty() && written.size() <= 64);
    InetAddress_t again;
    KANUV_FUZZ_CHECK(Read(written, again) && again == plain);
    KANUV_FUZZ_CHECK(Read("[" + written + "]", again) && again == plain);
    KANUV_FUZZ_CHECK(again.GetHostAddress().Std() == written);
    // The text of an IPv4 address is its dotted form; an IPv6 one reads back with inet_pton.
    if (plain.GetFamily() == AF_INET) {
        KANUV_FUZZ_CHECK(inet_pton(AF_INET, written.c_str(), &v4) == 1);
    } else {
        in6_addr v6{};
        const std::string bare = written.substr(0, written.find('%'));
        KANUV_FUZZ_CHECK(inet_pton(AF_INET6, bare.c_str(), &v6) == 1);
    }
    sockaddr_storage storage{};
    const socklen_t length = plain.ToSockAddr(80, storage, plain.GetFamily());
    KANUV_FUZZ_CHECK(InetAddress_t::FromSockAddr(reinterpret_cast<const sockaddr*>(&storage), length) == plain);
    return 0;
}
