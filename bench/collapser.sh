#!/usr/bin/env bash
# The service with its page-cache collapser beside a binary without it, each on
# a store of its own freshly grown a line per write() (as the service grows its
# store), so that neither finds pages the other had collapsed. Each binary is
# started on its store and given a few seconds (its collapser's first look);
# then GET / and the view of a post at the store's end, wrk -c16 for 4 s per
# run, the two binaries taking turns. Prints the req/s of every run and the
# page-cache folio sizes each store ended with.
#
#   bench/collapser.sh [POSTS] [REPS] [WITHOUT]   # 100000 3 unless told
#
# WITHOUT is a service binary built without the collapser, for instance the
# commit before it: git worktree add /tmp/before b2c5fd8, then in it
# cmake --preset release && cmake --build --preset release --target tolvek.
# Runs in a network namespace of its own (the service's port is fixed). CPUs:
# SERVE_CPUS (12,13) for the service, LOAD_CPUS (14) for wrk.
set -Eeuo pipefail
. "$(dirname "$0")/netns.sh"
cd "$(dirname "$0")/.."
repo=$(pwd)
build=$repo/build/release
n=${1:-100000} reps=${2:-3} without=${3:-/tmp/before/build/release/src/main/tolvek}
serve_cpus=${SERVE_CPUS:-12,13} load_cpus=${LOAD_CPUS:-14}
[ -x "$without" ] || { echo "collapser: no binary without the collapser at $without" >&2; exit 2; }
d=$(mktemp -d /tmp/tolvek-collapser.XXXXXX)
pid=
trap '[ -n "$pid" ] && kill -INT "$pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$d"' EXIT
declare -A binary=([with]="$build/src/main/tolvek" [without]="$without")
declare -A runs=()
for r in $(seq "$reps"); do
  for kind in with without; do
    rm -rf "$d/Files"
    mkdir -p "$d/Files"
    cp "$repo/examples/Files/index.html" "$repo/examples/Files/header.html" "$d/Files/"
    "$build/tools/gen_store" --posts "$n" --seed 2 --out "$d/Files/posts.json" --write lines >/dev/null
    (cd "$d" && exec taskset -c "$serve_cpus" "${binary[$kind]}") 2>"$d/stderr" &
    pid=$!
    for i in $(seq 100); do curl -s -o /dev/null http://127.0.0.1:8080/x && break; sleep 0.05; done
    curl -s -o "$d/post.html" --data-urlencode name=bench --data-urlencode "content=A post to read back." \
      http://127.0.0.1:8080/
    view=$(sed -n 's|.*href="http://[^/]*\(/decrypt/[0-9]*/[A-Za-z0-9]*\)".*|\1|p' "$d/post.html")
    [ -n "$view" ] || { echo "collapser: no link from POST /" >&2; exit 1; }
    sleep 3
    for page in / view; do
      path=$page
      [ "$page" = / ] || path=$view
      taskset -c "$load_cpus" wrk -t1 -c16 -d1s "http://127.0.0.1:8080$path" >/dev/null
      runs["$page $kind"]+=" $(taskset -c "$load_cpus" wrk -t1 -c16 -d4s "http://127.0.0.1:8080$path" |
        awk '/^Requests\/sec:/ {print $2}')"
    done
    echo "round $r, $kind the collapser, folios (KiB:share of pages):" \
      "$("$build/bench/folio_sizes" "$d/Files/posts.json" | awk 'NR > 2 && $3 >= 0.01 { printf "%s:%.2f ", $1, $3 }')"
    kill -INT "$pid"
    wait "$pid" || true
    pid=
  done
done
for page in / view; do
  for kind in with without; do echo "$n posts, $page, $kind the collapser, req/s:${runs["$page $kind"]}"; done
done
