# Helpers of bench/run: processes it starts (and stops on every exit path), ports, memory, figures.
# Sourced, not run.

started=()   # pids of everything started, stopped by stop_all

# start NAME COMMAND...: runs COMMAND in the background, output in $work/NAME.log; sets $last_pid.
start() {
  local name=$1
  shift
  "$@" >"$work/$name.log" 2>&1 &
  last_pid=$!
  started+=("$last_pid")
}

# stop PID: SIGTERM, up to 5 s to end, then SIGKILL.
stop() {
  local pid=$1 i
  kill -TERM "$pid" 2>/dev/null || return 0
  for i in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

stop_all() {
  local pid
  for pid in "${started[@]}"; do
    stop "$pid"
  done
  started=()
}

# wait_http URL [SECONDS]: until URL answers at all (any status), at most SECONDS (10).
wait_http() {
  local url=$1 limit=${2:-10} i
  for i in $(seq $((limit * 20))); do
    curl -s -o /dev/null --max-time 1 "$url" && return 0
    sleep 0.05
  done
  echo "bench: $url did not answer within ${limit}s" >&2
  return 1
}

# rss_kib PID / private_kib PID: resident and private (clean + dirty) memory in KiB.
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
private_kib() { awk '/^Private_(Clean|Dirty):/ {s += $2} END {print s + 0}' "/proc/$1/smaps_rollup"; }
# dirty_kib PID: the private pages written to (heap, stacks, relocated data): what the process
# costs beyond the file pages that other processes mapping the same files would share.
dirty_kib() { awk '/^Private_Dirty:/ {s += $2} END {print s + 0}' "/proc/$1/smaps_rollup"; }
mib() { awk -v k="$1" 'BEGIN {printf "%.1f MiB", k / 1024}'; }

# field NAME TEXT: the value of NAME=value in benchtool's output.
field() { tr ' ' '\n' <<<"$2" | awk -F= -v k="$1" '$1 == k {print $2}'; }

# wrk_rps CONNECTIONS URL: requests per second of one wrk run with the POST body of $work/post.lua.
wrk_rps() {
  local connections=$1 url=$2 out
  out=$(wrk -t "$wrk_threads" -c "$connections" -d "${duration}s" -s "$work/post.lua" "$url")
  if grep -q 'Non-2xx' <<<"$out"; then
    echo "bench: non-2xx answers from $url" >&2
  fi
  awk '/^Requests\/sec:/ {printf "%.0f", $2}' <<<"$out"
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0) printf "%.2f", a / b; else print "n/a"}'; }
mean() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.0f", (a + b) / 2}'; }
# spread A B: how far the two peer runs lie apart, in percent of their mean.
spread() { awk -v a="$1" -v b="$2" 'BEGIN {m = (a + b) / 2; d = a > b ? a - b : b - a; if (m > 0) printf "±%.0f%%", 50 * d / m; else print "n/a"}'; }
# meets VALUE OP LIMIT: "yes" or "no".
meets() { awk -v v="$1" -v l="$3" -v op="$2" 'BEGIN {r = (op == ">=") ? v >= l : v <= l; print (r ? "yes" : "**no**")}'; }
ms() { awk -v u="$1" 'BEGIN {printf "%.2f ms", u / 1000}'; }

rows=()
# row WHAT ORVAK PEER RATIO TARGET MET
row() {
  local line="| $1 | $2 | $3 | $4 | $5 | $6 |"
  rows+=("$line")
  echo "$line"
}
