#!/usr/bin/env bash
# Where the time of a large submission goes: one client posts a form of
# name=bench&content=... (512 KiB unless told) again and again, while perf
# samples the service (cpu-clock, with call graphs); prints the mean time per
# POST, the symbols with the most samples (self time) and the share of the
# samples under each of a few callers of interest.
#
#   bench/profile_post.sh [FORM_BYTES] [SECONDS] [TOLVEK]
#       # 524288 bytes, 4 s, build/release/src/main/tolvek unless told
#
# Runs in a network namespace of its own (the service's port is fixed). CPUs:
# SERVE_CPUS (11,12) for the service, LOAD_CPUS (13) for wrk. The store is
# emptied before each run, as scripts/bench does between its runs, so that
# writeback of gigabytes does not stand in for the service's own work.
set -Eeuo pipefail
. "$(dirname "$0")/netns.sh"
cd "$(dirname "$0")/.."
repo=$(pwd)
. bench/site.sh
bytes=${1:-524288} secs=${2:-4} tolvek=${3:-$repo/build/release/src/main/tolvek}
serve_cpus=${SERVE_CPUS:-11,12} load_cpus=${LOAD_CPUS:-13}
command -v perf >/dev/null || { echo "profile_post: perf is missing" >&2; exit 1; }
d=$(mktemp -d /tmp/tolvek-profile-post.XXXXXX)
pid=
trap '[ -n "$pid" ] && kill -INT "$pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$d"' EXIT
site_at "$d"
prefix="name=bench&content="
awk -v p="$prefix" -v n=$((bytes - ${#prefix})) 'BEGIN {
  t = "Thequickbrownfoxjumpsoverthelazydog0123456789"
  while (length(t) < n) t = t t
  printf "%s%s", p, substr(t, 1, n) }' >"$d/form.txt"
cat >"$d/post.lua" <<EOF
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
local f = assert(io.open("$d/form.txt", "rb"))
wrk.body = f:read("*a")
f:close()
EOF
serve "$d" "$tolvek" "$serve_cpus"
code=$(curl -s -o "$d/answer.html" -w '%{http_code}' -H 'Content-Type: application/x-www-form-urlencoded' \
  --data-binary "@$d/form.txt" http://127.0.0.1:8080/)
[ "$code" = 200 ] && grep -q 'Post saved' "$d/answer.html" || { echo "profile_post: POST / answered $code" >&2; exit 1; }
rm -f "$d/Files/posts.json"
cpu_ns() { local t v total=0; for t in /proc/"$pid"/task/*/schedstat; do read -r v _ <"$t" && total=$((total + v)); done; echo "$total"; }
cpu0=$(cpu_ns)
taskset -c "$load_cpus" wrk -t1 -c1 -d"$((secs + 1))s" -s "$d/post.lua" http://127.0.0.1:8080/ >"$d/wrk.txt" &
load=$!
sleep 0.5
perf record -q -F 4999 -e cpu-clock -g -p "$pid" -o "$d/perf.data" -- sleep "$secs" >/dev/null 2>&1
wait "$load"
[ -n "${PERF_DATA:-}" ] && cp "$d/perf.data" "$PERF_DATA"
cpu1=$(cpu_ns)
answers=$(awk '/ requests in / {print $1}' "$d/wrk.txt")
echo "$tolvek, $bytes-byte form, one client: $(awk '/^Requests\/sec:/ {print $2}' "$d/wrk.txt") req/s, mean $(awk '$1 == "Latency" {print $2; exit}' "$d/wrk.txt"), service CPU $(awk -v c=$((cpu1 - cpu0)) -v n="$answers" 'BEGIN { printf "%.3f", c / 1e6 / n }') ms per answer (perf's sampling included)"
echo "self time by symbol (share of the service's samples):"
perf report -i "$d/perf.data" --no-children --sort dso,symbol --stdio 2>/dev/null |
  awk '/^ +[0-9.]+%/ { $1 = $1; print "  " $0 }' | sed 's/ *-  *- *$//' | head -25 || true
echo "time under a caller (children included):"
perf report -i "$d/perf.data" --children --sort symbol --stdio 2>/dev/null |
  awk '/^ +[0-9.]+% +[0-9.]+%/ { $1 = $1; print "  " $0 }' | sed 's/ *-  *- *$//' | head -30 || true
