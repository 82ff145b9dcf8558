#!/usr/bin/env bash
# Compares ways of reading a store file from the page cache on the two kinds of
# store: one grown by appends, a line per write() as the service grows it, and
# the same bytes copied (cp). Two more kinds show what mending the grown store's
# page cache once is worth: "collapsed", grown and then rebuilt in 2 MiB pages
# by madvise(COLLAPSE), and "dropped", grown, written back (sync) and its
# pages dropped (posix_fadvise DONTNEED), so that the next read brings them
# back from the disk by readahead, in large folios. Prints, per store size, way and kind, the median
# rate of read_reference over REPS runs of 7 reads each, with the lowest and
# highest run medians, and the folio sizes behind each file.
#
#   bench/read_ways.sh [--cpu 12] [--reps 3] [--dir /tmp] [--posts "10000 100000 1000000"]
#                      [--ways "read mmap-populate ..."] [--blocks "262144 ..."]
#                      [--touch] [--cpu-time]   (passed on to read_reference)
#                      [--kinds "appended copied collapsed dropped"]
#
# Needs the release build (gen_store, read_reference, folio_sizes); root for
# the folio sizes. The store files are removed at the end.
set -Eeuo pipefail
cd "$(dirname "$0")/.."
build=build/release
cpu=12 reps=3 dir=/tmp posts="10000 100000 1000000"
ways="read fadvise-seq fadvise-willneed readahead preadv2-nowait preadv2-hipri mmap-copy mmap-populate-copy mmap-seq-copy mmap-willneed-copy mmap-populate-read-copy mmap-hugepage-copy"
blocks=262144
kinds="appended copied"
extra=()
while [ $# -gt 0 ]; do
  case "$1" in
    --cpu) cpu=$2; shift 2 ;;
    --reps) reps=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    --posts) posts=$2; shift 2 ;;
    --ways) ways=$2; shift 2 ;;
    --blocks) blocks=$2; shift 2 ;;
    --kinds) kinds=$2; shift 2 ;;
    --touch) extra+=(--touch); shift ;;
    --cpu-time) extra+=(--cpu-time); shift ;;
    *) sed -n '2,12s/^# \{0,1\}//p' "$0"; exit 2 ;;
  esac
done
# About 150 MB read per run whatever the store's size, 7 reads at least.
reads_for() { echo $(( $1 >= 1000000 ? 7 : 1000000 / $1 )); }
work=$(mktemp -d "$dir/tolvek-read-ways.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "file system of $dir: $(stat -f -c %T "$work"), kernel $(uname -r), CPU $cpu, $reps runs${extra[*]:+, read_reference ${extra[*]}}"
for n in $posts; do
  "$build/tools/gen_store" --posts "$n" --seed 2 --out "$work/appended-$n.json" --write lines >/dev/null
  cp "$work/appended-$n.json" "$work/copied-$n.json"
  for kind in $kinds; do
    case "$kind" in
      appended|copied) ;;
      collapsed)
        "$build/tools/gen_store" --posts "$n" --seed 2 --out "$work/$kind-$n.json" --write lines >/dev/null
        "$build/bench/read_reference" "$work/$kind-$n.json" 1 --first collapse >/dev/null ;;
      dropped)
        "$build/tools/gen_store" --posts "$n" --seed 2 --out "$work/$kind-$n.json" --write lines >/dev/null
        sync "$work/$kind-$n.json"
        "$build/bench/read_reference" "$work/$kind-$n.json" 1 --first dontneed >/dev/null ;;
      *) echo "read_ways: unknown kind $kind" >&2; exit 2 ;;
    esac
  done
  for kind in $kinds; do
    echo "folios of the $kind store of $n posts (KiB:share of pages):" \
      "$("$build/bench/folio_sizes" "$work/$kind-$n.json" 2>/dev/null | awk 'NR > 2 && $3 >= 0.01 { printf "%s:%.2f ", $1, $3 }')"
  done
done
echo
header="| posts | way | block" rule="|---:|---|---:"
for kind in $kinds; do header+=" | $kind MB/s (low-high)"; rule+="|---:"; done
for kind in $kinds; do [ "$kind" = copied ] || { header+=" | $kind ÷ copied"; rule+="|---:"; }; done
echo "$header |"
echo "$rule|"
for n in $posts; do
  declare -A runs=()
  # Every way and both kinds take turns within each repetition, so that a load
  # on the machine that comes and goes meets them all alike.
  for r in $(seq "$reps"); do
    for way in $ways; do
      for block in $blocks; do
        for kind in $kinds; do
          runs["$way $block $kind"]+=" $(taskset -c "$cpu" "$build/bench/read_reference" "$work/$kind-$n.json" "$(reads_for "$n")" \
            --how "$way" --block "$block" "${extra[@]}")"
        done
      done
    done
  done
  for way in $ways; do
    for block in $blocks; do
      row="| $n | $way | $block"
      for kind in $kinds; do
        row+=" | $(printf '%s\n' ${runs["$way $block $kind"]} | sort -g | awk '{ v[NR] = $1 } END { printf "%.0f (%.0f-%.0f)", v[int((NR + 1) / 2)] / 1e6, v[1] / 1e6, v[NR] / 1e6 }')"
      done
      declare -A med=()
      for kind in $kinds; do
        med[$kind]=$(printf '%s\n' ${runs["$way $block $kind"]} | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
      done
      for kind in $kinds; do
        [ "$kind" = copied ] || row+=" | $(awk -v a="${med[$kind]}" -v c="${med[copied]:-}" 'BEGIN { if (c == "") printf "–"; else printf "%.2f", a / c }')"
      done
      unset med
      echo "$row |"
    done
  done
  unset runs
done
