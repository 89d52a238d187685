# shellcheck shell=bash
# Shell functions the wrk-driven benchmarks share (sourced from the repository's root): a
# server's CPU time, the summary of one wrk run, and medians with their ranges.

# CPU time (user and system, clock ticks) of the processes with these pids and of their children.
cpu_ticks() {
  local pids=("$@") children p total=0
  for p in "$@"; do
    mapfile -t children < <(pgrep -P "$p" || true)
    pids+=("${children[@]}")
  done
  for p in "${pids[@]}"; do
    # Fields 14 and 15 of /proc/PID/stat, counted after the command name's closing parenthesis.
    total=$((total + $(sed 's/.*) //' "/proc/$p/stat" 2>/dev/null | awk '{print $12 + $13}' || echo 0)))
  done
  echo "$total"
}

# wrk's output on standard input, the servers' CPU ticks before and after the run as arguments:
# "requests/s p99-ms errors non-2xx cpu-us-per-request".
wrk_summary() {
  python3 -c '
import re, sys
t = sys.stdin.read()
rps = float(re.search(r"Requests/sec:\s*([0-9.]+)", t).group(1))
requests = int(re.search(r"(\d+) requests in", t).group(1))
v, u = re.search(r"\s99%\s+([0-9.]+)(us|ms|s)\b", t).groups()
p99 = float(v) * {"us": 0.001, "ms": 1.0, "s": 1000.0}[u]
e = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", t)
errors = sum(int(x) for x in e.groups()) if e else 0
n = re.search(r"Non-2xx or 3xx responses: (\d+)", t)
ticks = int(sys.argv[2]) - int(sys.argv[1])
cpu = ticks / int(sys.argv[3]) * 1e6 / requests if requests else 0
print(f"{rps:.0f} {p99:.2f} {errors} {int(n.group(1)) if n else 0} {cpu:.1f}")' "$1" "$2" "$(getconf CLK_TCK)"
}

# "median (min..max)" of the values.
range() {
  python3 -c 'import statistics, sys; v=[float(x) for x in sys.argv[1:]]
print(f"{statistics.median(v):g} ({min(v):g}..{max(v):g})")' "$@"
}
# The same of the ratios of two series' values, run by run.
ratio_range() {
  python3 -c 'import statistics, sys; a=sys.argv[1].split(); b=sys.argv[2].split()
r=[float(x)/float(y) if float(y) else 0.0 for x, y in zip(a, b)]
print(f"{statistics.median(r):.2f} ({min(r):.2f}..{max(r):.2f})")' "$1" "$2"
}

# Builds the benchmark target $2 in release in the build directory $1 (benchmarks only) and prints
# the program's path.
build_bench_target() {
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKANUV_TESTS=OFF -DKANUV_EXAMPLES=OFF \
        -DKANUV_BENCH=ON >/dev/null
  cmake --build "$1" -j "${KANUV_JOBS:-2}" --target "$2" >/dev/null
  echo "$PWD/$1/bench/$2"
}
