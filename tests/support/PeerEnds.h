// When a server ended each of several client connections, watched side by side: for tests of
// connections that must end within a bound, and together rather than one after the other.
#pragma once
#include <poll.h>
#include <sys/socket.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <vector>

namespace KaNuvTest {

// For each client (anything with Fd()), the time the server ended its connection (after any bytes
// it sent), watched until `deadline`; a connection still open then has no time.
template <class Clients>
std::vector<std::optional<std::chrono::steady_clock::time_point>> EndTimes(
    const Clients& clients, std::chrono::steady_clock::time_point deadline) {
    std::vector<std::optional<std::chrono::steady_clock::time_point>> ends(clients.size());
    char buffer[4096];
    for (size_t open = clients.size(); open > 0;) {
        std::vector<pollfd> fds;
        std::vector<size_t> which;
        for (size_t i = 0; i < clients.size(); ++i)
            if (!ends[i]) {
                fds.push_back(pollfd{clients[i]->Fd(), POLLIN, 0});
                which.push_back(i);
            }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(left.count(), 0))) <= 0) break;
        for (size_t k = 0; k < fds.size(); ++k) {
            if (fds[k].revents == 0) continue;
            const ssize_t n = ::recv(fds[k].fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno == ECONNRESET)) {
                ends[which[k]] = std::chrono::steady_clock::now();
                --open;
            }
        }
    }
    return ends;
}

// How far apart the first and the last of the ended connections ended (zero for none).
inline std::chrono::steady_clock::duration EndSpread(
    const std::vector<std::optional<std::chrono::steady_clock::time_point>>& ends) {
    std::vector<std::chrono::steady_clock::time_point> seen;
    for (const auto& e : ends)
        if (e) seen.push_back(*e);
    if (seen.empty()) return {};
    return *std::max_element(seen.begin(), seen.end()) - *std::min_element(seen.begin(), seen.end());
}

}  // namespace KaNuvTest
