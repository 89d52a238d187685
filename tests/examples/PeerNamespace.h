// Test support for the example programs: a peer that is not local, the clients of a network
// namespace the test makes itself and joins to this one by a veth pair (needs root and iproute2).
#pragma once
#include <unistd.h>
#include <string>
#include <vector>
#include "KaNuvHttp/support/ServerTestSupport.h"
#include "examples/ExampleProcess.h"

namespace KaNuvExampleTest {

struct NamespaceFetched {
    std::string status;
    std::string body;
};

// A network namespace joined to this one by a veth pair: its clients are peers that are not local.
class PeerNamespace {
public:
    PeerNamespace() {
        const int n = static_cast<int>(::getpid() % 200) + 20;
        name_ = "kanuvinfo" + std::to_string(::getpid());
        outside_ = "kvi" + std::to_string(::getpid() % 100000) + "a";
        inside_ = "kvi" + std::to_string(::getpid() % 100000) + "b";
        hostAddress_ = "10.231." + std::to_string(n) + ".1";
        peerAddress_ = "10.231." + std::to_string(n) + ".2";
        if (!Ip({"netns", "add", name_}, &error_)) return;
        created_ = true;
        ready_ = Ip({"link", "add", outside_, "type", "veth", "peer", "name", inside_}, &error_) &&
                 Ip({"link", "set", inside_, "netns", name_}, &error_) &&
                 Ip({"addr", "add", hostAddress_ + "/30", "dev", outside_}, &error_) &&
                 Ip({"link", "set", outside_, "up"}, &error_) &&
                 Ip({"netns", "exec", name_, "ip", "addr", "add", peerAddress_ + "/30", "dev", inside_}, &error_) &&
                 Ip({"netns", "exec", name_, "ip", "link", "set", inside_, "up"}, &error_) &&
                 Ip({"netns", "exec", name_, "ip", "link", "set", "lo", "up"}, &error_);
    }
    // Always cleaned up: deleting the namespace takes its end of the pair, and with it the other.
    ~PeerNamespace() {
        if (!created_) return;
        Ip({"netns", "del", name_}, nullptr);
        Ip({"link", "del", outside_}, nullptr);
    }
    PeerNamespace(const PeerNamespace&) = delete;
    PeerNamespace& operator=(const PeerNamespace&) = delete;

    bool Ready() const { return ready_; }
    const std::string& Error() const { return error_; }
    const std::string& HostAddress() const { return hostAddress_; }
    // Runs curl inside the namespace.
    // Runs curl inside the namespace with `extra` before the URL: the status code and the body.
    NamespaceFetched Curl(const std::string& url, const std::vector<std::string>& extra = {}) const {
        const std::string out = KaNuvHttpTest::TestRoot() + "/netns-body";
        std::vector<std::string> args = {"ip", "netns", "exec", name_, "curl", "-s",
                                         "-m", "20",    "-o",   out,   "-w",   "%{http_code}"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(url);
        const KaNuvServerTest::ProcessResult r = KaNuvServerTest::Run(args, 30000);
        return {r.out, ReadFile(out)};
    }

private:
    static bool Ip(std::vector<std::string> args, std::string* error) {
        args.insert(args.begin(), "ip");
        const KaNuvServerTest::ProcessResult r = KaNuvServerTest::Run(args, 10000);
        if (r.exitCode != 0 && error) *error = "ip " + args[1] + " failed: " + r.err;
        return r.exitCode == 0;
    }

    std::string name_, outside_, inside_, hostAddress_, peerAddress_, error_;
    bool created_ = false;
    bool ready_ = false;
};

}  // namespace KaNuvExampleTest
