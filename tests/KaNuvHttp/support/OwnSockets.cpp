/*
 * Finds this process's own IPv4 TCP connection by its ports, scanning the descriptor table under
 * /proc/self/fd, and reads options and statistics off the descriptor found; each function returns
 * -1 when the lookup or query fails.
 */
#include "KaNuvHttp/support/OwnSockets.h"
#include <arpa/inet.h>
#include <dirent.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <cstdlib>

namespace KaNuvHttpTest {

int OwnSocketFd(int localPort, int peerPort) {
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return -1;
    int found = -1;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        const int fd = std::atoi(e->d_name);
        sockaddr_in local{}, peer{};
        socklen_t length = sizeof local;
        // Descriptors that are not sockets fail getsockname, and sockets of any family but IPv4
        // are skipped too.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET)
            continue;
        length = sizeof peer;
        // Listening or unconnected sockets have no peer and fail here.
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
        if ((localPort >= 0 && ntohs(local.sin_port) != localPort) || ntohs(peer.sin_port) != peerPort) continue;
        found = fd;
        break;
    }
    ::closedir(dir);
    return found;
}

int NoDelayOf(int fd) {
    int value = 0;
    socklen_t length = sizeof value;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &length) != 0) return -1;
    // Any nonzero option value becomes 1.
    return value != 0 ? 1 : 0;
}

long DataSegmentsOut(int fd) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return -1;
    return static_cast<long>(info.tcpi_data_segs_out);
}

}  // namespace KaNuvHttpTest
