#!/usr/bin/env bash
# Builds the release preset in build/ops-rel, makes the Debian package with cpack
# (and the same tree as a lower, previous version), upgrades a running service
# from the previous package to this one, installs it, checks what it installed
# (files, depends, licence, documents, manual pages, the systemd unit, a running
# service, tolvek-store on the store it wrote, the TLS proxy example), and removes
# the package again.
#
#   tests/packaging/check.sh            # needs root; refuses if tolvek is already installed
#
# The service runs in private network namespaces, so port 8080 of the machine is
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
  expect "tolvek-store check --strict on the store it wrote: clean, no warning" \
    "$(/usr/bin/tolvek-store check --strict >/dev/null; echo $?)" 0
  expect "tolvek-store stats counts the post" "$(/usr/bin/tolvek-store stats | head -n1)" "posts: 1"
  local id=${link#/decrypt/}
  id=${id%%/*}
  status=0
  /usr/bin/tolvek-store drop "$id" --to Files/posts.json.new >drop.out || status=$?
  expect "tolvek-store drop takes the post down into a new, empty store" \
    "$status|$(tail -n1 drop.out)|$(stat -c %s Files/posts.json.new)" \
    "0|wrote Files/posts.json.new: 0 of 1 line, 1 dropped, 0 left out, 0 bytes|0"
  [ "$failures" -eq 0 ]
}
# Upgrade and removal as the maintainer scripts do them under systemd. systemd is
# not PID 1 where this runs, so it is stood in for: in a private mount namespace
# /run/systemd/system exists (the scripts' test for a running systemd), and
# systemctl and deb-systemd-invoke are a stand-in script first in PATH that logs
# each call and does what systemd would do to a running tolvek.service: the
# service is a tolvek process kept by the supervise loop below, try-restart makes
# the loop start /usr/bin/tolvek afresh, stop ends it. What is checked is the
# scripts' effect: the calls they make, and which binary serves afterwards.
# Runs inside private network and mount namespaces.
upgrade() {
  local previous=$1 current=$2 old_pid new_pid status
  ip link set lo up
  state=$(mktemp -d /tmp/tolvek-upgrade.XXXXXX)
  supervisor=
  trap 'if [ -n "$supervisor" ]; then touch "$state/stopping"; [ -s "$state/main.pid" ] && kill -TERM "$(cat "$state/main.pid")"; wait "$supervisor"; fi; rm -rf "$state"' EXIT
  mount -t tmpfs tmpfs /run/systemd
  mkdir /run/systemd/system "$state/bin" "$state/work"
  mkdir "$state/work/Files"   # no templates: the pages are served without them

  cat >"$state/bin/stand-in" <<STANDIN
#!/bin/sh
# systemctl and deb-systemd-invoke for tolvek.service, with no systemd running.
echo "\${0##*/} \$*" >>"$state/calls"
[ "\$2" = tolvek.service ] || exit 0
[ -s "$state/main.pid" ] || exit 0   # not running: nothing to restart or stop
old=\$(cat "$state/main.pid")
case "\$1" in
  try-restart)
    kill -TERM "\$old"
    for _ in \$(seq 100); do
      new=\$(cat "$state/main.pid" 2>/dev/null || true)
      [ -n "\$new" ] && [ "\$new" != "\$old" ] && exit 0
      sleep 0.1
    done ;;
  stop)
    touch "$state/stopping"
    kill -TERM "\$old"
    for _ in \$(seq 100); do [ -e "$state/main.pid" ] || exit 0; sleep 0.1; done ;;
  *) exit 0 ;;
esac
echo "stand-in: tolvek.service did not \$1" >&2
exit 1
STANDIN
  chmod 755 "$state/bin/stand-in"
  ln -s stand-in "$state/bin/systemctl"
  ln -s stand-in "$state/bin/deb-systemd-invoke"
  export PATH="$state/bin:$PATH"

  # What systemd does for a started tolvek.service: run the binary, and run it
  # again when it ends, until it is stopped.
  supervise() {
    cd "$state/work"
    for _ in $(seq 5); do
      /usr/bin/tolvek 2>>"$state/service.err" &
      echo $! >"$state/main.pid.new"
      mv "$state/main.pid.new" "$state/main.pid"
      wait $! || true
      if [ -e "$state/stopping" ]; then break; fi
    done
    rm -f "$state/main.pid"
  }
  answers() {
    local code
    for _ in $(seq 50); do
      code=$(curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:8080/ || true)
      [ "$code" = 200 ] && return 0
      sleep 0.1
    done
    return 1
  }

  : >"$state/calls"
  dpkg -i "$previous" >"$state/dpkg.log" 2>&1 || { cat "$state/dpkg.log" >&2; fail "installing the previous package"; return 1; }
  expect "a first install only reloads the units, starting nothing" "$(cat "$state/calls")" \
    "systemctl --system daemon-reload"

  # The operator starts the service (systemctl enable --now tolvek).
  supervise &
  supervisor=$!
  answers || { fail "the previous package's service does not answer"; return 1; }
  old_pid=$(cat "$state/main.pid")
  local old_inode
  old_inode=$(stat -L -c %i "/proc/$old_pid/exe")

  : >"$state/calls"
  dpkg -i "$current" >"$state/dpkg.log" 2>&1 || { cat "$state/dpkg.log" >&2; fail "upgrading to this package"; return 1; }
  expect "the upgrade reloads the units and restarts a running service" "$(cat "$state/calls")" \
    "systemctl --system daemon-reload
deb-systemd-invoke try-restart tolvek.service"
  new_pid=$(cat "$state/main.pid" 2>/dev/null || true)
  if [ -n "$new_pid" ] && [ "$new_pid" != "$old_pid" ] && [ ! -e "/proc/$old_pid" ]; then
    pass "the process of the previous binary is gone, another serves"
  else
    fail "no new process after the upgrade (before $old_pid, now ${new_pid:-none})"
  fi
  if [ "$old_inode" != "$(stat -c %i /usr/bin/tolvek)" ] &&
    [ "$(stat -L -c %i "/proc/$new_pid/exe" 2>/dev/null)" = "$(stat -c %i /usr/bin/tolvek)" ]; then
    pass "the running service is the upgraded /usr/bin/tolvek"
  else
    fail "the running service is not the upgraded /usr/bin/tolvek"
  fi
  answers && pass "the upgraded service answers" || fail "the upgraded service does not answer"

  : >"$state/calls"
  dpkg -r tolvek >"$state/dpkg.log" 2>&1 || { cat "$state/dpkg.log" >&2; fail "removing the package"; return 1; }
  expect "removal stops the service, then reloads the units" "$(cat "$state/calls")" \
    "deb-systemd-invoke stop tolvek.service
systemctl --system daemon-reload"
  status=0
  wait "$supervisor" || status=$?
  supervisor=
  if [ ! -e "$state/main.pid" ] && [ "$status" -eq 0 ]; then pass "no tolvek left running"; else fail "tolvek still running"; fi
  expect "the service stopped without a message" "$(cat "$state/service.err" 2>/dev/null)" ""
  dpkg --purge tolvek >/dev/null 2>&1 || fail "purging the package"
  [ "$failures" -eq 0 ]
}

if [ "${1:-}" = --smoke-in-netns ]; then
  smoke
  exit
fi
if [ "${1:-}" = --upgrade-in-namespaces ]; then
  upgrade "$2" "$3"
  exit
fi

[ "$(id -u)" -eq 0 ] || { echo "check: needs root to install the package" >&2; exit 2; }
if dpkg-query -W -f='${Status}' tolvek 2>/dev/null | grep -q 'install ok installed'; then
  echo "check: a tolvek package is already installed here; not touching it" >&2
  exit 2
fi

echo "== build and package"
cmake --preset release -B "$build" -DTOLVEK_BUILD_TESTS=OFF -DTOLVEK_BUILD_BENCH=OFF >/dev/null
if ! cmake --build "$build" --target tolvek tolvek-store tolvek-man >"$build/ops-build.log" 2>&1; then
  tail -n 40 "$build/ops-build.log" >&2
  echo "check: build failed (whole log in $build/ops-build.log)" >&2
  exit 1
fi
rm -rf "$build"/tolvek_*.deb "$build/previous"
(cd "$build" && cpack -G DEB >/dev/null)
debs=("$build"/tolvek_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "check: cpack made no single tolvek_*.deb" >&2; exit 1; }
deb=${debs[0]}
echo "     $(basename "$deb"), $(stat -c %s "$deb") bytes"
# The package an upgrade starts from: the same tree under a lower version.
version=$(dpkg-deb -f "$deb" Version)
(cd "$build" && cpack -G DEB -B "$build/previous" -D "CPACK_PACKAGE_VERSION=$version~previous" >/dev/null)
previous_debs=("$build"/previous/tolvek_*.deb)
previous_deb=${previous_debs[0]}
[ -f "$previous_deb" ] || { echo "check: cpack made no previous package" >&2; exit 1; }
if dpkg --compare-versions "$(dpkg-deb -f "$previous_deb" Version)" lt "$version"; then
  pass "previous package: version $(dpkg-deb -f "$previous_deb" Version) before $version"
else
  fail "the previous package's version is not lower than $version"
fi

expect "package name" "$(dpkg-deb -f "$deb" Package)" tolvek
maintainer=$(dpkg-deb -f "$deb" Maintainer)
if [ -n "$maintainer" ]; then pass "maintainer: $maintainer"; else fail "no Maintainer field"; fi
depends=$(dpkg-deb -f "$deb" Depends)
echo "     Depends: $depends"
for lib in libc6 libstdc++6 libssl3; do
  if grep -q "$lib" <<<"$depends"; then pass "depends on $lib"; else fail "Depends lacks $lib"; fi
done
expect "recommends curl, which tolvek-paste runs on" "$(dpkg-deb -f "$deb" Recommends)" "curl"
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for path in ./usr/bin/tolvek ./usr/bin/tolvek-store ./usr/bin/tolvek-paste ./usr/lib/systemd/system/tolvek.service \
  ./usr/share/tolvek/examples/index.html ./usr/share/tolvek/examples/header.html \
  ./usr/share/doc/tolvek/nginx-proxy.conf ./usr/share/doc/tolvek/README.md ./usr/share/doc/tolvek/operating.md \
  ./usr/share/doc/tolvek/copyright ./usr/share/man/man8/tolvek.8.gz ./usr/share/man/man1/tolvek-store.1.gz ./usr/share/man/man1/tolvek-paste.1.gz; do
  if grep -qx "$path" <<<"$contents"; then pass "package holds $path"; else fail "package lacks $path"; fi
done

echo "== upgrade a running service from the previous package (systemd stood in for)"
unshare --net --mount -- "$0" --upgrade-in-namespaces "$previous_deb" "$deb" || fail "upgrade from the previous package"
if dpkg-query -W tolvek >/dev/null 2>&1; then
  fail "the upgrade check left the package installed"
  dpkg --purge tolvek >/dev/null 2>&1 || true
fi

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

echo "== licence, documents and manual pages"
doc=/usr/share/doc/tolvek
expect "copyright file in the machine-readable format" "$(head -n1 "$doc/copyright")" \
  "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
expect "copyright names the holder and the licence" \
  "$(grep -c -x -e 'Copyright: 2026 The tolvek developers' -e 'License: Expat' "$doc/copyright")" 3
# The licence paragraph, its continuation lines undone, is the text of LICENSE.
if cmp -s <(awk 'p { sub(/^ /, ""); if ($0 == ".") $0 = ""; print } /^License: Expat$/ && ++n == 2 { p = 1 }' "$doc/copyright") \
  <(tail -n +5 "$source_dir/LICENSE"); then
  pass "copyright holds the MIT licence of LICENSE"
else
  fail "the licence in $doc/copyright differs from LICENSE"
fi
expect "LICENSE is the MIT licence of the tolvek developers" "$(sed -n '1p;3p' "$source_dir/LICENSE" | tr '\n' '|')" \
  "MIT License|Copyright (c) 2026 The tolvek developers|"
cmp -s "$doc/README.md" "$source_dir/README.md" && pass "README.md installed" || fail "$doc/README.md is not README.md"
cmp -s "$doc/operating.md" "$source_dir/packaging/README.md" && pass "operator guide installed as operating.md" ||
  fail "$doc/operating.md is not packaging/README.md"
for page in man8/tolvek.8.gz man1/tolvek-store.1.gz man1/tolvek-paste.1.gz; do
  name=${page#*/}
  name=${name%.gz}
  expect "man -w finds ${name%.*}(${name##*.})" "$(man -w "${name##*.}" "${name%.*}" 2>&1)" "/usr/share/man/$page"
  warnings=$(MANWIDTH=80 man --warnings -l "/usr/share/man/$page" 2>&1 >/dev/null || echo "man failed")
  expect "man -l $page renders without a warning" "$warnings" ""
  text=$(MANWIDTH=200 man -l "/usr/share/man/$page" 2>/dev/null)
  case "$name" in
    tolvek.8) wanted=("TCP port 8080" "./Files" "STORE FORMAT" "SIGTERM" "SIGINT, SIGQUIT" "EXIT STATUS"
      "Error: Os { code: 98, kind: AddrInUse" "Could not save the post, got" "Could not read the post store, got"
      "Could not answer a request (route), got exception") ;;
    tolvek-paste.1) wanted=("tolvek-paste [--url URL] [--name NAME] [FILE | -]" "TOLVEK_URL" "EXIT STATUS"
      "not UTF-8" "the line feed that the service adds") ;;
    *) wanted=("tolvek-store check [--strict] [PATH]" "tolvek-store drop ID... --to OUT" "EXIT STATUS"
      "check --strict only: warnings" "no post with id ID in PATH" "changed while it was read") ;;
  esac
  for piece in "${wanted[@]}"; do
    grep -qF -- "$piece" <<<"$text" && pass "$name tells: $piece" || fail "$name lacks '$piece'"
  done
done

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
