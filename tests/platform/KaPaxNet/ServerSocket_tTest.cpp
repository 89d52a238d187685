#include <gtest/gtest.h>
#include <fcntl.h>
#include <atomic>
#include <thread>
#include "NetTestUtil.h"

using namespace KaPaxNet;
using NetTest::Clock;
using NetTest::MsSince;

TEST(ServerSocket_t, CloseFromAnotherThreadUnblocksAccept) {
    ServerSocket_t listener(0, 5, "127.0.0.1");
    // Starts at 0, so a join that left it there would show that the thread never got past Accept.
    std::atomic<int> outcome{0};  // 1 IOException_t, 2 other, 3 returned
    std::thread t([&] {
        try {
            listener.Accept();
            outcome = 3;
        } catch (const KaPaxIo::InterruptedIOException_t&) {
            outcome = 2;
        } catch (const KaPaxIo::IOException_t&) {
            outcome = 1;
        }
    });
    // Gives the thread time to be blocked inside Accept before the Close.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto start = Clock::now();
    // Closed through a temporary copy; the copy shares the socket, so the original reports
    // IsClosed below.
    ServerSocket_t(listener).Close();
    t.join();
    EXPECT_EQ(outcome.load(), 1);
    // The accept has no time-out: a Close that did not end it would leave it waiting for ever.
    EXPECT_LT(MsSince(start), 5000);
    EXPECT_TRUE(listener.IsClosed());
    EXPECT_THROW(listener.Accept(), KaPaxIo::IOException_t);
}

TEST(ServerSocket_t, AcceptTimeOut) {
    ServerSocket_t listener(0, 5, "127.0.0.1");
    listener.SetSoTimeout(100);
    const auto start = Clock::now();
    EXPECT_THROW(listener.Accept(), KaPaxIo::InterruptedIOException_t);
    // 90 rather than 100 leaves room for timer and clock granularity.
    EXPECT_GE(MsSince(start), 90);
}

TEST(ServerSocket_t, PortZeroPicksAFreePortAndATakenPortIsABindError) {
    ServerSocket_t a(0, 5, "127.0.0.1");
    EXPECT_GT(a.GetLocalPort(), 0);
    try {
        ServerSocket_t b(a.GetLocalPort(), 5, "127.0.0.1");
        FAIL() << "second listener on the same port";
    } catch (const BindException_t& e) {
        EXPECT_NE(std::string(e.what()).find(std::to_string(a.GetLocalPort())), std::string::npos) << e.what();
    }
    // 70000 is above 65535, the highest TCP port.
    EXPECT_THROW(ServerSocket_t(70000), KaPaxMsg::IllegalArgumentError_t);
}

TEST(ServerSocket_t, BindAddressForms) {
    struct Case_t {
        const char* bind;
        const char* connectTo;
    };
    const Case_t cases[] = {
        {"", "127.0.0.1"}, {"127.0.0.1", "127.0.0.1"}, {"localhost", "localhost"}, {"::1", "::1"}, {"[::1]", "::1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bind);
        std::unique_ptr<ServerSocket_t> listener;
        try {
            listener = std::make_unique<ServerSocket_t>(0, 5, c.bind);
        } catch (const KaPaxIo::IOException_t& e) {
            // A host without IPv6 cannot bind the IPv6 forms.
            if (std::string(c.connectTo).find(':') != std::string::npos) continue;
            FAIL() << e.what();
        }
        Socket_t client(c.connectTo, listener->GetLocalPort(), 2000);
        Socket_t accepted = listener->Accept();
        NetTest::WriteText(client, "hi");
        accepted.SetSoTimeout(2000);
        EXPECT_EQ(NetTest::ReadExactly(accepted.GetInputStream(), 2), "hi");
        // The accepted end's peer address is the client's own local address.
        EXPECT_EQ(accepted.GetInetAddress(), client.GetLocalAddress());
    }
    EXPECT_THROW(ServerSocket_t(0, 5, "no-such-host.invalid"), UnknownHostException_t);
}

TEST(ServerSocket_t, IPv4MappedPeerIsReportedAsIPv4) {
    // Bound to "", so the IPv4 client may arrive as an IPv4-mapped IPv6 address.
    ServerSocket_t listener(0, 5, "");
    Socket_t client("127.0.0.1", listener.GetLocalPort(), 2000);
    Socket_t accepted = listener.Accept();
    EXPECT_EQ(accepted.GetInetAddress().GetHostAddress(), "127.0.0.1");
    EXPECT_FALSE(accepted.GetInetAddress().IsIPv6());
}

TEST(ServerSocket_t, EqualityIsIdentityAndSocketsAreCloseOnExec) {
    ServerSocket_t a(0, 5, "127.0.0.1");
    ServerSocket_t b(0, 5, "127.0.0.1");
    ServerSocket_t a2 = a;
    EXPECT_EQ(a, a2);
    EXPECT_NE(a, b);
    EXPECT_NE(a, ServerSocket_t());
    {
        // The Use_t keeps the descriptor in use while its flags are read; the ASSERT checks that
        // it is still open.
        SocketDescriptor_t::Use_t use(*a.GetImpl()->GetDescriptor());
        ASSERT_TRUE(use);
        EXPECT_TRUE(fcntl(use.Fd(), F_GETFD) & FD_CLOEXEC);
        int reuse = 0;
        socklen_t len = sizeof reuse;
        getsockopt(use.Fd(), SOL_SOCKET, SO_REUSEADDR, &reuse, &len);
        EXPECT_NE(reuse, 0);
    }
    Socket_t client("127.0.0.1", a.GetLocalPort());
    Socket_t accepted = a.Accept();
    SocketDescriptor_t::Use_t use(*accepted.GetSocketImpl()->GetDescriptor());
    ASSERT_TRUE(use);
    EXPECT_TRUE(fcntl(use.Fd(), F_GETFD) & FD_CLOEXEC);
}
