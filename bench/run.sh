#!/usr/bin/env bash
# HTTP benchmark of tavolet-service against nginx serving the same info reply.
#
#   bench/run.sh            (or: make bench)
#
# Builds the release service into build/bench, installs nginx and wrk when missing,
# starts the service (temporary HOME with a small devices.json) on 127.0.0.1:9001
# and nginx (private prefix, two workers) on 127.0.0.1:$NGINX_PORT, then measures
# with wrk: keep-alive throughput and latency of GET /csc/v2/info on both servers,
# POST /csc/v2/credentials/list, /credentials/info (a P-256 certificate made with
# openssl) and /credentials/authorize, and GET /csc/v2/info with a new connection per
# request (Connection: close) on both servers. Then it holds
# $HOLD_CONNECTIONS idle keep-alive connections and measures the service's memory
# per connection, and times start-up from exec to the first accepted connection.
# The results replace the "HTTP server" section of bench/README.md.
#
# The measurements run in a private network namespace when one can be made
# (unshare), so that nothing else on port 9001 gets in the way.
#
# Settings (environment): DURATION (seconds per wrk run, 10), CONNECTIONS (wrk
# connections, 50), HOLD_CONNECTIONS (10000), NGINX_PORT (9080), BENCH_BUILD (build/bench),
# SERVICE_BIN (another tavolet-service to measure, e.g. an older build; the README is
# then left alone).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
DURATION=${DURATION:-10}
CONNECTIONS=${CONNECTIONS:-50}
HOLD_CONNECTIONS=${HOLD_CONNECTIONS:-10000}
NGINX_PORT=${NGINX_PORT:-9080}
BENCH_BUILD=${BENCH_BUILD:-build/bench}
SERVICE=${SERVICE_BIN:-$ROOT/$BENCH_BUILD/service/tavolet-service}

if [ "${TAVOLET_BENCH_INNER:-0}" != 1 ]; then
  WITH_BENCH=1 ./scripts/install-deps.sh
  cmake -S . -B "$BENCH_BUILD" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=Release \
    -DTAVOLET_BUILD_TESTS=OFF -DTAVOLET_BUILD_BENCH=ON -DTAVOLET_BUILD_APP=OFF >/dev/null
  cmake --build "$BENCH_BUILD" -j "${JOBS:-2}" --target tavolet-service
  export TAVOLET_BENCH_INNER=1
  if [ "$(id -u)" = 0 ] && unshare -n true 2>/dev/null; then
    exec unshare -n "$0" "$@"
  elif unshare -rn true 2>/dev/null; then
    exec unshare -rn "$0" "$@"
  fi
  echo "note: no private network namespace; measuring on the host's loopback" >&2
fi

# In a new network namespace the loopback interface starts down.
if ! ip -o link show lo 2>/dev/null | grep -q 'UP'; then ip link set lo up; fi

if ss -Htln 2>/dev/null | grep -qE '127\.0\.0\.1:(9001|'"$NGINX_PORT"')\b'; then
  echo "port 9001 or $NGINX_PORT is already in use" >&2
  exit 1
fi

# The service and the connection holder each need more than HOLD_CONNECTIONS descriptors.
want=$((HOLD_CONNECTIONS + 1024))
hard=$(ulimit -Hn)
if [ "$hard" != unlimited ] && [ "$hard" -lt "$want" ]; then
  echo "the hard limit on open files ($hard) is below $want" >&2
  exit 1
fi
ulimit -n "$want"

WORK=$(mktemp -d /tmp/tavolet-bench.XXXXXX)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

INFO='{"authType":["implicit"],"description":"eIDAS 2.0 Qualified Electronic Signature via Tavolet","lang":"en-US","logo":"","methods":["credentials/list","credentials/authorize","signatures/signHash"],"name":"Tavolet QES","region":"EU","specs":"CSC_1.0.4.0"}'

# ---- the service ---------------------------------------------------------------
mkdir -p "$WORK/home/.local/share/tavolet"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$WORK/key.pem" \
  -subj "/CN=Bench phone" -days 30 -outform DER -out "$WORK/cert.der" 2>/dev/null
CERT_BYTES=$(od -An -v -tu1 "$WORK/cert.der" | tr -s ' \n' ',' | sed 's/^,//; s/,$//')
cat >"$WORK/home/.local/share/tavolet/devices.json" <<EOF
[{"device_id":"bench-phone-1","pc_name":"bench","windows_public_key_jwk":"{}","qes_cert_der":[$CERT_BYTES],"paired_at":1700000000},
 {"device_id":"bench-phone-2","pc_name":"bench","windows_public_key_jwk":"{}","qes_cert_der":[],"paired_at":1700000001,"last_unlock_at":null}]
EOF
startup=$(python3 bench/hold_connections.py startup "$SERVICE" "$WORK/home" 9001)
SERVICE_PID=${startup##*pid=}
PIDS+=("$SERVICE_PID")
STARTUP_MS=${startup%% *}
STARTUP_MS=${STARTUP_MS#startup_ms=}

# ---- nginx with the same reply -------------------------------------------------
mkdir -p "$WORK/nginx/logs" "$WORK/nginx/tmp"
user_line=""
if [ "$(id -u)" = 0 ]; then user_line="user root;"; fi
cat >"$WORK/nginx/nginx.conf" <<EOF
daemon off;
$user_line
worker_processes 2;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $WORK/nginx/tmp/body;
  proxy_temp_path $WORK/nginx/tmp/proxy;
  fastcgi_temp_path $WORK/nginx/tmp/fastcgi;
  uwsgi_temp_path $WORK/nginx/tmp/uwsgi;
  scgi_temp_path $WORK/nginx/tmp/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$NGINX_PORT;
    location = /csc/v2/info {
      default_type application/json;
      return 200 '$INFO';
    }
  }
}
EOF
nginx -p "$WORK/nginx" -e "$WORK/nginx/logs/error.log" -c "$WORK/nginx/nginx.conf" &
PIDS+=("$!")

wait_for() {  # url
  for _ in $(seq 1 200); do
    if curl -fsS -o /dev/null "$1"; then return 0; fi
    sleep 0.05
  done
  echo "no answer from $1" >&2
  exit 1
}
wait_for "http://127.0.0.1:9001/csc/v2/info"
wait_for "http://127.0.0.1:$NGINX_PORT/csc/v2/info"

# Both must serve the same bytes.
for url in "http://127.0.0.1:9001/csc/v2/info" "http://127.0.0.1:$NGINX_PORT/csc/v2/info"; do
  body=$(curl -fsS "$url")
  type=$(curl -fsS -o /dev/null -w '%{content_type}' "$url")
  if [ "$body" != "$INFO" ] || [ "$type" != application/json ]; then
    echo "unexpected reply from $url: $type $body" >&2
    exit 1
  fi
done

cat >"$WORK/list.lua" <<'EOF'
wrk.method = "POST"
EOF
cat >"$WORK/authorize.lua" <<'EOF'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"credentialID":"bench-phone-2","numSignatures":1}'
EOF
cat >"$WORK/credential_info.lua" <<'EOF'
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"credentialID":"bench-phone-1","certInfo":true}'
EOF
cat >"$WORK/close.lua" <<'EOF'
wrk.headers["Connection"] = "close"
EOF
authorize_status=$(curl -s -o /dev/null -w '%{http_code}' -H 'Content-Type: application/json' \
  -d '{"credentialID":"bench-phone-2","numSignatures":1}' http://127.0.0.1:9001/csc/v2/credentials/authorize)
if [ "$authorize_status" != 200 ]; then echo "authorize answered $authorize_status" >&2; exit 1; fi

# ---- throughput ----------------------------------------------------------------
LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
declare -A RPS P50 P90 P99 ERRS
run_wrk() {  # name url [script]
  local name=$1 url=$2 script=${3:-}
  local args=(-t2 -c"$CONNECTIONS" -d"${DURATION}s" --latency)
  if [ -n "$script" ]; then args+=(-s "$script"); fi
  wrk -t2 -c"$CONNECTIONS" -d2s ${script:+-s "$script"} "$url" >/dev/null  # warm-up
  local out
  out=$(wrk "${args[@]}" "$url")
  echo "$out" >"$WORK/wrk-$name.txt"
  RPS[$name]=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  P50[$name]=$(awk '$1 == "50%" {print $2}' <<<"$out")
  P90[$name]=$(awk '$1 == "90%" {print $2}' <<<"$out")
  P99[$name]=$(awk '$1 == "99%" {print $2}' <<<"$out")
  ERRS[$name]=$(awk '/Non-2xx|Socket errors/ {sub(/^ +/, ""); printf "%s; ", $0}' <<<"$out")
  echo "$name: ${RPS[$name]} requests/s, p50 ${P50[$name]}, p99 ${P99[$name]} ${ERRS[$name]}" >&2
}
run_wrk nginx_info "http://127.0.0.1:$NGINX_PORT/csc/v2/info"
run_wrk info "http://127.0.0.1:9001/csc/v2/info"
run_wrk list "http://127.0.0.1:9001/csc/v2/credentials/list" "$WORK/list.lua"
run_wrk authorize "http://127.0.0.1:9001/csc/v2/credentials/authorize" "$WORK/authorize.lua"
if curl -fsS -o /dev/null -X POST -H 'Content-Type: application/json' -d '{"credentialID":"bench-phone-1"}' \
  http://127.0.0.1:9001/csc/v2/credentials/info; then
  run_wrk credential_info "http://127.0.0.1:9001/csc/v2/credentials/info" "$WORK/credential_info.lua"
fi
run_wrk nginx_info_close "http://127.0.0.1:$NGINX_PORT/csc/v2/info" "$WORK/close.lua"
run_wrk info_close "http://127.0.0.1:9001/csc/v2/info" "$WORK/close.lua"

# ---- idle connections ----------------------------------------------------------
hold_out=$(python3 bench/hold_connections.py hold "$SERVICE_PID" 9001 "$HOLD_CONNECTIONS")
echo "$hold_out" >&2
kv() { grep -o "$1=[^ ]*" <<<"$hold_out" | head -1 | cut -d= -f2; }
LOAD_AFTER=$(cut -d' ' -f1-3 /proc/loadavg)
if ! kill -0 "$SERVICE_PID" 2>/dev/null; then echo "the service died" >&2; exit 1; fi

# ---- report --------------------------------------------------------------------
ratio() { awk -v a="$1" -v b="${RPS[${2:-nginx_info}]}" 'BEGIN { printf "%.2f", a / b }'; }
row() {  # label name [the nginx run it is compared with]
  [ -n "${RPS[$2]:-}" ] || return 0
  printf '| %s | %.0f | %s | %s | %s | %s |\n' "$1" "${RPS[$2]}" "$(ratio "${RPS[$2]}" "${3:-}")" "${P50[$2]}" "${P90[$2]}" "${P99[$2]}"
}
per_conn=$(kv per_connection_bytes)
section=$(
  echo "## HTTP server (bench/run.sh)"
  echo
  echo "Measured on $(date -u +%Y-%m-%d) on a machine with $(nproc) cores ($(uname -m), $(uname -r))"
  echo "with \`make bench\`: release build, wrk with 2 threads and $CONNECTIONS keep-alive connections, ${DURATION} s"
  echo "per line after a 2 s warm-up; nginx $(nginx -v 2>&1 | sed 's/.*nginx\///') with 2 worker processes serves the same info"
  echo "bytes with the same content type. Client, servers and anything else running share the cores."
  echo "Load average (1, 5, 15 min) before the runs: $LOAD_BEFORE; after: $LOAD_AFTER."
  echo
  echo "| Request | Requests/s | Ratio to nginx info | p50 | p90 | p99 |"
  echo "|---|---:|---:|---:|---:|---:|"
  row "nginx GET /csc/v2/info" nginx_info
  row "GET /csc/v2/info" info
  row "POST /csc/v2/credentials/list" list
  row "POST /csc/v2/credentials/authorize" authorize
  row "POST /csc/v2/credentials/info (certInfo)" credential_info
  echo
  echo "A new connection per request (\`Connection: close\`), ratio to nginx's info on new connections:"
  echo
  echo "| Request | Requests/s | Ratio to nginx info | p50 | p90 | p99 |"
  echo "|---|---:|---:|---:|---:|---:|"
  row "nginx GET /csc/v2/info, Connection: close" nginx_info_close nginx_info_close
  row "GET /csc/v2/info, Connection: close" info_close nginx_info_close
  echo
  if [ -n "${RPS[credential_info]:-}" ]; then
    echo "credentials/info answers $(awk -v a="${RPS[credential_info]}" -v b="${RPS[authorize]}" 'BEGIN { printf "%.2f", a / b }')" \
      "times the requests of authorize in the same run."
    echo
  fi
  for name in "${!RPS[@]}"; do
    if [ -n "${ERRS[$name]}" ]; then echo "wrk reported for $name: ${ERRS[$name]}"; echo; fi
  done
  echo "Idle connections: $(kv held) of $HOLD_CONNECTIONS keep-alive connections accepted and held, each after one"
  echo "GET /csc/v2/info ($(kv failed) failed). Service RSS $(kv rss_before_kib) KiB before, $(kv rss_after_kib) KiB with all held:"
  echo "**$per_conn bytes per idle connection** (kernel socket buffers not included). While they were held a"
  echo "new connection got \`$(kv fresh_reply | tr _ ' ')\` in $(kv fresh_ms) ms, and $(kv held_alive) sampled held connections still answered."
  echo
  echo "Start-up: **$STARTUP_MS ms** from exec to the first accepted connection."
  echo
  echo "Targets: info at least nginx's info throughput; authorize at least 0.70 of it; under 4096 bytes per"
  echo "idle connection."
)
echo
echo "$section"

# Replace this section of bench/README.md, keeping the others.
if [ -n "${SERVICE_BIN:-}" ]; then exit 0; fi
readme=bench/README.md
python3 - "$readme" "$section" <<'EOF'
import re, sys
path, section = sys.argv[1], sys.argv[2].rstrip() + "\n"
try:
    text = open(path).read()
except FileNotFoundError:
    text = "# Benchmarks\n"
begin, end = "<!-- bench/run.sh: begin -->\n", "<!-- bench/run.sh: end -->\n"
block = begin + section + end
if begin in text and end in text:
    text = text[: text.index(begin)] + block + text[text.index(end) + len(end):]
else:
    text = text.rstrip() + "\n\n" + block
open(path, "w").write(text)
EOF
echo "bench/README.md updated" >&2
