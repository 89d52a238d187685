// The SSL connections over the platform's own sockets: the handshake and the
// read time-out (SO time-out) inside TLS.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include "KaPaxIo/IOException_t.h"
#include "KaPaxNet/ServerSocket_t.h"
#include "KaPaxNet/Socket_t.h"
#include "KaSecSsl/SecSslException.h"
#include "KaSecSsl/SslClientConnection.h"
#include "KaSecSsl/SslServerConnection.h"
#include "platform/KaSec/SslTestSupport.h"
#include "platform/KaSec/TestPki.h"

namespace {

using KaSecTest::TestPki;
using Options = KaSecSsl::SslConnection::Options;

// The server handshake runs on an async thread that accepts, while this thread connects and runs
// the client handshake; both sides use the platform's own sockets, and the client finds the
// listener through GetLocalPort.
TEST(SslOverSocket, HandshakeAndReadTimeOutOverPlatformSockets) {
    TestPki pki;
    TestPki::Node node = pki.Issue("core-socket-server");
    KaPaxNet::ServerSocket_t listener(0, 5, KaPaxStr::String_t("127.0.0.1"));
    auto accepted = std::async(std::launch::async, [&] {
        KaPaxNet::Socket_t s = listener.Accept();
        // The 5 s time-out covers the server's handshake reads; only once the handshake is done is
        // it lowered to 200 ms for the read checked below.
        s.SetSoTimeout(5000);
        Options o;
        o.SetOwnCertificate(node.certificateFile, node.keyFile, "");
        KaSecSsl::SslServerConnection ssl(s, o);
        s.SetSoTimeout(200);
        return std::make_pair(s, ssl);
    });
    KaPaxNet::Socket_t socket(KaPaxStr::String_t("127.0.0.1"), listener.GetLocalPort());
    socket.SetSoTimeout(5000);
    Options co;
    co.SetTrustedCertificatesFilename(pki.GetCaFile());
    KaSecSsl::SslClientConnection client(socket, "127.0.0.1:" + std::to_string(listener.GetLocalPort()), co);
    // A bounded wait, so a server side that never finishes fails the test instead of hanging it;
    // if the server handshake threw, get() rethrows it.
    ASSERT_EQ(accepted.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto [serverSocket, server] = accepted.get();
    EXPECT_EQ(client.GetPeerId().Std(), "core-socket-server");

    char buf[8];
    // The client has sent nothing yet, so the 200 ms SO time-out ends this read with
    // InterruptedIOException_t; the next lines show that the TLS connection still carries data
    // after such a time-out.
    EXPECT_THROW(server.GetInputStream().Read(buf, sizeof buf), KaPaxIo::InterruptedIOException_t);
    client.GetOutputStream().Write("later", 5);
    client.GetOutputStream().Flush();
    EXPECT_EQ(KaSecTest::ReadExactly(server.GetInputStream(), 5), "later");

    client.Close();
    // Once the client has closed, the server's read returns -1 for end of stream.
    EXPECT_EQ(server.GetInputStream().Read(buf, 1), -1);
    server.Close();
}

TEST(SslOverSocket, SoTimeOutBoundsTheHandshake) {
    TestPki pki;
    TestPki::Node node = pki.Issue("core-socket-server");
    KaPaxNet::ServerSocket_t listener(0, 5, KaPaxStr::String_t("127.0.0.1"));
    // This socket connects but never sends a ClientHello.
    KaPaxNet::Socket_t silent(KaPaxStr::String_t("127.0.0.1"), listener.GetLocalPort());
    KaPaxNet::Socket_t s = listener.Accept();
    s.SetSoTimeout(300);
    Options o;
    o.SetOwnCertificate(node.certificateFile, node.keyFile, "");
    auto start = std::chrono::steady_clock::now();
    // With the 300 ms time-out, the blocking server handshake throws SecSslException instead of
    // waiting on the silent peer; the next line checks that it ends well under 5 s.
    EXPECT_THROW(KaSecSsl::SslServerConnection(s, o), KaSecSsl::SecSslException);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace

// Writing without waiting: a peer that reads nothing fills the way; WriteNow then takes nothing and
// keeps what is left of the record it sealed, which leaves first, whole, once the peer reads. Every
// byte WriteNow said it took arrives once, in order.
TEST(SslOverSocket, WriteNowKeepsAHalfSentRecordAndSendsItFirst) {
    TestPki pki;
    TestPki::Node node = pki.Issue("core-socket-server");
    KaPaxNet::ServerSocket_t listener(0, 5, KaPaxStr::String_t("127.0.0.1"));
    auto accepted = std::async(std::launch::async, [&] {
        KaPaxNet::Socket_t s = listener.Accept();
        s.SetSoTimeout(10000);
        Options o;
        o.SetOwnCertificate(node.certificateFile, node.keyFile, "");
        KaSecSsl::SslServerConnection ssl(s, o);
        return std::make_pair(s, ssl);
    });
    KaPaxNet::Socket_t socket(KaPaxStr::String_t("127.0.0.1"), listener.GetLocalPort());
    socket.SetSoTimeout(10000);
    Options co;
    co.SetTrustedCertificatesFilename(pki.GetCaFile());
    KaSecSsl::SslClientConnection client(socket, "127.0.0.1:" + std::to_string(listener.GetLocalPort()), co);
    ASSERT_EQ(accepted.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto [serverSocket, server] = accepted.get();
    std::string data(8192, '\0');
    std::string taken;
    KaPaxIo::ConnectionImpl_t* out = client.GetImpl();
    // The server reads nothing, so WriteNow eventually returns 0 once the socket buffers are full;
    // the 100000 rounds only bound the loop.
    for (int round = 0; round < 100000; ++round) {
        // Each chunk continues a running alphabet pattern indexed by the total bytes taken so far,
        // so a lost, repeated or reordered byte shows up in the final comparison.
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + (taken.size() + i) % 26);
        const int n = out->WriteNow(data.data(), static_cast<int>(data.size()));
        ASSERT_GE(n, 0);
        if (n == 0) break;
        taken.append(data, 0, static_cast<size_t>(n));
    }
    ASSERT_GT(taken.size(), 0u);
    // Full: nothing more is taken, and a record is still (partly) unsent.
    EXPECT_EQ(out->WriteNow(data.data(), 1), 0);
    EXPECT_FALSE(out->FlushNow());
    std::string got;
    // The reader runs on its own thread because the flush loop below moves data only while the
    // peer is reading.
    std::thread reader([&] { got = KaSecTest::ReadExactly(server.GetInputStream(), taken.size()); });
    // The rest leaves as the peer reads.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // FlushNow is polled every millisecond until it reports the held record fully sent, or until
    // 20 s pass.
    while (!out->FlushNow() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    reader.join();
    // This compares only byte counts and contents; every byte that WriteNow reported taken must
    // arrive exactly once and in order.
    EXPECT_TRUE(got == taken) << got.size() << " of " << taken.size();
    client.Close();
}
