// The kill tests' common step: read a child's report lines until `wanted` have come, wait up to
// a few milliseconds more so that the kill also falls inside writes and rewrites, kill it with
// SIGKILL, reap it and read what it wrote before it died.
#pragma once
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace KaNuvSnfTest {

// Returns every report the child wrote; `status` is its wait status. Closes `fd`.
inline std::string KillAfterReports(pid_t pid, int fd, int wanted, int& status) {
    std::string reports;
    char buffer[4096];
    int lines = 0;
    while (lines < wanted) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        reports.append(buffer, static_cast<size_t>(n));
        lines = static_cast<int>(std::count(reports.begin(), reports.end(), '\n'));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 5000));
    kill(pid, SIGKILL);
    status = 0;
    waitpid(pid, &status, 0);
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) reports.append(buffer, static_cast<size_t>(n));
    close(fd);
    return reports;
}

}  // namespace KaNuvSnfTest
