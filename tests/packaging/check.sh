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

unit_dir=/usr/lib/systemd/system
unit=$unit_dir/tolvek.service
units=(tolvek.service tolvek-check.service tolvek-check.timer tolvek-prune.service tolvek-prune.timer)

# unit_values FILE KEY...: the value of each KEY= line of FILE, in the order of
# the keys, joined by '|' (empty where a key is absent).
unit_values() {
  local file=$1 key out=
  shift
  for key in "$@"; do out+="$(sed -n "s/^$key=//p" "$file" | paste -sd,)|"; done
  printf '%s' "${out%|}"
}
# unit_shell FILE KEY: the shell text of a KEY=/bin/sh -c '...' line as systemd
# hands it to sh: continuation lines joined, $$ and %% undone.
unit_shell() {
  sed -e ':a' -e '/\\$/{N;s/\\\n/ /;ba}' "$1" | sed -n "s/^$2=\/bin\/sh -c '\(.*\)'\$/\1/p" |
    sed -e 's/\$\$/$/g' -e 's/%%/%/g'
}

# The installed service in a fresh working directory, seeded the way the unit
# seeds it, with the store tool run as the maintenance units run it; inside a
# private network namespace. Everything runs as one unprivileged user from
# systemd's dynamic range with the units' umask, as DynamicUser=yes gives the
# service and, through User=tolvek, the check and retention units.
smoke() {
  ip link set lo up
  local code link text status seed svc_uid=61990 other_uid=61991 heal check_cmd prune_cmd stub args before
  smoke_pid=
  smoke_work=$(mktemp -d /tmp/tolvek-check.XXXXXX)
  trap 'if [ -n "$smoke_pid" ]; then kill -TERM "$smoke_pid" 2>/dev/null; wait "$smoke_pid"; fi; rm -rf "$smoke_work"' EXIT
  chmod 755 "$smoke_work"
  mkdir -m 700 "$smoke_work/state"
  mkdir -m 700 "$smoke_work/scratch"   # where the service's user may write outside the store
  chown "$svc_uid:$svc_uid" "$smoke_work/state" "$smoke_work/scratch"
  cd "$smoke_work/state"
  as_user() {  # as_user UID COMMAND...: COMMAND as that user, umask 0077, no groups
    local uid=$1
    shift
    setpriv --reuid="$uid" --regid="$uid" --clear-groups sh -c 'umask 077; exec "$@"' sh "$@"
  }
  as_service() { as_user "$svc_uid" "$@"; }
  start_service() {  # setpriv and sh exec, so that $! is the service itself
    setpriv --reuid="$svc_uid" --regid="$svc_uid" --clear-groups sh -c 'umask 077; exec /usr/bin/tolvek' &
    smoke_pid=$!
    for _ in $(seq 50); do curl -s -o /dev/null http://127.0.0.1:8080/ && break; sleep 0.1; done
  }

  # The unit's ExecStartPre command, with systemd's $$ for a literal $ undone.
  seed=$(sed -n "s/^ExecStartPre=\/bin\/sh -c '\(.*\)'\$/\1/p" "$unit" | sed 's/\$\$/$/g')
  [ -n "$seed" ] || { fail "no seeding command in $unit"; return 1; }
  as_service sh -c "$seed"
  echo "changed by the operator" >Files/index.html
  as_service sh -c "$seed"
  expect "seeding copies the templates once and keeps the operator's" \
    "$(ls Files | tr '\n' ' ')$(cat Files/index.html)" "header.html index.html changed by the operator"
  cp /usr/share/tolvek/examples/index.html Files/index.html

  start_service
  code=$(curl -s -o "$smoke_work/index.out" -w '%{http_code}' http://127.0.0.1:8080/ || true)
  expect "GET / answers" "$code" 200
  if cmp -s <(head -c "$(stat -c %s Files/index.html)" "$smoke_work/index.out") Files/index.html; then
    pass "the index page begins with the seeded template"
  else
    fail "the index page does not begin with Files/index.html"
  fi
  link=$(curl -s -H 'Host: smoke.test' --data 'name=smoke&content=packaged+service' http://127.0.0.1:8080/ |
    grep -o 'href="http://smoke.test/decrypt/[0-9]*/[A-Za-z0-9]*"' | sed -e 's#^href="http://smoke.test##' -e 's/"$//' || true)
  text=$(curl -s "http://127.0.0.1:8080$link" || true)
  expect "POST / gives a link that opens the post" "$text" "packaged service"
  expect "the store belongs to the service's user, mode 0600" "$(stat -c '%u %a' Files/posts.json)" "$svc_uid 600"

  status=0
  kill -TERM "$smoke_pid"
  wait "$smoke_pid" || status=$?
  smoke_pid=
  expect "SIGTERM stops the service with status 0" "$status" 0
  expect "tolvek-store check --strict on the store it wrote: clean, no warning" \
    "$(as_service /usr/bin/tolvek-store check --strict >/dev/null; echo $?)" 0
  expect "tolvek-store stats counts the post" "$(as_service /usr/bin/tolvek-store stats | head -n1)" "posts: 1"
  local id=${link#/decrypt/}
  id=${id%%/*}
  status=0
  as_service /usr/bin/tolvek-store drop "$id" --to Files/posts.json.new >"$smoke_work/drop.out" || status=$?
  expect "tolvek-store drop takes the post down into a new, empty store" \
    "$status|$(tail -n1 "$smoke_work/drop.out")|$(stat -c %s Files/posts.json.new)" \
    "0|wrote Files/posts.json.new: 0 of 1 line, 1 dropped, 0 left out, 0 bytes|0"
  rm Files/posts.json.new

  # The store check, as tolvek-check.service runs it.
  check_cmd=$(unit_shell "$unit_dir/tolvek-check.service" ExecStart)
  [ -n "$check_cmd" ] || { fail "no check command in tolvek-check.service"; return 1; }
  expect "the check unit's command passes a clean store" "$(as_service sh -c "$check_cmd" >/dev/null 2>&1; echo $?)" 0
  expect "under another dynamic user the check could not read the store (hence User=tolvek)" \
    "$(as_user "$other_uid" sh -c "$check_cmd" >/dev/null 2>&1; echo $?)" 2

  # An append under way when the check reads: its line is unfinished for a
  # moment, which must not fail the unit.
  local whole_line
  whole_line=$(tail -n1 Files/posts.json)
  as_service cp Files/posts.json "$smoke_work/scratch/whole.json"
  as_service sh -c "printf '%s' '${whole_line:0:40}' >>Files/posts.json"
  (sleep 1; as_service sh -c "printf '%s\n' '${whole_line:40}' >>Files/posts.json") &
  status=0
  as_service sh -c "$check_cmd" >"$smoke_work/check.out" 2>&1 || status=$?
  wait
  expect "the check unit passes a line that an append finishes while it checks" "$status|$(grep -c '^line ' "$smoke_work/check.out")" "0|0"
  as_service sh -c "cat '$smoke_work/scratch/whole.json' >Files/posts.json"

  # A crash in the middle of an append: the store ends inside a line, and every
  # page fails until it is healed.
  printf '{"name":"cut off","crypt":"q9m3' >>Files/posts.json
  touch -d '1 minute ago' Files/posts.json
  status=0
  as_service sh -c "$check_cmd" >"$smoke_work/check.out" 2>&1 || status=$?
  expect "the check unit fails on a store cut off by a crash, and names the line" \
    "$status|$(grep -c '^line 2, byte [0-9]*: .*cut-off write' "$smoke_work/check.out")" "1|1"
  heal=$(sed -n 's/^ExecStartPre=-//p' "$unit")
  expect "the unit heals the store before each start, its failure ignored" "$heal" "/usr/bin/tolvek-store heal"
  if /usr/bin/tolvek-store heal --help >/dev/null 2>&1; then
    status=0
    as_service $heal >"$smoke_work/heal.out" 2>&1 || status=$?
    expect "heal moves the cut-off tail aside (exit 0)" "$status" 0
    local cut=(Files/posts.json.cut-*)
    expect "the tail's bytes are kept beside the store, the service's and private" \
      "${#cut[@]}|$(cat "${cut[0]}" 2>/dev/null)|$(stat -c '%u %a' "${cut[0]}" 2>/dev/null)" \
      "1|{\"name\":\"cut off\",\"crypt\":\"q9m3|$svc_uid 600"
    rm -f "${cut[@]}"
    expect "after heal the store check passes" "$(as_service sh -c "$check_cmd" >/dev/null 2>&1; echo $?)" 0
    start_service
    expect "after heal and a start, GET / is served again" \
      "$(curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:8080/)" 200
    expect "after heal and a start, the post opens again" "$(curl -s "http://127.0.0.1:8080$link" || true)" "packaged service"
    kill -TERM "$smoke_pid"
    wait "$smoke_pid" || true
    smoke_pid=
  else
    echo "skip tolvek-store has no heal command in this build: the healing start is not run"
    as_service /usr/bin/tolvek-store salvage Files/posts.json Files/posts.json.new >/dev/null
    mv Files/posts.json.new Files/posts.json
  fi

  # The retention unit's command: nothing happens until a drop-in sets the age.
  prune_cmd=$(unit_shell "$unit_dir/tolvek-prune.service" ExecStart)
  [ -n "$prune_cmd" ] || { fail "no prune command in tolvek-prune.service"; return 1; }
  cp Files/posts.json "$smoke_work/before-prune.json"
  for days in "" 0 abc 7x; do
    status=0
    TOLVEK_KEEP_DAYS=$days as_service sh -c "$prune_cmd" >/dev/null 2>"$smoke_work/prune.err" || status=$?
    expect "TOLVEK_KEEP_DAYS='$days': the retention unit fails and removes nothing" \
      "$status|$(grep -c 'Nothing removed' "$smoke_work/prune.err")|$(cmp -s Files/posts.json "$smoke_work/before-prune.json" && echo same)" \
      "2|1|same"
  done
  # The date it passes is the moment that many days ago, in the local time zone.
  stub=$smoke_work/prune-stub
  printf '#!/bin/sh\necho "$*" >%s\n' "$smoke_work/scratch/prune.args" >"$stub"
  chmod 755 "$stub"
  TZ=Asia/Kolkata TOLVEK_KEEP_DAYS=30 as_service sh -c "${prune_cmd//\/usr\/bin\/tolvek-store/$stub}" >/dev/null
  args=$(cat "$smoke_work/scratch/prune.args" 2>/dev/null || true)
  before=$(TZ=Asia/Kolkata date -d '30 days ago' +%Y-%m-%dT%H:%M)
  case "$args" in
    "prune --before $before:"[0-5][0-9]" --in-place") pass "TOLVEK_KEEP_DAYS=30 prunes --before 30 days ago in local time ($args)" ;;
    *) fail "TOLVEK_KEEP_DAYS=30 ran 'tolvek-store $args', wanted prune --before ${before}:SS --in-place" ;;
  esac
  if /usr/bin/tolvek-store prune --help >/dev/null 2>&1; then
    # An old post in front of the one the service wrote: only the old one goes.
    { sed -e 's/"name":"smoke"/"name":"old"/' -e 's#"date":"[^"]*"#"date":"01/01/2020@00:00:00"#' \
        -e 's/"id":[0-9]*/"id":1/' Files/posts.json; cat Files/posts.json; } >"$smoke_work/two.json"
    as_service sh -c "cat '$smoke_work/two.json' >Files/posts.json"
    status=0
    TOLVEK_KEEP_DAYS=30 as_service sh -c "$prune_cmd" >"$smoke_work/prune.out" 2>&1 || status=$?
    expect "the retention unit removes the post dated 2020 and keeps today's" \
      "$status|$(as_service /usr/bin/tolvek-store stats | head -n1)|$(grep -c '"id":1}' Files/posts.json)" "0|posts: 1|0"
    expect "the store is still the service's after the prune" "$(stat -c '%u %a' Files/posts.json)" "$svc_uid 600"
  else
    echo "skip tolvek-store has no prune command in this build: the retention unit is not run on a store"
  fi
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
  expect "removal stops the timers and the service, then reloads the units" "$(cat "$state/calls")" \
    "deb-systemd-invoke stop tolvek-prune.timer tolvek-check.timer
deb-systemd-invoke stop tolvek.service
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
if ! cmake --build "$build" -j "${JOBS:-6}" --target tolvek tolvek-store tolvek-man tolvek-changelog >"$build/ops-build.log" 2>&1; then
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
case "$maintainer" in
  *example.org* | "") fail "Maintainer field '$maintainer': set TOLVEK_PACKAGE_MAINTAINER or DEBFULLNAME and DEBEMAIL" ;;
  ?*" <"?*@?*">") pass "maintainer: $maintainer" ;;
  *) fail "Maintainer field '$maintainer' is not 'Name <address>'" ;;
esac
description=$(dpkg-deb -f "$deb" Description)
expect "no line of the Description over 79 characters" "$(awk 'length > 79' <<<"$description")" ""
depends=$(dpkg-deb -f "$deb" Depends)
echo "     Depends: $depends"
for lib in libc6 libstdc++6 libssl3; do
  if grep -q "$lib" <<<"$depends"; then pass "depends on $lib"; else fail "Depends lacks $lib"; fi
done
expect "recommends curl, which tolvek-paste runs on" "$(dpkg-deb -f "$deb" Recommends)" "curl"
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for path in ./usr/bin/tolvek ./usr/bin/tolvek-store ./usr/bin/tolvek-paste "${units[@]/#/./usr/lib/systemd/system/}" \
  ./usr/share/tolvek/examples/index.html ./usr/share/tolvek/examples/header.html \
  ./usr/share/doc/tolvek/nginx-proxy.conf ./usr/share/doc/tolvek/README.md ./usr/share/doc/tolvek/operating.md \
  ./usr/share/doc/tolvek/copyright ./usr/share/doc/tolvek/changelog.gz ./usr/share/man/man8/tolvek.8.gz ./usr/share/man/man1/tolvek-store.1.gz ./usr/share/man/man1/tolvek-paste.1.gz; do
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
if verify=$(systemd-analyze verify "${units[@]/#/$unit_dir/}" 2>&1) && [ -z "$verify" ]; then
  pass "systemd-analyze verify ${units[*]}: no complaints"
else
  fail "systemd-analyze verify: $verify"
fi
for service in tolvek.service tolvek-check.service tolvek-prune.service; do
  exposure=$(systemd-analyze security --offline=true "$unit_dir/$service" 2>/dev/null | tail -n1 || true)
  echo "     systemd-analyze security $service: ${exposure:-not available}"
done
expect "before each start: seed the templates, heal the store (a failure ignored), then serve" \
  "$(grep -E '^ExecStart(Pre)?=' "$unit" | sed -E 's#^(ExecStartPre=/bin/sh) .*#\1#' | paste -sd'|')" \
  "ExecStartPre=/bin/sh|ExecStartPre=-/usr/bin/tolvek-store heal|ExecStart=/usr/bin/tolvek"
# The service's user is named after its unit; the maintenance units name it.
expect "the service: a dynamic user named after the unit, in /var/lib/tolvek" \
  "$(unit_values "$unit" User DynamicUser StateDirectory StateDirectoryMode WorkingDirectory UMask)" \
  "|yes|tolvek|0700|/var/lib/tolvek|0077"
sandbox=$(grep -E '^(NoNewPrivileges|Protect|Private|Restrict|LockPersonality|MemoryDeny|RemoveIPC|SystemCall|Capability|Ambient|DevicePolicy|ProcSubset)' "$unit" |
  grep -v '^RestrictAddressFamilies=')
for service in tolvek-check.service tolvek-prune.service; do
  expect "$service: the service's dynamic user and state directory" \
    "$(unit_values "$unit_dir/$service" User DynamicUser StateDirectory StateDirectoryMode WorkingDirectory UMask Type)" \
    "tolvek|yes|tolvek|0700|/var/lib/tolvek|0077|oneshot"
  # A oneshot unit waits for ever unless told otherwise: a hung run must fail.
  if [ -n "$(unit_values "$unit_dir/$service" TimeoutStartSec)" ]; then
    pass "$service: a start timeout ($(unit_values "$unit_dir/$service" TimeoutStartSec))"
  else
    fail "$service: no TimeoutStartSec, so a hung run never fails"
  fi
  expect "$service: the service's sandbox, and no network" \
    "$(grep -vxF -f "$unit_dir/$service" <<<"$sandbox" || true)|$(unit_values "$unit_dir/$service" PrivateNetwork RestrictAddressFamilies)" \
    "|yes|AF_UNIX"
  expect "$service: skipped while there is no store" \
    "$(unit_values "$unit_dir/$service" ConditionPathExists)" /var/lib/tolvek/Files/posts.json
done
expect "the service wants the check timer, which follows its stops and restarts" \
  "$(unit_values "$unit" Wants)|$(unit_values "$unit_dir/tolvek-check.timer" PartOf OnUnitActiveSec)" \
  "tolvek-check.timer|tolvek.service|10min"
expect "the retention age is empty until a drop-in sets it" "$(unit_values "$unit_dir/tolvek-prune.service" Environment)" \
  "TOLVEK_KEEP_DAYS="
expect "the retention timer: daily, installable, not enabled by the package" \
  "$(unit_values "$unit_dir/tolvek-prune.timer" OnCalendar Persistent WantedBy)|$(systemctl --root=/ is-enabled tolvek-prune.timer 2>&1 || true)" \
  "*-*-* 04:00:00|true|timers.target|disabled"
# The guide's OnFailure= example, as an operator copies it: the template unit
# and the drop-in load cleanly beside the installed units.
notify=$(mktemp -d)
mkdir "$notify/tolvek-check.service.d"
awk '/^a template unit once, `\/etc\/systemd\/system\/tolvek-notify@.service`:$/ { p = 1; next } /^then add it/ { p = 0 } p' \
  /usr/share/doc/tolvek/operating.md | sed -n 's/^    //p' >"$notify/tolvek-notify@.service"
awk '/^then add it to the check/ { p = 1; next } /^and test it/ { p = 0 } p' /usr/share/doc/tolvek/operating.md |
  sed -n 's/^    //p' >"$notify/tolvek-check.service.d/notify.conf"
expect "the guide's drop-in sends the check's failures to the notify unit" \
  "$(cat "$notify/tolvek-check.service.d/notify.conf" | paste -sd'|')" "[Unit]|OnFailure=tolvek-notify@%N.service"
if verify=$(SYSTEMD_UNIT_PATH="$notify:" systemd-analyze verify tolvek-check.service \
  tolvek-notify@tolvek-check.service 2>&1) && [ -z "$verify" ] &&
  grep -q '^ExecStart=/bin/sh -c .*| mail -s' "$notify/tolvek-notify@.service"; then
  pass "the guide's tolvek-notify@.service and drop-in verify cleanly"
else
  fail "the guide's OnFailure= example: ${verify:-no mail command in it}"
fi
rm -rf "$notify"
expect "nothing of tolvek is enabled by the install" \
  "$(systemctl --root=/ is-enabled tolvek.service 2>&1 || true)" disabled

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
changelog=$(mktemp)
zcat "$doc/changelog.gz" >"$changelog"
expect "the Debian changelog's entry is this version, signed by the package's maintainer" \
  "$(dpkg-parsechangelog -l "$changelog" -S Version)|$(dpkg-parsechangelog -l "$changelog" -S Maintainer)" \
  "$version|$maintainer"
rm -f "$changelog"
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
      "Could not answer a request (route), got exception" "tolvek --help or tolvek --version starts the service"
      "tolvek-check.timer" "TOLVEK_KEEP_DAYS" "tolvek-paste(1)") ;;
    tolvek-paste.1) wanted=("tolvek-paste [--url URL] [--name NAME] [FILE | -]" "TOLVEK_URL" "EXIT STATUS"
      "not UTF-8" "the line feed that the service adds") ;;
    *) wanted=("tolvek-store check [--strict] [PATH]" "tolvek-store drop ID... (--to OUT | --in-place)" "tolvek-store prune --before DATE" "tolvek-store heal" "EXIT STATUS"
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
