#!/usr/bin/env bash
# The service on three kinds of the same store, taking turns: copied (cp),
# grown by appends a line per write() as the service grows it, and grown and
# then rebuilt once in 2 MiB folios (madvise COLLAPSE, through read_reference
# --first collapse). GET / and the view of a post at the store's end, wrk -c16
# for 4 s per run; prints the req/s of every run.
#
#   bench/serve_kinds.sh [POSTS] [REPS]     # 100000 3 unless told
#
# Runs in a network namespace of its own (the service's port is fixed). CPUs:
# SERVE_CPUS (12,13) for the service, LOAD_CPUS (14) for wrk.
set -Eeuo pipefail
. "$(dirname "$0")/netns.sh"
cd "$(dirname "$0")/.."
repo=$(pwd)
. bench/site.sh
build=$repo/build/release
n=${1:-100000} reps=${2:-3}
serve_cpus=${SERVE_CPUS:-12,13} load_cpus=${LOAD_CPUS:-14}
d=$(mktemp -d /tmp/tolvek-serve-kinds.XXXXXX)
pid=
trap '[ -n "$pid" ] && kill -INT "$pid" 2>/dev/null; wait 2>/dev/null; rm -rf "$d"' EXIT
site_at "$d"
"$build/tools/gen_store" --posts "$n" --seed 2 --out "$d/whole.json" >/dev/null
cp "$d/whole.json" "$d/copied.json"
rm "$d/whole.json"
for k in appended collapsed; do
  grow_store "$d/$k.json" "$n"
done
ln -f "$d/copied.json" "$d/Files/posts.json"
serve "$d" "$build/src/main/tolvek" "$serve_cpus"
curl -s -o "$d/post.html" --data-urlencode name=bench --data-urlencode "content=A post to read back." http://127.0.0.1:8080/
view=$(sed -n 's|.*href="http://[^/]*\(/decrypt/[0-9]*/[A-Za-z0-9]*\)".*|\1|p' "$d/post.html")
[ -n "$view" ] || { echo "serve_kinds: no link from POST /" >&2; exit 1; }
# The new line onto the grown kinds, with one more append each.
for k in appended collapsed; do tail -n 1 "$d/copied.json" >>"$d/$k.json"; done
"$build/bench/read_reference" "$d/collapsed.json" 1 --first collapse >/dev/null
for k in copied appended collapsed; do
  echo "folios of the $k store (KiB:share of pages): $("$build/bench/folio_sizes" "$d/$k.json" | awk 'NR > 2 && $3 >= 0.01 { printf "%s:%.2f ", $1, $3 }')"
done
# One run that is not counted: the first after start-up runs slow.
taskset -c "$load_cpus" wrk -t1 -c16 -d1s http://127.0.0.1:8080/ >/dev/null
declare -A runs=()
for r in $(seq "$reps"); do
  for path in / "$view"; do
    for k in copied appended collapsed; do
      ln -f "$d/$k.json" "$d/Files/posts.json"
      code=$(curl -s -o /dev/null -w '%{http_code}' -A curl/8 "http://127.0.0.1:8080$path")
      [ "$code" = 200 ] || { echo "serve_kinds: $path on the $k store answered $code" >&2; exit 1; }
      runs["$path $k"]+=" $(taskset -c "$load_cpus" wrk -t1 -c16 -d4s "http://127.0.0.1:8080$path" | awk '/^Requests\/sec:/ {print $2}')"
    done
  done
done
for path in / "$view"; do
  name=$path
  [ "$path" = / ] || name=view
  for k in copied appended collapsed; do echo "$n posts, $name on the $k store, req/s:${runs["$path $k"]}"; done
done
