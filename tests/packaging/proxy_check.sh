#!/usr/bin/env bash
# Puts the service behind nginx with packaging/nginx-proxy.conf (paths moved into
# a temporary directory, a self-signed certificate) and checks the proxy from
# outside: https pages, a submission, its link (rewritten to https, and the
# http:// form redirected in one hop), the plain text of a post under /raw/ with
# headers that keep it text, robots.txt, no /decrypt/ or /raw/ path in the logs,
# the body limit, and the rate limits on POST /, GET / and views, each in a zone
# of its own.
#
#   tests/packaging/proxy_check.sh [SERVICE_BINARY]   # default build/ops-rel/src/main/tolvek
#
# Needs root, nginx and openssl. Everything runs in a private network namespace,
# so ports 80, 443 and 8080 of the machine are neither used nor needed, and every
# process started here is stopped before the script ends.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)

if [ "${TOLVEK_IN_NETNS:-}" != 1 ]; then
  [ "$(id -u)" -eq 0 ] || { echo "proxy_check: needs root (network namespace, nginx)" >&2; exit 2; }
  binary=${1:-$source_dir/build/ops-rel/src/main/tolvek}
  binary=$(realpath "$binary")
  exec env TOLVEK_IN_NETNS=1 unshare --net -- "$0" "$binary"
fi
binary=$1
ip link set lo up

work=$(mktemp -d /tmp/tolvek-proxy.XXXXXX)
nginx_pid=
service_pid=
stop() {  # stop PID: ends a process started here and waits for it
  if [ -n "$1" ] && kill -TERM "$1" 2>/dev/null; then wait "$1" 2>/dev/null || true; fi
}
cleanup() {
  stop "$nginx_pid"
  stop "$service_pid"
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
pass() { echo "ok   $1"; }
fail() { echo "FAIL $1" >&2; failures=$((failures + 1)); }
expect() {  # expect LABEL ACTUAL WANTED
  if [ "$2" = "$3" ]; then pass "$1"; else fail "$1: got '$2', wanted '$3'"; fi
}

host=tolvek.test
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
  -subj "/CN=$host" -addext "subjectAltName=DNS:$host" \
  -keyout "$work/privkey.pem" -out "$work/fullchain.pem" 2>/dev/null

sed -e "s#/etc/ssl/tolvek/#$work/#g" -e "s#/var/log/nginx/#$work/#g" -e "s#tolvek.example.org#$host#g" \
  "$source_dir/packaging/nginx-proxy.conf" >"$work/tolvek.conf"
cat >"$work/nginx.conf" <<EOF
user root;
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log $work/main-error.log;
events { worker_connections 256; }
http {
  access_log $work/main-access.log;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  include $work/tolvek.conf;
}
EOF
nginx -t -q -c "$work/nginx.conf" -p "$work"
nginx -c "$work/nginx.conf" -p "$work" &
nginx_pid=$!

mkdir -p "$work/service/Files"
cp "$source_dir"/examples/Files/*.html "$work/service/Files/"
(cd "$work/service" && exec "$binary") &
service_pid=$!

curl_tls=(curl -sk --max-time 10 --resolve "$host:443:127.0.0.1" --resolve "$host:80:127.0.0.1")
for _ in $(seq 50); do
  "${curl_tls[@]}" -o /dev/null "https://$host/" && "${curl_tls[@]}" -o /dev/null "http://127.0.0.1:8080/" && break
  sleep 0.1
done

index_status=$("${curl_tls[@]}" -o "$work/index.out" -w '%{http_code}' "https://$host/")
expect "GET / over https" "$index_status" 200
if grep -q 'Latest Posts' "$work/index.out"; then pass "index page comes from the service"; else fail "index page lacks the table"; fi

text="through the proxy $RANDOM"
post_status=$("${curl_tls[@]}" -o "$work/post.out" -w '%{http_code}' \
  --data-urlencode "name=proxy check" --data-urlencode "content=$text" "https://$host/")
expect "POST / over https" "$post_status" 200
link=$(grep -o 'href="[^"]*/decrypt/[^"]*"' "$work/post.out" | head -n1 | sed -e 's/^href="//' -e 's/"$//')
case "$link" in
  "https://$host/decrypt/"*) pass "the link names the Host and says https://" ;;
  *) fail "link on the submission page: '$link'" ;;
esac

expect "the link opens the post through the proxy" "$("${curl_tls[@]}" "$link")" "$text"
plain_link="http://${link#https://}"
redirected=$("${curl_tls[@]}" -L -o "$work/redirected.out" -w '%{http_code} %{num_redirects} %{url_effective}' "$plain_link")
expect "the http:// link takes one redirect to https://" "$redirected" "200 1 $link"
expect "the redirected link shows the post" "$(cat "$work/redirected.out")" "$text"
hsts=$("${curl_tls[@]}" -o /dev/null -D - "$link" | tr -d '\r' | grep -i '^strict-transport-security:' || true)
expect "HSTS on the post view" "$hsts" "strict-transport-security: max-age=31536000"

# Bodies just over the service's limit of 1024000 bytes still reach it, so that
# its own answer names the limit; bigger ones stop at the proxy.
post_body() {  # post_body SIZE: status and body of a POST / of SIZE bytes
  head -c "$1" /dev/zero | tr '\0' 'a' | "${curl_tls[@]}" -o "$work/big.out" -w '%{http_code}' \
    -H 'Content-Type: application/x-www-form-urlencoded' --data-binary @- "https://$host/"
  grep -o 'URL encoded payload is larger ([0-9]* bytes)' "$work/big.out" | sed 's/^/ /' || true
}
expect "a body just over the service's limit gets the service's answer" "$(post_body 1030000)" \
  "413 URL encoded payload is larger (1030000 bytes)"
expect "a body over the proxy's limit is refused by the proxy" "$(post_body 1100000)" 413

# /raw/ID/PASSWORD: the text as curl gets it, as plain text that a browser may
# neither sniff nor run, whatever it holds.
raw_text=$'<!DOCTYPE html><script>alert(1)</script><h1>not a heading</h1>\nשלום עולם, mixed with English\n\t€ 😀'
"${curl_tls[@]}" -o "$work/raw-post.out" --data-urlencode "name=raw" --data-urlencode "content=$raw_text" "https://$host/"
raw_link=$(grep -o 'href="[^"]*/decrypt/[^"]*"' "$work/raw-post.out" | head -n1 | sed -e 's/^href="//' -e 's/"$//')
raw_link=${raw_link/\/decrypt\//\/raw\/}
raw_status=$("${curl_tls[@]}" -A 'Mozilla/5.0 (X11; Linux x86_64) Chrome/120' -o "$work/raw.out" -D "$work/raw.head" \
  -w '%{http_code}' "$raw_link")
expect "a browser gets /raw/ID/PASSWORD" "$raw_status" 200
if cmp -s "$work/raw.out" <(printf '%s\n' "$raw_text"); then
  pass "/raw/ gives the text byte for byte, then the service's one line feed"
else
  fail "/raw/ body differs from the text: $(head -c 200 "$work/raw.out")"
fi
raw_headers() {  # raw_headers FILE: the headers that keep a /raw/ answer text, as "name: value" lines
  tr -d '\r' <"$1" | grep -i -e '^content-type:' -e '^x-content-type-options:' -e '^content-security-policy:' \
    -e '^cache-control:' -e '^referrer-policy:' | tr 'A-Z' 'a-z' | sort
}
expect "/raw/ is text/plain in UTF-8, not sniffed, runs nothing, is not kept" "$(raw_headers "$work/raw.head")" \
  "cache-control: no-store
content-security-policy: default-src 'none'; form-action 'none'; frame-ancestors 'none'
content-type: text/plain; charset=utf-8
referrer-policy: no-referrer
x-content-type-options: nosniff"
wrong_raw=${raw_link%/*}/$(printf 'A%.0s' $(seq 64))
expect "/raw/ with a wrong password: the service's plain answer, as text" \
  "$("${curl_tls[@]}" -D "$work/wrong.head" "$wrong_raw")|$(raw_headers "$work/wrong.head" | grep -c -e 'text/plain; charset=utf-8' -e nosniff)" \
  "Error decrypting|2"
expect "/raw/ over http:// takes one redirect to https://" \
  "$("${curl_tls[@]}" -o /dev/null -w '%{http_code} %{redirect_url}' "http://${raw_link#https://}")" "301 $raw_link"
robots=$("${curl_tls[@]}" -D "$work/robots.head" "https://$host/robots.txt")
expect "robots.txt keeps crawlers out of /decrypt/ and /raw/" "$robots" "User-agent: *
Disallow: /decrypt/
Disallow: /raw/"
expect "robots.txt is text/plain" "$(tr -d '\r' <"$work/robots.head" | grep -i '^content-type:' | tr 'A-Z' 'a-z')" \
  "content-type: text/plain; charset=utf-8"

# rapid COUNT URL [curl options]: the status of COUNT requests sent one after another.
rapid() {
  local count=$1 url=$2
  shift 2
  for _ in $(seq "$count"); do "${curl_tls[@]}" -o /dev/null -w '%{http_code}\n' "$@" "$url"; done | paste -sd' '
}
# leading CODE CODES...: how many of CODES, from the first, are CODE.
leading() {
  local code=$1 n=0
  shift
  for c in "$@"; do [ "$c" = "$code" ] || break; n=$((n + 1)); done
  echo "$n"
}

# The burst allows a few submissions at once; a quick run of more must hit 429.
codes=$(rapid 12 "https://$host/" --data "name=n&content=c")
echo "     rapid POST answers: $codes"
if grep -qw 429 <<<"$codes"; then pass "rapid POSTs are limited"; else fail "no 429 among rapid POSTs"; fi
expect "GET / has a zone of its own: not limited right after" "$("${curl_tls[@]}" -o /dev/null -w '%{http_code}' "https://$host/")" 200

# Index pages: a reader's burst of 10 passes whole, a loop is held back.
sleep 2   # the GETs above and the one just sent have been paid back by now
codes=$(rapid 25 "https://$host/")
echo "     rapid GET / answers: $codes"
# shellcheck disable=SC2086
expect "a burst of 10 index pages all pass" "$(( $(leading 200 $codes) >= 10 ))" 1
if grep -qw 429 <<<"$codes"; then pass "rapid GET / are limited"; else fail "no 429 among 25 rapid GET /"; fi
expect "views have a zone of their own: not limited right after" "$("${curl_tls[@]}" -o /dev/null -w '%{http_code}' "$link")" 200

# Views and /raw/ share a zone: a reader's burst of 20 passes whole.
sleep 1
codes=$(rapid 40 "$link")
echo "     rapid view answers: $codes"
# shellcheck disable=SC2086
expect "a burst of 20 views all pass" "$(( $(leading 200 $codes) >= 20 ))" 1
if grep -qw 429 <<<"$codes"; then pass "rapid views are limited"; else fail "no 429 among 40 rapid views"; fi
# The zone pays a request back every half second, and on a loaded machine one
# may have come back since the last view: /raw/ is asked again, a few times at
# most, until it is held back. Outside the zone all of them would pass.
for _ in 1 2 3 4 5 6; do
  refused=$("${curl_tls[@]}" -o "$work/refused.out" -D "$work/refused.head" -w '%{http_code}' "$raw_link")
  [ "$refused" = 429 ] && break
done
expect "/raw/ counts as a view, and its 429 is plain text with one Content-Type" \
  "$refused|$(tr -d '\r' <"$work/refused.head" | grep -ci '^content-type:')|$(tr -d '\r' <"$work/refused.head" | grep -i '^content-type:' | tr 'A-Z' 'a-z')" \
  "429|1|content-type: text/plain; charset=utf-8"
expect "the index zone has nothing to do with views: GET / passes" \
  "$(sleep 1; "${curl_tls[@]}" -o /dev/null -w '%{http_code}' "https://$host/")" 200

# Logs are written on request completion: stop nginx so that they are complete.
stop "$nginx_pid"
nginx_pid=
if grep -q '"POST / ' "$work/tolvek.access.log"; then pass "the access log records submissions"; else fail "access log has no POST /"; fi
if grep -q -e '/decrypt/' -e '/raw/' "$work"/*.log; then
  fail "a log holds a /decrypt/ or /raw/ path: $(grep -l -e '/decrypt/' -e '/raw/' "$work"/*.log | tr '\n' ' ')"
else
  pass "no log holds a /decrypt/ or /raw/ path, refusals included"
fi

if [ "$failures" -ne 0 ]; then
  echo "proxy_check: $failures failed" >&2
  exit 1
fi
echo "proxy_check: all passed"
