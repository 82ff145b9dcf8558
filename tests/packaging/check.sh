#!/usr/bin/env bash
# Builds the release preset in build/ops-rel, makes the Debian package with cpack,
# installs it, checks what it installed (files, depends, the systemd unit, a
# running service, tolvek-store on the store it wrote, the TLS proxy example),
# and removes the package again.
#
#   tests/packaging/check.sh            # needs root; refuses if tolvek is already installed
#
# The service runs in a private network namespace, so port 8080 of the machine is
# neither used nor needed.
set -euo pipefail

cd "$(dirname "$0")/../.."
source_dir=$(pwd)
build=$source_dir/build/ops-rel

failures=0
pass() { echo "ok   $1"; }
fail() { echo "FAIL $1" >&2; failures=$((failures + 1)); }
expect() {  # expect LABEL ACTUAL WANTED
  if [ "$2" = "$3" ]; then pass "$1"; else fail "$1: got '$2', wanted '$3'"; fi
}

unit=/usr/lib/systemd/system/tolvek.service

# The installed service in a fresh working directory, seeded the way the unit
# seeds it; run inside a private network namespace.
smoke() {
  ip link set lo up
  local code link text status seed
  smoke_pid=
  smoke_work=$(mktemp -d /tmp/tolvek-check.XXXXXX)
  trap 'if [ -n "$smoke_pid" ]; then kill -TERM "$smoke_pid" 2>/dev/null; wait "$smoke_pid"; fi; rm -rf "$smoke_work"' EXIT
  cd "$smoke_work"

  # The unit's ExecStartPre command, with systemd's $$ for a literal $ undone.
  seed=$(sed -n "s/^ExecStartPre=\/bin\/sh -c '\(.*\)'\$/\1/p" "$unit" | sed 's/\$\$/$/g')
  [ -n "$seed" ] || { fail "no seeding command in $unit"; return 1; }
  sh -c "$seed"
  echo "changed by the operator" >Files/index.html
  sh -c "$seed"
  expect "seeding copies the templates once and keeps the operator's" \
    "$(ls Files | tr '\n' ' ')$(cat Files/index.html)" "header.html index.html changed by the operator"
  cp /usr/share/tolvek/examples/index.html Files/index.html

  /usr/bin/tolvek &
  smoke_pid=$!
  for _ in $(seq 50); do curl -s -o /dev/null http://127.0.0.1:8080/ && break; sleep 0.1; done
  code=$(curl -s -o index.out -w '%{http_code}' http://127.0.0.1:8080/ || true)
  expect "GET / answers" "$code" 200
  if cmp -s <(head -c "$(stat -c %s Files/index.html)" index.out) Files/index.html; then
    pass "the index page begins with the seeded template"
  else
    fail "the index page does not begin with Files/index.html"
  fi
  link=$(curl -s -H 'Host: smoke.test' --data 'name=smoke&content=packaged+service' http://127.0.0.1:8080/ |
    grep -o 'href="http://smoke.test/decrypt/[0-9]*/[A-Za-z0-9]*"' | sed -e 's#^href="http://smoke.test##' -e 's/"$//' || true)
  text=$(curl -s "http://127.0.0.1:8080$link" || true)
  expect "POST / gives a link that opens the post" "$text" "packaged service"

  status=0
  kill -TERM "$smoke_pid"
  wait "$smoke_pid" || status=$?
  smoke_pid=
  expect "SIGTERM stops the service with status 0" "$status" 0
  expect "tolvek-store check on the store it wrote" "$(/usr/bin/tolvek-store check >/dev/null; echo $?)" 0
  expect "tolvek-store stats counts the post" "$(/usr/bin/tolvek-store stats | head -n1)" "posts: 1"
  [ "$failures" -eq 0 ]
}
if [ "${1:-}" = --smoke-in-netns ]; then
  smoke
  exit
fi

[ "$(id -u)" -eq 0 ] || { echo "check: needs root to install the package" >&2; exit 2; }
if dpkg-query -W -f='${Status}' tolvek 2>/dev/null | grep -q 'install ok installed'; then
  echo "check: a tolvek package is already installed here; not touching it" >&2
  exit 2
fi

echo "== build and package"
cmake --preset release -B "$build" -DTOLVEK_BUILD_TESTS=OFF -DTOLVEK_BUILD_BENCH=OFF >/dev/null
if ! cmake --build "$build" --target tolvek tolvek-store >"$build/ops-build.log" 2>&1; then
  tail -n 40 "$build/ops-build.log" >&2
  echo "check: build failed (whole log in $build/ops-build.log)" >&2
  exit 1
fi
rm -f "$build"/tolvek_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
debs=("$build"/tolvek_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "check: cpack made no single tolvek_*.deb" >&2; exit 1; }
deb=${debs[0]}
echo "     $(basename "$deb"), $(stat -c %s "$deb") bytes"

expect "package name" "$(dpkg-deb -f "$deb" Package)" tolvek
maintainer=$(dpkg-deb -f "$deb" Maintainer)
if [ -n "$maintainer" ]; then pass "maintainer: $maintainer"; else fail "no Maintainer field"; fi
depends=$(dpkg-deb -f "$deb" Depends)
echo "     Depends: $depends"
for lib in libc6 libstdc++6 libssl3; do
  if grep -q "$lib" <<<"$depends"; then pass "depends on $lib"; else fail "Depends lacks $lib"; fi
done
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for path in ./usr/bin/tolvek ./usr/bin/tolvek-store ./usr/lib/systemd/system/tolvek.service \
  ./usr/share/tolvek/examples/index.html ./usr/share/tolvek/examples/header.html \
  ./usr/share/doc/tolvek/nginx-proxy.conf ./usr/share/doc/tolvek/README.md; do
  if grep -qx "$path" <<<"$contents"; then pass "package holds $path"; else fail "package lacks $path"; fi
done

echo "== install"
removed=0
remove_package() {
  [ "$removed" = 1 ] && return
  removed=1
  DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq tolvek >/dev/null
}
trap remove_package EXIT
DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$deb" >/dev/null
expect "installed" "$(dpkg-query -W -f='${Status}' tolvek)" "install ok installed"

expect "unit starts the installed binary" "$(grep '^ExecStart=' "$unit")" "ExecStart=/usr/bin/tolvek"
if verify=$(systemd-analyze verify "$unit" 2>&1) && [ -z "$verify" ]; then
  pass "systemd-analyze verify: no complaints"
else
  fail "systemd-analyze verify: $verify"
fi
exposure=$(systemd-analyze security --offline=true "$unit" 2>/dev/null | tail -n1 || true)
echo "     systemd-analyze security: ${exposure:-not available}"

echo "== run the installed service"
unshare --net -- "$0" --smoke-in-netns || fail "installed service smoke run"

echo "== TLS proxy example in front of the installed service"
"$source_dir/tests/packaging/proxy_check.sh" /usr/bin/tolvek || fail "proxy check"

echo "== remove"
remove_package
trap - EXIT
if [ ! -e /usr/bin/tolvek ] && [ ! -e "$unit" ] && ! dpkg-query -W tolvek >/dev/null 2>&1; then
  pass "package purged"
else
  fail "package or its files left after the purge"
fi

if [ "$failures" -ne 0 ]; then
  echo "check: $failures failed" >&2
  exit 1
fi
echo "check: all passed"
