#!/usr/bin/env bash
# Puts the service behind nginx with packaging/nginx-proxy.conf (paths moved into
# a temporary directory, a self-signed certificate) and checks the proxy from
# outside: https pages, a submission, its link (rewritten to https, and the
# http:// form redirected in one hop), no /decrypt/ path in the logs, the body
# limit, and the rate limit on POST /.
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

# The burst allows a few submissions at once; a quick run of more must hit 429.
codes=()
for _ in $(seq 12); do
  codes+=("$("${curl_tls[@]}" -o /dev/null -w '%{http_code}' --data "name=n&content=c" "https://$host/")")
done
echo "     rapid POST answers: ${codes[*]}"
if printf '%s\n' "${codes[@]}" | grep -qx 429; then pass "rapid POSTs are limited"; else fail "no 429 among rapid POSTs"; fi
expect "GET stays unlimited right after" "$("${curl_tls[@]}" -o /dev/null -w '%{http_code}' "https://$host/")" 200

# Logs are written on request completion: stop nginx so that they are complete.
stop "$nginx_pid"
nginx_pid=
if grep -q '"POST / ' "$work/tolvek.access.log"; then pass "the access log records submissions"; else fail "access log has no POST /"; fi
if grep -q '/decrypt/' "$work"/*.log; then
  fail "a log holds a /decrypt/ path: $(grep -l '/decrypt/' "$work"/*.log | tr '\n' ' ')"
else
  pass "no log holds a /decrypt/ path"
fi

if [ "$failures" -ne 0 ]; then
  echo "proxy_check: $failures failed" >&2
  exit 1
fi
echo "proxy_check: all passed"
