# Sourced by the bench scripts that start the service (after netns.sh, with
# $repo set): its working directory, and the service started in it.
#
#   site_at "$d"                          # $d/Files with the example templates
#   grow_store "$d/Files/posts.json" 100000   # made-up posts, a write() a line
#   serve "$d" "$tolvek" "$cpus"          # started there, $pid set, port open

# DIR/Files with the bundled page templates.
site_at() {
  mkdir -p "$1/Files"
  cp "$repo/examples/Files/index.html" "$repo/examples/Files/header.html" "$1/Files/"
}

# FILE holding POSTS made-up posts (seed 2), grown as the service grows its store.
grow_store() {
  "$repo/build/release/tools/gen_store" --posts "$2" --seed 2 --out "$1" --write lines >/dev/null
}

# Starts BINARY in DIR on CPUS, its standard error in DIR/stderr, sets pid and
# waits until it answers on its port (5 s at most).
serve() {
  (cd "$1" && exec taskset -c "$3" "$2") 2>"$1/stderr" &
  pid=$!
  local i
  for i in $(seq 100); do curl -s -o /dev/null http://127.0.0.1:8080/x && return 0; sleep 0.05; done
}
