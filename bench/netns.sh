# Sourced first thing by the bench scripts that start the service: the script
# runs again in a network namespace of its own, with only loopback up, so that
# the service's fixed port is its own and no other client reaches it.
#
#   . "$(dirname "$0")/netns.sh"
if [ -z "${TOLVEK_BENCH_NETNS:-}" ]; then
  export TOLVEK_BENCH_NETNS=1
  exec unshare --net bash -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
