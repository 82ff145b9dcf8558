#!/usr/bin/env bash
# How busy the service's threads are under many readers of GET / on a large
# store, and where the rest of their time goes: for each thread its share of
# the run on a CPU, waiting for a CPU (run-queue delay, other programs or the
# other thread on the same CPU) and off the CPU (waiting for work), with its
# voluntary and forced context switches; beside them how busy the load
# generator's CPUs were, and req/s. With perf, also the kernel stacks at which
# the workers went off the CPU, most frequent first.
#
#   bench/busy_workers.sh [POSTS] [REPS] [TOLVEK]
#       # 100000 posts, 3 runs of 6 s, build/release/src/main/tolvek unless told
#
# The store is grown a line per write(), as the service grows it. Runs in a
# network namespace of its own (the service's port is fixed). CPUs: SERVE_CPUS
# (11,12) for the service, LOAD_CPUS (13,14) for wrk (WRK_THREADS, 2) with
# CONNECTIONS (64) clients; SECONDS_PER_RUN (6); OFFCPU=0 skips the perf part;
# WMEM, when set, is written to net.ipv4.tcp_wmem inside the namespace only.
set -Eeuo pipefail
. "$(dirname "$0")/netns.sh"
cd "$(dirname "$0")/.."
repo=$(pwd)
. bench/site.sh
build=$repo/build/release
n=${1:-100000} reps=${2:-3} tolvek=${3:-$build/src/main/tolvek}
serve_cpus=${SERVE_CPUS:-11,12} load_cpus=${LOAD_CPUS:-13,14}
threads=${WRK_THREADS:-2} conns=${CONNECTIONS:-64} secs=${SECONDS_PER_RUN:-6}
[ -n "${WMEM:-}" ] && sysctl -qw net.ipv4.tcp_wmem="$WMEM"
d=$(mktemp -d /tmp/tolvek-busy.XXXXXX)
pid=
trap '[ -n "$pid" ] && kill -INT "$pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$d"' EXIT
site_at "$d"
grow_store "$d/Files/posts.json" "$n"
serve "$d" "$tolvek" "$serve_cpus"
code=$(curl -s -o "$d/page.html" -w '%{http_code}' http://127.0.0.1:8080/)
[ "$code" = 200 ] || { echo "busy_workers: GET / answered $code" >&2; exit 1; }
echo "$n posts, store $(stat -c %s "$d/Files/posts.json") bytes, page $(stat -c %s "$d/page.html") bytes; $tolvek on CPUs $serve_cpus, wrk -t$threads -c$conns on $load_cpus${WMEM:+, tcp_wmem $WMEM}"
taskset -c "$load_cpus" wrk -t"$threads" -c"$conns" -d1s http://127.0.0.1:8080/ >/dev/null

# thread_times: "TID NAME RUN_NS WAIT_NS VOLUNTARY FORCED" for each thread.
thread_times() {
  local t tid name run wait _ vol inv
  for t in /proc/"$pid"/task/*; do
    tid=${t##*/}
    name=$(cat "$t/comm" 2>/dev/null) || continue
    read -r run wait _ <"$t/schedstat" || continue
    vol=$(awk '/^voluntary_ctxt_switches/ {print $2}' "$t/status")
    inv=$(awk '/^nonvoluntary_ctxt_switches/ {print $2}' "$t/status")
    echo "$tid ${name// /_} $run $wait $vol $inv"
  done
}
cpu_of() {  # busy jiffies and all jiffies of a CPU list such as 13,14 or 4-7, summed
  local part cpus=()
  for part in ${1//,/ }; do
    if [[ $part == *-* ]]; then cpus+=($(seq "${part%-*}" "${part#*-}")); else cpus+=("$part"); fi
  done
  grep -E "^cpu($(IFS='|'; echo "${cpus[*]}")) " /proc/stat |
    awk '{ b += $2 + $3 + $4 + $7 + $8; a += $2 + $3 + $4 + $5 + $6 + $7 + $8 + $9 } END { print b, a }'
}
for r in $(seq "$reps"); do
  before=$(thread_times)
  read -r lb0 la0 < <(cpu_of "$load_cpus")
  t0=$(date +%s%N)
  rps=$(taskset -c "$load_cpus" wrk -t"$threads" -c"$conns" -d"${secs}s" http://127.0.0.1:8080/ | awk '/^Requests\/sec:/ {print $2}')
  t1=$(date +%s%N)
  read -r lb1 la1 < <(cpu_of "$load_cpus")
  after=$(thread_times)
  echo "run $r: $rps req/s; load CPUs $(awk -v b=$((lb1 - lb0)) -v a=$((la1 - la0)) 'BEGIN { printf "%.0f%%", 100 * b / a }') busy"
  join <(sort <<<"$before") <(sort <<<"$after") | awk -v wall=$((t1 - t0)) -v s="$secs" '
    # Fields: TID, then NAME RUN WAIT VOLUNTARY FORCED before ($2-$6) and after ($7-$11).
    { run = ($8 - $3) / wall; wait = ($9 - $4) / wall
      if (run < 0.005 && wait < 0.005) next
      printf "  thread %-16s on CPU %5.1f%%  waiting for a CPU %5.1f%%  off CPU %5.1f%%  switches/s voluntary %7.0f forced %6.0f\n",
        $2, 100 * run, 100 * wait, 100 * (1 - run - wait), ($10 - $5) / s, ($11 - $6) / s
      total += run }
    END { printf "  all threads: %.2f CPUs\n", total }'
done
echo "peak RSS of the service: $(awk '/^VmHWM:/ {print $2, $3}' "/proc/$pid/status")"

# Where the workers wait: kernel stacks at their switches off the CPU.
if [ "${OFFCPU:-1}" = 1 ] && command -v perf >/dev/null &&
    perf record -q -o /dev/null -e sched:sched_switch -a -- true >/dev/null 2>&1; then
  taskset -c "$load_cpus" wrk -t"$threads" -c"$conns" -d"$((secs + 2))s" http://127.0.0.1:8080/ >/dev/null &
  load=$!
  sleep 1
  perf record -q -o "$d/perf.data" -e sched:sched_switch -g -p "$pid" -- sleep "$secs" >/dev/null 2>&1 || true
  wait "$load" || true
  echo "off-CPU switches of the service's threads by where they went off (top 12 stacks):"
  perf script -i "$d/perf.data" -F comm,ip,sym 2>/dev/null | awk '
    /^[^ \t]/ { if (stack != "") n[stack]++; stack = ""; depth = 0; next }
    NF >= 2 && depth < 6 { stack = stack (depth ? " < " : "") $2; depth++ }
    END { if (stack != "") n[stack]++; for (s in n) printf "%7d  %s\n", n[s], s }' | sort -rn | head -12
fi
