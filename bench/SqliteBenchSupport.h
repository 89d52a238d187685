// What the benchmarks against SQLite share: a statement run that stops the benchmark on failure,
// and a console reporter that keeps each run's rate and real time for the ratios printed at the end.
#pragma once
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace SqliteBench {

inline void Exec(sqlite3* db, const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        std::fprintf(stderr, "sqlite: %s: %s\n", sql, error ? error : "?");
        sqlite3_free(error);
        std::abort();
    }
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const auto it = run.counters.find("items_per_second");
            if (it != run.counters.end()) rates[run.benchmark_name()] = it->second;
            if (run.iterations == 0) continue;
            times[run.benchmark_name()] = run.GetAdjustedRealTime();
            cpuTimes[run.benchmark_name()] = run.GetAdjustedCPUTime();
        }
    }
    // By benchmark name: items per second, and real and CPU time per iteration in the run's unit.
    std::map<std::string, double> rates;
    std::map<std::string, double> times;
    std::map<std::string, double> cpuTimes;
};

}  // namespace SqliteBench
